/*
 * Collects the facts an error report needs, stores the report and tells the page about it; it also
 * plays the end-of-batch sound and stamps photo files. save_gpu_mode leaves the graphics facts in
 * the data folder, recall_gpu_facts reads them back with the log as a fallback, and create_report
 * joins them with the system's facts. The event and sound sinks are process-wide, each with its
 * own mutex, and are copied out before being called.
 */
#include "app/suporte/cmd.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <canberra.h>
#include <fmt/format.h>

#include "app/exportador/job.h"
#include "app/exportador/safe.h"
#include "app/main/log.h"
#include "app/text.h"
#include "app/main/version.h"
#include "app/service_settings.h"
#include "base/file.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "engine/diag.h"
#include "engine/gpu/gpu.h"
#include "engine/process.h"

namespace app::suporte {

// Reuses the install id kept in the data folder, or makes and stores a new one when the file is
// unreadable or does not hold an id.
SupportContext context(const std::filesystem::path& data_dir) {
  SupportContext ctx;
  ctx.version = std::string(main::version());
  ctx.service_base = service_settings().service_base;
  ctx.data_dir = data_dir;
  ctx.log_path = data_dir / "dravik.log";
  const auto id_file = data_dir / "suporte-id";
  if (auto bytes = base::file::read_text(id_file, 4096); bytes && base::utf8::valid(*bytes)) {
    const std::string_view trimmed = text::trim(*bytes);
    // An id is accepted with at least 16 characters, all hexadecimal digits of either case, once
    // surrounding blanks are trimmed.
    if (trimmed.size() >= 16 && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        })) {
      ctx.install_id = std::string(trimmed);
      return ctx;
    }
  }
  std::uint8_t random[16] = {};
  // getrandom may fill only part of the buffer or be interrupted by a signal, so the loop resumes
  // at the first unfilled byte until all 16 are there.
  for (std::size_t got = 0; got < sizeof random;) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // Two digits per byte (10 becomes "0a") give 32 digits, which passes the check above on the next
  // call.
  for (const std::uint8_t b : random) fmt::format_to(std::back_inserter(ctx.install_id), "{:02x}", b);
  std::error_code ec;
  // Failures to create the folder or write the file are ignored: the id still serves this context,
  // but a later call will make another.
  std::filesystem::create_directories(data_dir, ec);
  (void)base::file::write(id_file, ctx.install_id);
  return ctx;
}

}  // namespace app::suporte

