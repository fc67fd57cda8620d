#include "app/presets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/main/log.h"
#include "app/preset_cmd.h"
#include "base/file.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "engine/pipeline/pipeline.h"
#include "engine/preset_norvel.h"
#include "engine/process.h"
#include "engine/pipeline/files.h"
#include "engine/text_util.h"
#include "engine/xmp/xmp.h"

namespace app::presets {

namespace {

using nlohmann::json;

// The page shows the phrase alone; the system's own words go to the log.
std::string store_system_text(int code) {
  const engine::pipeline::FileError why = engine::pipeline::file_error(code);
  engine::process::log_line(fmt::format("presets: não consegui gravar: {}", why.log_text));
  return why.text;
}

// The whole file, or none when it cannot be read.
std::optional<std::string> store_read_file(const fs::path& p) {
  auto text = base::file::read_text(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The whole file when it reads and is UTF-8.
std::optional<std::string> store_read_text(const fs::path& p) {
  auto text = store_read_file(p);
  if (!text || !base::utf8::valid(*text)) return std::nullopt;
  return text;
}

fs::path store_index_path(const fs::path& data_dir) { return data_dir / kFolder / kIndexFile; }

std::mutex g_store_mend_lock;
std::mutex g_store_notice_lock;
std::optional<std::string> g_store_notice;

std::atomic<int> g_store_failing_code{0};
std::atomic<std::uint32_t> g_store_failing_reads{0};

// The index's bytes, or the failure that the test switch puts in their place.
base::Result<std::string> store_read_index_file(const fs::path& path) {
  for (std::uint32_t left = g_store_failing_reads.load(); left > 0;) {
    if (g_store_failing_reads.compare_exchange_weak(left, left - 1)) {
      return std::unexpected(base::Error::from_errno(g_store_failing_code.load(),
                                                     fmt::format("cannot read {}", path.native())));
    }
  }
  return base::file::read_text(path);
}

// Why the index gave no list.
struct IndexFault {
  std::string why;
  int read_error = 0;  // the system's error of a read that failed; 0 when the index is damaged
};

// The index as it reads, or why it does not. Damaged is an index read whole that does not parse,
// and what stands at its path when that is no file a read could ever give one from (a folder, a
// FIFO, a link leading nowhere); a read that fails otherwise (a failing disk, no descriptor or
// memory left) says nothing of what the index holds.
std::expected<std::vector<SavedPreset>, IndexFault> store_parsed_index(const fs::path& path) {
  auto text = store_read_index_file(path);
  if (!text) {
    const int code = text.error().code;
    const bool no_file =
        code == base::file::kNotRegularFile || code == EISDIR || code == ENOENT || code == ELOOP;
    return std::unexpected(IndexFault{text.error().message, no_file ? 0 : code});
  }
  auto parsed = parse_index(*text);
  if (!parsed) {
    return std::unexpected(
        IndexFault{fmt::format("{} bytes que não formam a lista de presets", text->size())});
  }
  return std::move(*parsed);
}

// Where the saving order puts an id: "p" and the first save's milliseconds, in time order; ids of
// another form, which no save writes, after them.
auto store_saving_order(const SavedPreset& e) {
  const std::string_view id = e.id;
  const bool timed = id.size() > 1 && id[0] == 'p' &&
                     id.find_first_not_of("0123456789", 1) == std::string_view::npos;
  return std::tuple(!timed, id.size(), id);
}

// The index as the saves would have written it, as far as the preset files tell: every preset
// file with a valid id, in saving order, named as the preset names itself (the name an import
// offers), or "Meu preset".
std::vector<SavedPreset> store_index_from_files(const fs::path& data_dir) {
  std::vector<SavedPreset> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(data_dir / kFolder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path& file = it->path();
    if (file.extension() != ".xmp" || !it->is_regular_file(ec)) continue;
    const std::string id = file.stem().string();
    if (!exists(data_dir, id)) continue;
    std::string name;
    if (auto text = store_read_text(file)) {
      if (auto recipe = engine::xmp::check_preset(*text, kMigratedName)) {
        name = preset_cmd::normalise_name(recipe->name);
      }
    }
    found.push_back({id, name.empty() ? std::string(kMigratedName) : std::move(name)});
  }
  std::sort(found.begin(), found.end(), [](const SavedPreset& a, const SavedPreset& b) {
    return store_saving_order(a) < store_saving_order(b);
  });
  return found;
}

// Moves the damaged index out of the way under the first free name of index-danificado.json,
// index-danificado-2.json, ...; the name it got.
std::expected<fs::path, std::string> store_set_aside(const fs::path& index) {
  for (int n = 1;; ++n) {
    const fs::path aside =
        index.parent_path() / (n == 1 ? std::string(kDamagedIndexFile)
                                      : fmt::format("{}-{}.json", fs::path(kDamagedIndexFile).stem().string(), n));
    auto moved = base::file::rename_no_replace(index, aside);
    if (moved) return aside;
    if (moved.error().code != EEXIST) return std::unexpected(moved.error().message);
  }
}

// The stored list, and the system's error when the index could not be read.
struct IndexRead {
  std::vector<SavedPreset> list;
  int read_error = 0;
};

// Said once while the index cannot be read, and again after it read.
std::atomic<bool> g_store_said_unread{false};

// The stored list. An index that is there but damaged (empty, cut short, not a list, a folder, a
// dangling link, a FIFO) would hide every preset whose file is intact: the list is made again
// from the preset files, the damaged index kept under another name, the new one written, and the
// page told once. An index that could not be read is left where it is: the call is served from
// the preset files alone.
IndexRead store_read_index(const fs::path& data_dir) {
  const fs::path path = store_index_path(data_dir);
  auto list = store_parsed_index(path);
  if (list) {
    g_store_said_unread.store(false);
    return {std::move(*list)};
  }
  // One mend at a time, and a reader that finds no index waits for a mend under way: the
  // damaged index is moved aside a moment before the new one takes its place.
  std::lock_guard hold(g_store_mend_lock);
  list = store_parsed_index(path);
  if (list) {
    g_store_said_unread.store(false);
    return {std::move(*list)};
  }
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) return {};
  std::vector<SavedPreset> rebuilt = store_index_from_files(data_dir);
  if (const int code = list.error().read_error; code != 0) {
    if (!g_store_said_unread.exchange(true)) {
      main::log_line(fmt::format("meus presets: não consegui ler o índice ({}); a lista vem dos arquivos dos "
                                 "presets enquanto isso, e o índice fica como está",
                                 base::os_error::log_text(code)));
    }
    return {std::move(rebuilt), code};
  }
  const std::string& why = list.error().why;
  // An index that cannot be replaced is made again at every load; it is said once.
  static std::atomic<bool> said_unwritten{false};
  auto aside = store_set_aside(path);
  if (!aside) {
    if (!said_unwritten.exchange(true)) {
      main::log_line(fmt::format("meus presets: índice danificado ({}) e não consegui tirá-lo do lugar ({}); "
                                 "a lista vem dos arquivos dos presets",
                                 why, aside.error()));
    }
    return {std::move(rebuilt)};
  }
  if (auto written = save_index(data_dir, rebuilt); !written) {
    // Put back, so that the next load finds it again instead of no index at all.
    (void)base::file::rename_no_replace(*aside, path);
    if (!said_unwritten.exchange(true)) {
      main::log_line(fmt::format("meus presets: índice danificado ({}); a lista vem dos arquivos dos presets, "
                                 "mas não consegui gravá-la: {}",
                                 why, written.error()));
    }
    return {std::move(rebuilt)};
  }
  main::log_line(fmt::format("meus presets: índice danificado ({}); refeito com {} preset(s) dos arquivos, "
                             "o antigo ficou em {}",
                             why, rebuilt.size(), aside->filename().string()));
  std::lock_guard told(g_store_notice_lock);
  g_store_notice = std::string(kRebuiltNotice);
  return {std::move(rebuilt)};
}

// The earlier layout's preset moved into the folder as "p0"; the old files go only once the
// index naming it is on disk, so a failure half-way leaves them for the next load.
void store_migrate_old(const fs::path& data_dir, std::vector<SavedPreset>& list) {
  const fs::path old_xmp = data_dir / kOldXmpFile;
  const fs::path old_name = data_dir / kOldNameFile;
  std::error_code ec;
  if (!fs::exists(old_xmp, ec)) return;
  for (const SavedPreset& e : list) {
    if (e.id == kMigratedId) return;
  }
  const auto xmp = store_read_text(old_xmp);
  if (!xmp) return;
  std::string name(kMigratedName);
  if (auto stored = store_read_text(old_name)) {
    const std::string_view trimmed = engine::text::trim(*stored);
    if (!trimmed.empty()) name = std::string(trimmed);
  }
  if (!write_atomic(preset_path(data_dir, kMigratedId), *xmp)) return;
  list.push_back({std::string(kMigratedId), std::move(name)});
  if (!save_index(data_dir, list)) return;
  fs::remove(old_xmp, ec);
  fs::remove(old_name, ec);
}

// The index after migration and with the entries whose file is missing left out; a list served
// while the index cannot be read is never written back, so the migration waits.
IndexRead store_loaded_index(const fs::path& data_dir) {
  IndexRead read = store_read_index(data_dir);
  if (read.read_error == 0) store_migrate_old(data_dir, read.list);
  std::erase_if(read.list, [&](const SavedPreset& e) { return !exists(data_dir, e.id); });
  return read;
}

std::mutex g_store_open_lock;
std::optional<Stored> g_store_open;

}  // namespace

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 24) return false;
  for (const char ch : id) {
    const bool ok = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
    if (!ok) return false;
  }
  return true;
}

