#include "app/suporte/suporte.h"

#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <sodium.h>

#include "app/main/log.h"
#include "app/text.h"
#include "base/file.h"
#include "base/utf8.h"

namespace app::suporte {
namespace {

using json = nlohmann::json;

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kPrefix = "pendente-";
constexpr std::size_t kSendLimit = 56'000;
// A report's log tail: the last 160 lines, scrubbed, of which the last 20,000 bytes are kept.
constexpr std::size_t kTailLines = 160;
constexpr std::size_t kTailBytes = 20'000;
// The furthest back a report reads in one log generation: as far as start-up lets a log grow
// before it moves it aside. A log that was never moved aside (a program left open for weeks, a
// move that failed) then costs no more than one that was: scrubbing the whole of one of a hundred
// megabytes took seconds and gigabytes at start-up.
constexpr std::size_t kLogReadBytes = main::kLogRotateBytes;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(buffer.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return hex(buffer);
}

std::array<std::uint8_t, crypto_hash_sha256_BYTES> sha256(std::string_view text) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  return digest;
}

fs::path reports_dir(const fs::path& data_dir) { return data_dir / "relatorios"; }

std::optional<Pending> record_from(const json& value) {
  static constexpr std::array<std::string_view, 7> kMembers = {
      "id", "created_ms", "kind", "stage", "summary", "fingerprint", "payload"};
  std::array<const json*, 7> found{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      const auto it = value.find(kMembers[i]);
      if (it == value.end()) return std::nullopt;
      found[i] = &*it;
    }
  } else if (value.is_array() && value.size() == kMembers.size()) {
    for (std::size_t i = 0; i < kMembers.size(); ++i) found[i] = &value[i];
  } else {
    return std::nullopt;
  }
  for (const std::size_t i : {0, 2, 3, 4, 5}) {
    if (!found[i]->is_string()) return std::nullopt;
  }
  const json& created = *found[1];
  if (!created.is_number_unsigned() && !(created.is_number_integer() && created.get<std::int64_t>() >= 0)) {
    return std::nullopt;
  }
  Pending p;
  p.id = found[0]->get<std::string>();
  p.created_ms = created.get<std::uint64_t>();
  p.kind = found[2]->get<std::string>();
  p.stage = found[3]->get<std::string>();
  p.summary = found[4]->get<std::string>();
  p.fingerprint = found[5]->get<std::string>();
  p.payload = *found[6];
  return p;
}

struct Listed {
  Pending record;
  fs::path file;
};

// The listing with each record's own file, so that expiry and pruning delete the file a record
// came from and never one that another record's id happens to name.
std::vector<Listed> list_with_files(const fs::path& data_dir) {
  std::vector<Listed> all;
  std::error_code ec;
  fs::directory_iterator it(reports_dir(data_dir), ec);
  if (ec) return all;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto record = Pending::read_file(*it)) all.push_back({std::move(*record), it->path()});
  }
  const std::uint64_t now = now_ms();
  const std::uint64_t cutoff = now > kMaxAgeMs ? now - kMaxAgeMs : 0;
  std::vector<Listed> kept;
  for (auto& entry : all) {
    if (entry.record.created_ms >= cutoff) {
      kept.push_back(std::move(entry));
    } else {
      fs::remove(entry.file, ec);
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Listed& a, const Listed& b) {
    return a.record.created_ms > b.record.created_ms;
  });
  return kept;
}

std::mutex g_log_read_lock;
std::function<void(const fs::path&)> g_log_read;

void log_read_hook(const fs::path& path) {
  std::function<void(const fs::path&)> hook;
  {
    const std::lock_guard lock(g_log_read_lock);
    hook = g_log_read;
  }
  if (hook) hook(path);
}

// Lines split at line feeds; "\r\n" is one separator, a final line feed starts no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The last `n` bytes (all, when fewer) as text, each ill-formed sequence replaced by U+FFFD.
std::string lossy_last(std::span<const std::uint8_t> bytes, std::size_t n) {
  const auto tail = bytes.last(std::min(n, bytes.size()));
  return base::utf8::lossy(std::string_view(reinterpret_cast<const char*>(tail.data()), tail.size()));
}

