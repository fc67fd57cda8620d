#include "app/exportador/job.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <limits>
#include <set>
#include <span>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/os_error.h"
#include "base/utf8.h"

namespace app::exportador {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
template <class T>
using Read = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

constexpr std::array<std::string_view, 20> kJobKeys = {
    "files",      "out_dir",  "quality", "long_edge", "max_bytes", "look_id", "night",
    "preset",     "slow",     "light",   "split",     "resume",    "name",    "names",
    "straighten", "gpu_pref", "gpu_bad", "gpu_only",  "level",     "log_path"};
constexpr std::array<std::string_view, 4> kPresetKeys = {"xmp", "name", "variant", "faithful"};

// The parsed text and the places of every key that an object holds more than once, as
// "/<member>/<index>.../<key>" ("" is the top level). The JSON reader itself keeps the last of
// two equal keys without a word, which would let a doubled key change the job silently.
struct Parsed {
  json value;
  std::set<std::string> repeated;
};

Read<Parsed> parse_strict(std::string_view text) {
  struct Frame {
    bool object;
    std::string path;
    std::set<std::string> keys;
    std::string last_key;
    std::size_t index = 0;
  };
  std::vector<Frame> stack;
  Parsed out;
  auto child_path = [&stack]() -> std::string {
    if (stack.empty()) return "";
    const Frame& parent = stack.back();
    return parent.path + "/" + (parent.object ? parent.last_key : std::to_string(parent.index));
  };
  auto element_done = [&stack] {
    if (!stack.empty() && !stack.back().object) ++stack.back().index;
  };
  json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        stack.push_back(Frame{event == json::parse_event_t::object_start, child_path(), {}, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        element_done();
        break;
      case json::parse_event_t::key:
        if (!stack.empty() && parsed.is_string()) {
          Frame& top = stack.back();
          top.last_key = parsed.get<std::string>();
          if (!top.keys.insert(top.last_key).second) {
            out.repeated.insert(top.path + "/" + top.last_key);
          }
        }
        break;
      case json::parse_event_t::value:
        element_done();
        break;
    }
    return true;
  };
  try {
    out.value = json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  return out;
}

// One record being read: an object by key, or an array by the keys' written order.
struct Record {
  const json& value;
  std::string path;
  const std::set<std::string>& repeated;
  std::span<const std::string_view> keys;

  const json* get(std::string_view key) const {
    if (value.is_object()) {
      const auto it = value.find(std::string(key));
      return it == value.end() ? nullptr : &*it;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return i < value.size() ? &value[i] : nullptr;
    }
    return nullptr;
  }

  // Where a member record of `key` lives in the repeated-key places.
  std::string member_path(std::string_view key) const {
    if (value.is_object()) return path + "/" + std::string(key);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return path + "/" + std::to_string(i);
    }
    return path;
  }
};

Read<Record> open_record(const json& value, std::string path, const std::set<std::string>& repeated,
                         std::span<const std::string_view> keys, std::string_view what,
                         std::size_t min_length) {
  if (value.is_object()) {
    for (std::string_view key : keys) {
      if (repeated.contains(path + "/" + std::string(key))) {
        return fail(fmt::format("duplicate field `{}`", key));
      }
    }
  } else if (value.is_array()) {
    if (value.size() < min_length || value.size() > keys.size()) {
      return fail(fmt::format("invalid length {} of {} array, expected {}", value.size(), what,
                              min_length == keys.size()
                                  ? fmt::format("{}", keys.size())
                                  : fmt::format("{} to {}", min_length, keys.size())));
    }
  } else {
    return fail(fmt::format("invalid type: expected {} object", what));
  }
  return Record{value, std::move(path), repeated, keys};
}

std::unexpected<std::string> wrong_type(std::string_view key, std::string_view expected) {
  return fail(fmt::format("invalid type for `{}`: expected {}", key, expected));
}

Read<std::string> as_string(const json& v, std::string_view key) {
  if (!v.is_string()) return wrong_type(key, "a string");
  return v.get<std::string>();
}

Read<bool> as_bool(const json& v, std::string_view key) {
  if (!v.is_boolean()) return wrong_type(key, "a boolean");
  return v.get<bool>();
}

template <class U>
Read<U> as_unsigned(const json& v, std::string_view key) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<U>::max()) {
      return fail(fmt::format("invalid value for `{}`: {} does not fit {} bits", key, n,
                              std::numeric_limits<U>::digits));
    }
    return static_cast<U>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0) return fail(fmt::format("invalid value for `{}`: {} is negative", key, n));
    return static_cast<U>(n);
  }
  return wrong_type(key, "an unsigned integer");
}