fs::path preset_path(const fs::path& data_dir, std::string_view id) {
  return data_dir / kFolder / (std::string(id) + ".xmp");
}

std::string index_json(const std::vector<SavedPreset>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"id\":" + json(list[i].id).dump() + ",\"name\":" + json(list[i].name).dump() + "}";
  }
  return out + "]";
}

std::optional<std::vector<SavedPreset>> parse_index(std::string_view text) {
  if (!base::utf8::valid(text)) return std::nullopt;
  // A repeated "id" or "name" inside one element: which one was meant cannot be told.
  bool repeated = false;
  int id_seen = 0, name_seen = 0;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start && depth == 1) {
      id_seen = name_seen = 0;
    } else if (event == json::parse_event_t::key && depth == 2) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (key == "id" && ++id_seen > 1) repeated = true;
      if (key == "name" && ++name_seen > 1) repeated = true;
    }
    return true;
  };
  const json value = json::parse(text.begin(), text.end(), watch, false);
  if (repeated || !value.is_array()) return std::nullopt;
  std::vector<SavedPreset> list;
  for (const json& e : value) {
    if (!e.is_object()) return std::nullopt;
    const auto id = e.find("id");
    const auto name = e.find("name");
    if (id == e.end() || name == e.end() || !id->is_string() || !name->is_string()) return std::nullopt;
    list.push_back({id->get<std::string>(), name->get<std::string>()});
  }
  return list;
}