std::string join_last(std::span<const std::string_view> lines, std::size_t n) {
  std::string joined;
  const std::size_t first = lines.size() > n ? lines.size() - n : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

// What `make` makes of the bytes of a log generation. Appends meanwhile leave the bytes mapped as
// they were, so a growing log is read as it stood; a log cut, replaced or removed while it was
// read is read again, once, and counts as unreadable when it changes under that reading too.
template <class Make>
std::optional<std::string> read_log(const fs::path& path, const Make& make) {
  for (int reading = 0; reading < 2; ++reading) {
    auto mapped = base::file::map_read(path);
    if (!mapped) return std::nullopt;
    std::string text = make(mapped->bytes());
    log_read_hook(path);
    if (!mapped->cut_or_replaced()) return text;
  }
  return std::nullopt;
}

// The end of one log generation that decides its part of the tail, read from the end in
// doubling steps: from the bytes the tail keeps up to kLogReadBytes. Once the complete lines read
// are the tail's 160, or already scrub to more than the tail keeps, nothing before them can
// change the tail, since scrubbing never looks across a line feed; the line the step cut into is
// left out then. A last line longer than a step is kept cut once what was read of it scrubs to
// more than the tail keeps: its start could only reach the tail through one word as long as the
// step. The whole file, or the furthest step, is kept as read.
std::string log_end_of(std::span<const std::uint8_t> all, std::span<const std::string> names) {
  std::string text;
  for (std::size_t step = kTailBytes;; step *= 2) {
    const std::size_t take = std::min({step, kLogReadBytes, all.size()});
    text = lossy_last(all, take);
    if (take == all.size() || take == kLogReadBytes) break;
    const std::size_t cut = text.find('\n');
    const auto lines =
        cut == std::string::npos ? std::vector<std::string_view>{}
                                 : split_lines(std::string_view(text).substr(cut + 1));
    if (lines.size() >= kTailLines || scrub(join_last(lines, kTailLines), names).size() > kTailBytes) {
      text.erase(0, cut + 1);
      break;
    }
    if (scrub(text, names).size() > kTailBytes) break;
  }
  return text;
}

std::optional<std::string> log_end(const fs::path& path, std::span<const std::string> names) {
  return read_log(path, [&](std::span<const std::uint8_t> all) { return log_end_of(all, names); });
}

std::string log_tail(const SupportContext& context) {
  const auto names = user_names();
  std::string text = log_end(context.log_path, names).value_or(std::string());
  if (split_lines(text).size() <= 19) {
    fs::path previous = context.log_path;
    previous.replace_extension("log.antigo");
    // With no current log at all the tail is the older generation's own last lines.
    if (auto older = log_end(previous, names)) text = text.empty() ? *older : *older + "\n" + text;
  }
  return keep_tail(scrub(join_last(split_lines(text), kTailLines), names), kTailBytes);
}

json reduced_context(const json& given, std::span<const std::string> names) {
  json out = json::object();
  if (!given.is_object()) return out;
  std::size_t seen = 0;
  for (auto it = given.begin(); it != given.end() && seen < 40; ++it, ++seen) {
    const json& value = it.value();
    if (value.is_null()) continue;
    const std::string name = cap(it.key(), 40);
    if (value.is_boolean() || value.is_number()) {
      out[name] = value;
    } else if (value.is_string()) {
      out[name] = cap(scrub(value.get_ref<const std::string&>(), names), 200);
    } else {
      out[name] = cap(scrub(dump(value), names), 200);
    }
  }
  return out;
}

bool write_record(const fs::path& data_dir, const Pending& record) {
  const fs::path dir = reports_dir(data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Written under a name the listing never reads, then renamed: a crash mid-write must not
  // leave a half report that a later listing takes for a whole one.
  const fs::path temp = dir / (".tmp-" + record.id + ".json");
  const std::string text = record_text(record);
  if (!base::file::write(temp, text)) return false;
  const auto path = pending_path(data_dir, record.id);
  if (path) fs::rename(temp, *path, ec);
  if (!path || ec) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

void prune(const fs::path& data_dir) {
  auto listed = list_with_files(data_dir);
  std::error_code ec;
  while (listed.size() > kMaxReports) {
    fs::remove(listed.back().file, ec);
    listed.pop_back();
  }
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

bool usable_login(const std::string& name) {
  if (text::count_code_points(name) < 4) return false;
  const std::string lower = text::to_lower(name);
  return lower != "system" && lower != "admin" && lower != "root" && lower != "user";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The store

bool id_ok(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::optional<fs::path> pending_path(const fs::path& data_dir, std::string_view id) {
  if (!id_ok(id)) return std::nullopt;
  return reports_dir(data_dir) / fmt::format("{}{}.json", kPrefix, id);
}

std::optional<Pending> read_report_record(std::span<const std::uint8_t> bytes) {
  // The reader has no notion of repeated names, so the top level's names are watched here.
  std::set<std::string> names;
  bool repeated = false;
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 &&
        !names.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  const json value = json::parse(bytes.begin(), bytes.end(), watch, false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return record_from(value);
}

std::string record_text(const Pending& p) {
  return fmt::format(R"({{"id":{},"created_ms":{},"kind":{},"stage":{},"summary":{},"fingerprint":{},"payload":{}}})",
                     dump(p.id), p.created_ms, dump(p.kind), dump(p.stage), dump(p.summary),
                     dump(p.fingerprint), dump(p.payload));
}

std::optional<Pending> Pending::read_file(const fs::directory_entry& entry) {
  const std::string name = base::utf8::lossy(entry.path().filename().native());
  if (name.size() < kPrefix.size() || !name.starts_with(kPrefix)) return std::nullopt;
  auto bytes = base::file::read(entry.path());
  if (!bytes) return std::nullopt;
  return read_report_record(
      {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
}

std::optional<Pending> read_pending_entry(std::optional<fs::directory_iterator>& listing) {
  if (!listing) return std::nullopt;
  std::error_code ec;
  for (auto& it = *listing; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (auto record = Pending::read_file(*it)) {
      it.increment(ec);
      if (ec) listing.reset();
      return record;
    }
  }
  return std::nullopt;
}

std::vector<Pending> list_pending(const fs::path& data_dir) {
  std::vector<Pending> out;
  for (auto& entry : list_with_files(data_dir)) out.push_back(std::move(entry.record));
  return out;
}

std::optional<Pending> load_pending(const fs::path& data_dir, std::string_view id) {
  if (!id_ok(id)) return std::nullopt;
  auto bytes = base::file::read(*pending_path(data_dir, id));
  if (!bytes) return std::nullopt;
  return read_report_record(
      {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
}

void remove_pending(const fs::path& data_dir, std::string_view id) {
  if (!id_ok(id)) return;
  std::error_code ec;
  fs::remove(*pending_path(data_dir, id), ec);
}

PendingSummary PendingSummary::from_pending(const Pending& p) {
  return {p.id, p.kind, p.stage, p.summary, p.created_ms};
}

std::string PendingSummary::to_json() const {
  return fmt::format(R"({{"id":{},"kind":{},"stage":{},"summary":{},"created_ms":{}}})", dump(id),
                     dump(kind), dump(stage), dump(summary), created_ms);
}

// ---------------------------------------------------------------------------------------------
// The builder

std::vector<std::string> user_names() {
  std::optional<std::string> login;
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr) {
    login = entry->pw_name;
  }
  return user_names_with(login);
}

std::vector<std::string> user_names_with(const std::optional<std::string>& password_name) {
  std::vector<std::string> names;
  for (const char* var : {"USERPROFILE", "HOME"}) {
    if (auto value = env_text(var); value && value->size() > 3) names.push_back(*value);
  }
  for (const char* var : {"USERNAME", "USER", "LOGNAME"}) {
    if (auto value = env_text(var); value && usable_login(*value)) names.push_back(*value);
  }
  // The password database names the user even when the environment does not.
  if (password_name && base::utf8::valid(*password_name) && usable_login(*password_name)) {
    names.push_back(*password_name);
  }
  return names;
}

std::string keep_tail(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t start = s.size() - n;
  while (start < s.size() && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) ++start;
  return std::string(kEllipsis) + std::string(s.substr(start));
}

std::string cap(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, base::utf8::floor_boundary(s, n))) + std::string(kEllipsis);
}

std::string fingerprint(std::string_view kind, std::string_view stage, std::string_view message) {
  std::string_view first = message.substr(0, message.find('\n'));
  if (first.size() != message.size() && !first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::string line(first);
  for (char& c : line) {
    if (c >= '0' && c <= '9') c = '#';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  const auto digest = sha256(fmt::format("{}|{}|{}", kind, stage, line));
  return hex(std::span(digest).first(8));
}

std::optional<Pending> build_report_dir(const SupportContext& context,
                                        const ReportRequest& request) {
  const auto names = user_names();
  const std::string message = cap(scrub(request.message, names), 2000);
  const std::string print = fingerprint(request.kind, request.stage, message);
  for (const auto& listed : list_pending(context.data_dir)) {
    if (listed.fingerprint == print) return std::nullopt;
  }
  Pending record;
  record.id = random_hex(8);
  json payload = json::object();
  payload["v"] = 1;
  payload["product"] = context.product;
  payload["version"] = context.version;
  payload["kind"] = request.kind;
  payload["stage"] = cap(request.stage, 64);
  payload["message"] = message;
  payload["stack"] = cap(scrub(request.stack, names), 10'000);
  payload["log_tail"] = log_tail(context);
  payload["system"] = request.system;
  payload["context"] = reduced_context(request.context, names);
  payload["install"] =
      hex(sha256(fmt::format("suporte:{}:{}", context.product, context.install_id)));
  record.created_ms = now_ms();
  record.kind = request.kind;
  record.stage = request.stage;
  record.summary = request.summary;
  record.fingerprint = print;
  record.payload = std::move(payload);
  if (!write_record(context.data_dir, record)) return std::nullopt;
  prune(context.data_dir);
  return record;
}

// ---------------------------------------------------------------------------------------------
// Texts that leave the store

json payload_to_send(const Pending& pending, const std::optional<std::string>& email) {
  json copy = pending.payload;
  if (email && copy.is_object()) {
    const std::string trimmed(text::trim(*email));
    if (!trimmed.empty()) copy["account"] = json{{"email", trimmed}};
  }
  for (const char* member : {"log_tail", "stack"}) {
    for (;;) {
      if (dump(copy).size() <= kSendLimit || !copy.is_object()) break;
      const auto it = copy.find(member);
      if (it == copy.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) break;
      const std::string& text = it->get_ref<const std::string&>();
      const std::size_t m = text.size();
      const std::size_t k = m * 85 / 100;
      if (m < 200) {
        *it = "";
      } else if (std::string_view(member) == "log_tail") {
        *it = keep_tail(text, k);
      } else {
        *it = cap(text, k);
      }
    }
  }
  return copy;
}

std::expected<std::string, std::string> report_text(const fs::path& data_dir, std::string_view id,
                                                    const std::optional<std::string>& email) {
  const auto record = load_pending(data_dir, id);
  if (!record) return std::unexpected(std::string(kReportGone));
  return payload_to_send(*record, email).dump(2, ' ', false, json::error_handler_t::replace);
}

void on_log_read_for_tests(std::function<void(const fs::path&)> hook) {
  const std::lock_guard lock(g_log_read_lock);
  g_log_read = std::move(hook);
}

std::optional<std::string> read_tail_lossy(const fs::path& path, std::size_t max_bytes) {
  // Mapped, so that the pages before the tail are never read.
  return read_log(path, [&](std::span<const std::uint8_t> all) { return lossy_last(all, max_bytes); });
}

}  // namespace app::suporte