template <class T, class F>
Read<std::vector<T>> as_array(const json& v, std::string_view key, F element) {
  if (!v.is_array()) return wrong_type(key, "an array");
  std::vector<T> out;
  out.reserve(v.size());
  for (const json& e : v) {
    auto item = element(e, key);
    if (!item) return std::unexpected(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

Read<std::vector<std::string>> as_strings(const json& v, std::string_view key) {
  return as_array<std::string>(v, key, as_string);
}

// A two-element array member.
Read<std::pair<const json*, const json*>> as_pair(const json& v, std::string_view key) {
  if (!v.is_array()) return wrong_type(key, "an array of two elements");
  if (v.size() != 2) {
    return fail(fmt::format("invalid length {} of `{}`, expected 2", v.size(), key));
  }
  return std::pair{&v[0], &v[1]};
}

bool absent(const json* v) { return v == nullptr || v->is_null(); }

Read<PresetJob> read_preset(const json& value, std::string path,
                            const std::set<std::string>& repeated) {
  auto rec = open_record(value, std::move(path), repeated, kPresetKeys, "a preset", 3);
  if (!rec) return std::unexpected(std::move(rec).error());
  PresetJob p;
  for (std::string_view key : {"xmp", "name", "variant"}) {
    const json* v = rec->get(key);
    if (v == nullptr) return fail(fmt::format("missing field `{}`", key));
    auto s = as_string(*v, key);
    if (!s) return std::unexpected(std::move(s).error());
    (key == "xmp" ? p.xmp : key == "name" ? p.name : p.variant) = std::move(*s);
  }
  if (const json* v = rec->get("faithful")) {
    auto b = as_bool(*v, "faithful");
    if (!b) return std::unexpected(std::move(b).error());
    p.faithful = *b;
  }
  return p;
}

// Reads the job's fields one by one; the first problem ends the reading.
struct JobReader {
  const Record& rec;
  Job job;
  std::string error;

  const json* required(std::string_view key) {
    const json* v = rec.get(key);
    if (v == nullptr && error.empty()) error = fmt::format("missing field `{}`", key);
    return v;
  }

  template <class T>
  void take(Read<T>&& r, T& into) {
    if (!error.empty()) return;
    if (r) {
      into = std::move(*r);
    } else {
      error = std::move(r).error();
    }
  }

  template <class T, class F>
  void take_required(std::string_view key, T& into, F convert) {
    if (!error.empty()) return;
    if (const json* v = required(key)) take(convert(*v, key), into);
  }

  template <class T, class F>
  void take_optional(std::string_view key, std::optional<T>& into, F convert) {
    if (!error.empty()) return;
    const json* v = rec.get(key);
    if (absent(v)) return;
    Read<T> r = convert(*v, key);
    if (r) {
      into = std::move(*r);
    } else {
      error = std::move(r).error();
    }
  }

  template <class T, class F>
  void take_defaulted(std::string_view key, T& into, F convert) {
    if (!error.empty()) return;
    if (const json* v = rec.get(key)) take(convert(*v, key), into);
  }
};

// The length of the UTF-8 sequence that starts at `at`, or 0 when none does.
std::size_t sequence_length(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  std::size_t n = 0;
  if (lead < 0x80) {
    n = 1;
  } else if (lead >= 0xC2 && lead <= 0xF4) {
    n = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  if (n == 0 || bytes.size() - at < n) return 0;
  return base::utf8::valid(bytes.substr(at, n)) ? n : 0;
}

// A path as the job carries it. The system gives paths as bytes, which need not be UTF-8 (a card
// written by an old camera or another system holds Latin-1 names), and a JSON text must be: a
// path of UTF-8 is its text, any other an array of pieces, each run of UTF-8 a text and each
// byte outside such a run its number, ["caf",233,".jpg"]. The pieces joined give the bytes back.
// Output names made from such names travel the same way.
ordered_json bytes_json(std::string_view bytes) {
  if (base::utf8::valid(bytes)) return bytes;
  ordered_json pieces = ordered_json::array();
  std::string run;
  for (std::size_t i = 0; i < bytes.size();) {
    if (const std::size_t n = sequence_length(bytes, i)) {
      run.append(bytes, i, n);
      i += n;
      continue;
    }
    if (!run.empty()) pieces.push_back(std::exchange(run, {}));
    pieces.push_back(static_cast<unsigned char>(bytes[i]));
    ++i;
  }
  if (!run.empty()) pieces.push_back(std::move(run));
  return pieces;
}

ordered_json path_json(const std::filesystem::path& path) { return bytes_json(path.native()); }

// The system reads a path only up to a NUL byte, so a path holding one would name another file
// (the one named before it): no job path may hold one, in whichever form it comes.
std::unexpected<std::string> holds_nul(std::string_view key) {
  return fail(fmt::format(
      "invalid value for `{}`: the path holds a NUL byte, expected a path without NUL bytes", key));
}

Read<std::string> as_string_without_nul(const json& v, std::string_view key) {
  auto text = as_string(v, key);
  if (text && text->find('\0') != std::string::npos) return holds_nul(key);
  return text;
}

Read<std::string> as_bytes(const json& v, std::string_view key) {
  if (v.is_string()) return as_string_without_nul(v, key);
  if (!v.is_array()) return wrong_type(key, "a path (a string, or an array of strings and bytes)");
  std::string bytes;
  for (const json& piece : v) {
    if (piece.is_string()) {
      bytes += piece.get_ref<const std::string&>();
      continue;
    }
    auto byte = as_unsigned<std::uint8_t>(piece, key);
    if (!byte) return std::unexpected(std::move(byte).error());
    bytes.push_back(static_cast<char>(*byte));
  }
  if (bytes.find('\0') != std::string::npos) return holds_nul(key);
  return bytes;
}

Read<std::filesystem::path> as_path(const json& v, std::string_view key) {
  auto bytes = as_bytes(v, key);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return std::filesystem::path(std::move(*bytes));
}

Read<LightJob> as_light(const json& v, std::string_view key) {
  auto pair = as_pair(v, key);
  if (!pair) return std::unexpected(std::move(pair).error());
  LightJob light;
  auto mode = as_string(*pair->first, key);
  if (!mode) return std::unexpected(std::move(mode).error());
  light.mode = std::move(*mode);
  if (!pair->second->is_null()) {
    auto reference = as_string_without_nul(*pair->second, key);
    if (!reference) return std::unexpected(std::move(reference).error());
    light.reference = std::move(*reference);
  }
  return light;
}

Read<engine::pipeline::SplitPlan> as_split(const json& v, std::string_view key) {
  auto pair = as_pair(v, key);
  if (!pair) return std::unexpected(std::move(pair).error());
  // The folder names are the last names of output paths.
  auto folders = as_array<std::string>(*pair->first, key, as_string_without_nul);
  if (!folders) return std::unexpected(std::move(folders).error());
  auto choices = as_array<std::uint8_t>(*pair->second, key, as_unsigned<std::uint8_t>);
  if (!choices) return std::unexpected(std::move(choices).error());
  return engine::pipeline::SplitPlan{std::move(*folders), std::move(*choices)};
}

Read<ResumeJob> as_resume(const json& v, std::string_view key) {
  auto pair = as_pair(v, key);
  if (!pair) return std::unexpected(std::move(pair).error());
  auto next = as_unsigned<std::uint64_t>(*pair->first, key);
  if (!next) return std::unexpected(std::move(next).error());
  auto done = as_array<bool>(*pair->second, key, as_bool);
  if (!done) return std::unexpected(std::move(done).error());
  return ResumeJob{*next, std::vector<bool>(done->begin(), done->end())};
}

template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

std::expected<std::string, std::string> Job::serialize() const {
  ordered_json j;
  ordered_json file_list = ordered_json::array();
  for (const auto& f : files) file_list.push_back(path_json(f));
  j["files"] = std::move(file_list);
  j["out_dir"] = path_json(out_dir);
  j["quality"] = quality;
  j["long_edge"] = long_edge;
  j["max_bytes"] = max_bytes;
  j["look_id"] = look_id;
  j["night"] = night;
  if (preset) {
    ordered_json p;
    p["xmp"] = preset->xmp;
    p["name"] = preset->name;
    p["variant"] = preset->variant;
    p["faithful"] = preset->faithful;
    j["preset"] = std::move(p);
  } else {
    j["preset"] = nullptr;
  }
  j["slow"] = slow;
  j["light"] =
      light ? ordered_json::array({light->mode, or_null(light->reference)}) : ordered_json(nullptr);
  j["split"] =
      split ? ordered_json::array({split->folders, split->choices}) : ordered_json(nullptr);
  if (resume) {
    ordered_json done = ordered_json::array();
    for (bool b : resume->done) done.push_back(b);
    j["resume"] = ordered_json::array({resume->next_number, std::move(done)});
  } else {
    j["resume"] = nullptr;
  }
  j["name"] = or_null(name);
  if (names) {
    ordered_json list = ordered_json::array();
    for (const auto& n : *names) list.push_back(bytes_json(n));
    j["names"] = std::move(list);
  } else {
    j["names"] = nullptr;
  }
  j["straighten"] = straighten;
  j["gpu_pref"] = or_null(gpu_pref);
  j["gpu_bad"] = gpu_bad;
  j["gpu_only"] = gpu_only;
  j["level"] = level;
  j["log_path"] = path_json(log_path);
  try {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("cannot write the job: {}", e.what()));
  }
}

std::expected<Job, std::string> Job::deserialize(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  auto rec = open_record(parsed->value, "", parsed->repeated, kJobKeys, "a job", kJobKeys.size());
  if (!rec) return std::unexpected(std::move(rec).error());

  JobReader r{*rec, {}, {}};
  Job& job = r.job;
  r.take_required("files", job.files, [](const json& v, std::string_view key) {
    return as_array<std::filesystem::path>(v, key, as_path);
  });
  r.take_required("out_dir", job.out_dir, as_path);
  r.take_required("quality", job.quality, as_unsigned<std::uint8_t>);
  r.take_required("long_edge", job.long_edge, as_unsigned<std::uint32_t>);
  r.take_required("max_bytes", job.max_bytes, as_unsigned<std::uint64_t>);
  r.take_required("look_id", job.look_id, as_string);
  r.take_required("night", job.night, as_bool);
  r.take_optional("preset", job.preset, [&](const json& v, std::string_view) {
    return read_preset(v, rec->member_path("preset"), parsed->repeated);
  });
  // Jobs written before the slow mode existed lack the key: they ran at the normal pace.
  r.take_defaulted("slow", job.slow, as_bool);
  r.take_optional("light", job.light, as_light);
  r.take_optional("split", job.split, as_split);
  r.take_optional("resume", job.resume, as_resume);
  r.take_optional("name", job.name, as_string);
  r.take_optional("names", job.names, [](const json& v, std::string_view key) {
    return as_array<std::string>(v, key, as_bytes);
  });
  r.take_defaulted("straighten", job.straighten, as_bool);
  r.take_optional("gpu_pref", job.gpu_pref, as_string);
  r.take_defaulted("gpu_bad", job.gpu_bad, as_strings);
  r.take_defaulted("gpu_only", job.gpu_only, as_bool);
  r.take_required("level", job.level, as_unsigned<std::uint8_t>);
  r.take_required("log_path", job.log_path, as_path);
  if (!r.error.empty()) return fail(std::move(r.error));
  return std::move(r.job);
}

std::expected<void, JobWriteError> write_job_file(const std::filesystem::path& path,
                                                  const Job& job) {
  auto text = job.serialize();
  if (!text) return std::unexpected(JobWriteError{0, std::move(text).error()});
  const auto failed = [&path](std::string_view what, int code) {
    return std::unexpected(JobWriteError{
        code, fmt::format("cannot {} {}: {}", what, path.string(), base::os_error::words(code))});
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed("open", errno);
  std::string_view rest = *text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return failed("write", err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return failed("write", errno);
  return {};
}

std::expected<PresetJob, std::string> deserialize_preset_job(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return read_preset(parsed->value, "", parsed->repeated);
}

nlohmann::json serialize_gpu_adapters(const GpuAdapterRecord& adapter) {
  return json{{"name", adapter.name},
              {"kind", adapter.kind},
              {"api", adapter.api},
              {"driver", adapter.driver},
              {"chosen", adapter.chosen}};
}

nlohmann::json serialize_gpu_adapters(const std::vector<GpuAdapterRecord>& adapters) {
  json list = json::array();
  for (const auto& a : adapters) list.push_back(serialize_gpu_adapters(a));
  return list;
}

}  // namespace app::exportador