namespace app::suporte_cmd {
namespace {

using json = nlohmann::json;

// None means unreadable or not JSON; a file holding a literal null yields a null value, so callers
// still check the type.
std::optional<json> read_json(const fs::path& path) {
  auto bytes = base::file::read_text(path);
  if (!bytes) return std::nullopt;
  json value = json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A blank file gives an empty text, not none.
std::optional<std::string> read_gpu_txt(const fs::path& data_dir) {
  auto text = base::file::read_text(data_dir / "gpu.txt", 4096);
  if (!text || !base::utf8::valid(*text)) return std::nullopt;
  return std::string(text::trim(*text));
}

std::string kind_of(std::string_view type) {
  if (type == "Cpu") return "software";
  if (type == "VirtualGpu") return "virtual";
  if (type == "DiscreteGpu") return "discrete";
  if (type == "IntegratedGpu") return "integrated";
  return "unknown";
}

std::mutex event_lock;
EventSink& event_sink() {
  static EventSink sink;
  return sink;
}

std::mutex sink_lock;
// The default sink plays through libcanberra and blocks until the sound ends, so it belongs on a
// thread of its own. The static is built on first use; callers hold sink_lock while touching it.
std::function<void(std::uint32_t)>& sound_sink() {
  static std::function<void(std::uint32_t)> sink = [](std::uint32_t beep_type) {
    ca_context* context = nullptr;
    if (ca_context_create(&context) != CA_SUCCESS) return;
    // The sound plays in the library's own thread; this one waits for its end (or 10 s) so the
    // context is not torn down under it.
    struct Done {
      std::mutex lock;
      std::condition_variable cv;
      bool finished = false;
    } done;
    ca_proplist* props = nullptr;
    ca_proplist_create(&props);
    ca_proplist_sets(props, CA_PROP_EVENT_ID, beep_type == 0 ? "complete" : "dialog-error");
    // The callback writes into this call's stack frame. The frame outlives ca_context_destroy
    // below, even when the wait gives up after 10 s.
    const auto on_end = [](ca_context*, std::uint32_t, int, void* data) {
      auto* d = static_cast<Done*>(data);
      std::lock_guard hold(d->lock);
      d->finished = true;
      d->cv.notify_all();
    };
    if (ca_context_play_full(context, 1, props, on_end, &done) == CA_SUCCESS) {
      std::unique_lock hold(done.lock);
      // The predicate covers a sound that ends before the wait begins; its notification would
      // otherwise be missed.
      done.cv.wait_for(hold, std::chrono::seconds(10), [&] { return done.finished; });
    }
    ca_proplist_destroy(props);
    ca_context_destroy(context);
  };
  return sink;
}

}  // namespace

// The address is given only with consent and when it is not blank; it is returned as entered,
// blanks included.
std::optional<std::string> account_email(bool include_email, const std::optional<std::string>& email) {
  if (!include_email || !email || text::trim(*email).empty()) return std::nullopt;
  return email;
}

// Records what the page reported about the graphics adapters, then remembers the mode for later
// starts. A report that is not an object still writes a record, with a null mode and an empty
// list.
void save_gpu_mode(const fs::path& data_dir, const json& report) {
  json seen;
  std::optional<std::string> mode;
  if (report.is_object()) {
    if (const auto it = report.find("seen"); it != report.end()) seen = *it;
    if (const auto it = report.find("mode"); it != report.end() && it->is_string()) {
      mode = it->get<std::string>();
    }
  }
  const json gpus = seen.is_array() ? seen : json::array();
  const std::string record =
      fmt::format(R"({{"gpu_mode":{},"gpus":{}}})",
                  mode ? json(*mode).dump(-1, ' ', false, json::error_handler_t::replace) : "null",
                  gpus.dump(-1, ' ', false, json::error_handler_t::replace));
  (void)base::file::write(data_dir / "sistema.json", record);
  // Software mode and a safe level of 2 or more leave gpu.txt alone, so a session running that way
  // does not replace the mode remembered earlier.
  if (!mode || *mode == "software" || engine::process::safe_level() >= 2) return;
  // An unchanged mode causes neither a write nor another log line.
  if (const auto current = read_gpu_txt(data_dir); current && *current == *mode) return;
  (void)base::file::write(data_dir / "gpu.txt", *mode);
  main::log_line(fmt::format("placa de vídeo: modo \"{}\" guardado para as próximas aberturas", *mode));
}

// The adapter list comes from the first source that is not empty: the stored record, the list
// passed in, then the log. The mode is looked up separately, so the two may come from different
// places.
GpuFacts recall_gpu_facts(const fs::path& data_dir, const json& seen) {
  const auto record = read_json(data_dir / "sistema.json");
  GpuFacts facts;
  // Points into `record`, which must stay alive until the list is copied.
  const json* stored = nullptr;
  if (record && record->is_object()) {
    if (const auto it = record->find("gpus"); it != record->end() && it->is_array() && !it->empty()) {
      stored = &*it;
    }
  }
  if (stored != nullptr) {
    facts.gpus = *stored;
  } else if (seen.is_array() && !seen.empty()) {
    facts.gpus = seen;
  } else if (auto from_log = gpus_from_log(data_dir); !from_log.empty()) {
    facts.gpus = json(std::move(from_log));
  } else {
    facts.gpus = seen.is_array() ? seen : json::array();
  }
  // Any text in the record wins; a null mode there falls through to gpu.txt, and a missing or
  // blank gpu.txt to "padrao".
  if (record && record->is_object()) {
    if (const auto it = record->find("gpu_mode"); it != record->end() && it->is_string()) {
      facts.mode = it->get<std::string>();
      return facts;
    }
  }
  if (const auto text = read_gpu_txt(data_dir); text && !text->empty()) {
    facts.mode = *text;
  } else {
    facts.mode = "padrao";
  }
  return facts;
}

// Rebuilds the adapter list from the log's own lines. "GPU encontrada: X | tipo DiscreteGpu | API
// Vulkan | driver 1.2" becomes name "X", kind "discrete", api "vulkan", driver "1.2", not chosen.
std::vector<json> gpus_from_log(const fs::path& data_dir) {
  std::vector<json> entries;
  const auto tail = app::suporte::read_tail_lossy(data_dir / "dravik.log", 200'000);
  if (!tail) return entries;
  const std::string& text = *tail;
  std::string_view rest = text;
  // Reading stops at the end of the text or once twelve distinct adapters are held.
  while (!rest.empty() && entries.size() < 12) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool chosen = false;
    std::size_t at = line.find("GPU encontrada: ");
    // The length of the marker text, so that the pieces start right after it; it must change
    // together with the text searched for.
    std::size_t marker = 16;
    if (at == std::string_view::npos) {
      at = line.find("GPU escolhida: ");
      marker = 15;
      chosen = true;
      if (at == std::string_view::npos) continue;
    }
    std::string_view pieces = line.substr(at + marker);
    std::optional<std::string> name;
    std::string kind, api, driver;
    for (;;) {
      const auto bar = pieces.find(" | ");
      const std::string_view piece = text::trim(pieces.substr(0, bar));
      if (piece.starts_with("tipo ")) {
        kind = kind_of(piece.substr(5));
      } else if (piece.starts_with("API ")) {
        api = text::to_lower(piece.substr(4));
      } else if (piece.starts_with("driver ")) {
        // The first piece without a known label is the name; later unlabelled ones are ignored.
        driver = std::string(text::trim(piece.substr(7)));
      } else if (!name && !piece.starts_with("maior ")) {
        name = std::string(piece);
      }
      if (bar == std::string_view::npos) break;
      pieces.remove_prefix(bar + 3);
    }
    if (!name) continue;
    // A newly chosen adapter clears the mark on the earlier entries, so the last such line read
    // decides.
    if (chosen) {
      for (auto& e : entries) e["chosen"] = false;
    }
    // Name and API together identify an entry: one card seen through two APIs stays as two
    // entries.
    const auto same = std::find_if(entries.begin(), entries.end(), [&](const json& e) {
      return e["name"] == *name && e["api"] == api;
    });
    if (same != entries.end()) {
      if (chosen) (*same)["chosen"] = true;
      // A repeated line only fills in a missing driver; the kind stays as first read. The
      // reference access relies on "driver" being stored as a string, which the insertion below
      // ensures.
      if ((*same)["driver"].get_ref<const std::string&>().empty()) (*same)["driver"] = driver;
    } else {
      entries.push_back(json{{"name", *name}, {"kind", kind}, {"api", api}, {"driver", driver},
                             {"chosen", chosen}});
    }
  }
  return entries;
}

// An empty function turns the notification off; reports are still stored.
void set_event_sink(EventSink sink) {
  std::lock_guard hold(event_lock);
  event_sink() = std::move(sink);
}

// Gathers the facts, stores the report, then announces it. None means the report could not be
// created; a failing sink does not change the result, because the record is already stored by
// then.
std::optional<app::suporte::Pending> create_report(const fs::path& data_dir, std::string kind,
                                                   std::string stage, std::string message,
                                                   std::string stack, json context,
                                                   std::string summary) {
  try {
    const auto ctx = app::suporte::context(data_dir);
    const auto facts = engine::diag::system_info();
    json system = json::object();
    system["os"] = facts.os;
    system["os_version"] = facts.os_version;
    system["arch"] = facts.arch;
    system["cpu"] = facts.cpu;
    system["cores"] = facts.cores;
    system["ram_mb"] = facts.ram_mb;
    system["ram_free_mb"] = facts.ram_free_mb;
    // The adapters seen by this process are only a fallback here: a list stored in sistema.json
    // takes precedence.
    const auto gpu = recall_gpu_facts(
        data_dir, app::exportador::serialize_gpu_adapters(engine::gpu::adapters_seen()));
    system["gpus"] = gpu.gpus;
    system["gpu_mode"] = gpu.mode;
    system["safe_mode"] = app::exportador::read_safe_state(data_dir).level;
    app::suporte::ReportRequest request{std::move(kind),    std::move(stage),   std::move(message),
                                        std::move(stack),   std::move(summary), std::move(context),
                                        std::move(system)};
    auto record = app::suporte::build_report_dir(ctx, request);
    if (!record) return std::nullopt;
    main::log_line(fmt::format(
        "relatório de erro guardado ({}, {}); só é enviado se a pessoa aceitar", record->kind,
        record->stage));
    // Calling a copy outside the lock lets the sink take its time, or even install another sink,
    // without a deadlock.
    EventSink sink;
    {
      std::lock_guard hold(event_lock);
      sink = event_sink();
    }
    if (sink) {
      // Written in name order, which is also the order the page expects: id, kind, summary.
      const json payload = {{"id", record->id}, {"kind", record->kind}, {"summary", record->summary}};
      try {
        sink("suporte", payload);
      } catch (...) {
        // A page that cannot be told still finds the report in the listing.
      }
    }
    return record;
  } catch (...) {
    // Creating a report must never disturb the failure that asked for it.
    return std::nullopt;
  }
}

// An empty function silences the sound; it does not bring the default player back.
void set_sound_sink(std::function<void(std::uint32_t)> sink) {
  std::lock_guard hold(sink_lock);
  sound_sink() = std::move(sink);
}

// Request 2 is silent, 0 plays the completion sound, and any other value plays the error sound.
void batch_end_sound(std::uint8_t request) {
  if (request == 2) return;
  const std::uint32_t beep_type = request == 0 ? 0 : 0x10;
  std::function<void(std::uint32_t)> sink;
  {
    std::lock_guard hold(sink_lock);
    sink = sound_sink();
  }
  // The player may block for seconds, so it runs detached and the caller goes on at once. The
  // thread owns its copy of the sink, so replacing the sink meanwhile does not affect it.
  auto player = base::thread::spawn({.name = "som"}, [sink = std::move(sink), beep_type] {
    if (sink) sink(beep_type);
  });
  // A thread that cannot be started means no sound, and nothing to tell.
  if (player) player->detach();
}

// Returns one stamp per path in the same order, so callers can match them by position; a file that
// cannot be examined keeps a default stamp.
std::vector<FileStamp> photo_file_stamps(const std::vector<fs::path>& paths) {
  std::vector<FileStamp> stamps;
  stamps.reserve(paths.size());
  for (const auto& path : paths) {
    struct stat info {};
    FileStamp stamp;
    if (::stat(path.c_str(), &info) == 0) {
      stamp.size = static_cast<std::uint64_t>(info.st_size);
      // A time before 1970 would wrap when made unsigned, so `modified` keeps its default while
      // the size is still recorded.
      if (info.st_mtim.tv_sec >= 0) {
        // Nanoseconds since 1970: 2 s and 5 ns give 2,000,000,005. Widening before the
        // multiplication keeps far-off dates from overflowing 64 bits.
        stamp.modified = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                         static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
      }
    }
    stamps.push_back(stamp);
  }
  return stamps;
}

}  // namespace app::suporte_cmd