std::vector<SavedPreset> load_index(const fs::path& data_dir) {
  return store_loaded_index(data_dir).list;
}

std::expected<std::vector<SavedPreset>, std::string> load_index_to_rewrite(const fs::path& data_dir) {
  IndexRead read = store_loaded_index(data_dir);
  if (read.read_error != 0) {
    return std::unexpected(
        fmt::format("Não consegui guardar o preset: {}", base::os_error::phrase(read.read_error)));
  }
  return std::move(read.list);
}

std::expected<void, std::string> save_index(const fs::path& data_dir,
                                            const std::vector<SavedPreset>& list) {
  return write_atomic(store_index_path(data_dir), index_json(list));
}

std::expected<void, std::string> write_atomic(const fs::path& target, std::string_view bytes) {
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("Não consegui criar a pasta dos presets: {}", store_system_text(ec.value())));
  }
  fs::path part = target;
  part.replace_extension("part");
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("Não consegui guardar o preset: {}", store_system_text(errno)));
  const bool written = base::file::write_all(fd, bytes) == 0;
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    return std::unexpected(
        fmt::format("Não consegui guardar o preset: {}", store_system_text(written ? errno : write_errno)));
  }
  if (std::rename(part.c_str(), target.c_str()) != 0) {
    return std::unexpected(fmt::format("Não consegui guardar o preset: {}", store_system_text(errno)));
  }
  return {};
}

