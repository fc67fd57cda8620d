// The folder reading cache. Every photo index the page sends is a position in one reading of the
// import folder; the cache keeps the latest reading of a folder with a generation number, so the
// page and the native side can tell whether they still mean the same list. Reading an unchanged
// folder again keeps its number (the page's indices stay valid); a changed folder gets the next
// one, and every command still carrying the old number is refused. A reading is shared by
// reference: work that started with it keeps it after the cache has moved on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/suporte/cmd.h"

namespace app::pasta {

inline constexpr std::string_view kFolderChanged =
    "As fotos da pasta mudaram. Escolha a pasta de importação de novo.";

struct FolderReading {
  std::string source;  // exactly as the page sent it
  std::vector<std::filesystem::path> photos;
  std::vector<suporte_cmd::FileStamp> stamps;  // one per photo, in order
  std::uint64_t jpeg = 0;
  std::uint64_t raw = 0;
  std::uint64_t pares = 0;
  std::uint64_t raw_fora = 0;
  std::uint64_t gen = 0;
  bool raw_on = false;

  // The typical photos, set once on first demand; copied to the next reading of the same photos.
  std::vector<std::uint64_t> typical() const;
  bool typical_set() const;
  // Sets the list unless it was set already; returns the list that holds.
  std::vector<std::uint64_t> set_typical(std::vector<std::uint64_t> indices) const;
  // Takes over an older reading's list when that one was set.
  void adopt_typical(const FolderReading& older);

 private:
  mutable std::mutex typical_lock_;
  mutable std::optional<std::vector<std::uint64_t>> typical_;
};

using Reading = std::shared_ptr<const FolderReading>;

struct Slot {
  std::mutex lock;
  Reading held;
  std::uint64_t next_gen = 1;
};

// The import folder's slot and the preset preview's own slot.
Slot& import_slot();
Slot& preset_slot();

// Reads the folder now and keeps or replaces the slot's reading. Never fails.
Reading read(Slot& slot, std::string_view source, bool raw_on);

// The held reading of that folder and switch, whatever its generation; never reads the folder.
Reading lookup(Slot& slot, std::string_view source, bool raw_on);

// The import slot's reading when folder, generation and switch all match; else kFolderChanged.
std::expected<Reading, std::string> current_listing(std::string_view source, std::uint64_t gen,
                                                    bool raw_on);

}  // namespace app::pasta