bool exists(const fs::path& data_dir, std::string_view id) {
  if (!valid_id(id)) return false;
  struct stat facts {};
  return ::stat(preset_path(data_dir, id).c_str(), &facts) == 0;
}

std::optional<Stored> lookup(const fs::path& data_dir, std::string_view id) {
  if (!valid_id(id)) return std::nullopt;
  for (const SavedPreset& e : load_index(data_dir)) {
    if (e.id != id) continue;
    auto text = store_read_text(preset_path(data_dir, id));
    if (!text) return std::nullopt;
    return Stored{std::move(*text), e.name};
  }
  return std::nullopt;
}

std::optional<engine::Recipe> read_preset_xmp(const fs::path& data_dir, std::string_view id) {
  auto stored = lookup(data_dir, id);
  if (!stored) return std::nullopt;
  auto recipe = engine::xmp::check_preset(stored->xmp, stored->name);
  if (!recipe) return std::nullopt;
  return std::move(*recipe);
}

std::vector<PresetEntry> list_entries(const fs::path& data_dir) {
  std::vector<PresetEntry> out;
  for (const SavedPreset& e : load_index(data_dir)) {
    PresetEntry entry{e.id, e.name};
    if (auto text = store_read_text(preset_path(data_dir, e.id))) {
      entry.mascara = uses_masks(*text);
      if (auto recipe = engine::xmp::check_preset(*text, e.name)) {
        entry.hdr = recipe->hdr_edit;
        entry.preset_vireo = recipe->matches_vireo();
        // The house look renders as the house look whichever engine is chosen.
        entry.fiel_ok = !entry.preset_vireo && recipe->imported_preset().has_value();
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<PresetEdit, std::string> editor_payload(std::string_view id, std::string_view name,
                                                      std::string_view text) {
  auto recipe = engine::xmp::check_preset(text, name);
  if (!recipe) return std::unexpected(recipe.error());
  PresetEdit edit;
  edit.id = std::string(id);
  edit.name = std::string(name);
  edit.hdr = recipe->hdr_edit;
  edit.controls = engine::ajuste::editor_controls(text);
  edit.curves = engine::ajuste::editor_curves(text);
  edit.preset_vireo = recipe->matches_vireo();
  return edit;
}

bool uses_masks(std::string_view text) {
  for (std::string_view group : {"crs:MaskGroupBasedCorrections", "crs:GradientBasedCorrections",
                                 "crs:CircularGradientBasedCorrections", "crs:PaintBasedCorrections"}) {
    if (text.find(group) != std::string_view::npos) return true;
  }
  return false;
}

std::string new_id(std::chrono::system_clock::time_point now, const std::vector<SavedPreset>& taken) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::uint64_t n = ms > 0 ? static_cast<std::uint64_t>(ms) : 1;
  auto used = [&](const std::string& id) {
    for (const SavedPreset& e : taken) {
      if (e.id == id) return true;
    }
    return false;
  };
  std::string id = fmt::format("p{}", n);
  while (used(id)) id = fmt::format("p{}", ++n);
  return id;
}

std::optional<std::string> take_notice() {
  std::lock_guard hold(g_store_notice_lock);
  return std::exchange(g_store_notice, std::nullopt);
}

void testing::fail_index_reads(int code, std::uint32_t count) {
  g_store_failing_code.store(code);
  g_store_failing_reads.store(count);
}

void open_fill(Stored preset) {
  std::lock_guard hold(g_store_open_lock);
  g_store_open = std::move(preset);
}

void open_empty() {
  std::lock_guard hold(g_store_open_lock);
  g_store_open.reset();
}

std::optional<Stored> open_copy() {
  std::lock_guard hold(g_store_open_lock);
  return g_store_open;
}

}  // namespace app::presets

namespace app::main {

std::expected<presets::Stored, std::string> edited_preset(const std::filesystem::path& data_dir,
                                                          const std::optional<std::string>& id) {
  if (id && !id->empty()) {
    auto stored = presets::lookup(data_dir, *id);
    if (!stored) return std::unexpected(std::string(presets::kGone));
    return std::move(*stored);
  }
  auto open = presets::open_copy();
  if (!open) return std::unexpected(std::string(presets::kOpenAgain));
  return std::move(*open);
}

}  // namespace app::main
