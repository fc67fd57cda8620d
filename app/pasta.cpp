/*
 * Lists a folder's photos and decides whether the indices the page already holds still point at
 * the same ones. read does the slow disk work first and takes the slot's lock only to compare its
 * result with the held reading and publish the outcome; lookup and current_listing just compare
 * fields under that lock. The typical list has a mutex of its own inside the reading, because
 * readings are handed out as pointers to const and the list is filled in later.
 */
#include "app/pasta.h"

#include <utility>

#include "app/main/given_folders.h"
#include "engine/pipeline/names.h"

namespace app::pasta {

std::vector<std::uint64_t> FolderReading::typical() const {
  std::lock_guard hold(typical_lock_);
  return typical_.value_or(std::vector<std::uint64_t>{});
}

bool FolderReading::typical_set() const {
  std::lock_guard hold(typical_lock_);
  return typical_.has_value();
}

std::vector<std::uint64_t> FolderReading::set_typical(std::vector<std::uint64_t> indices) const {
  std::lock_guard hold(typical_lock_);
  // The first list stored wins: a second thread that worked one out at the same time gets the
  // first back, so both go on with the same photos.
  if (!typical_) typical_ = std::move(indices);
  return *typical_;
}

void FolderReading::adopt_typical(const FolderReading& older) {
  std::scoped_lock hold(typical_lock_, older.typical_lock_);
  if (older.typical_) typical_ = older.typical_;
}

Slot& import_slot() {
  static Slot slot;
  return slot;
}

Slot& preset_slot() {
  static Slot slot;
  return slot;
}

namespace {

// Same photos, same files on disk, same raw files left out: the page's indices still hold.
bool same_photos(const FolderReading& a, const FolderReading& b) {
  if (a.source != b.source || a.photos.size() != b.photos.size() ||
      a.stamps.size() != b.stamps.size() || a.raw_fora != b.raw_fora) {
    return false;
  }
  for (std::size_t i = 0; i < a.photos.size(); ++i) {
    if (!main::paths_equal(a.photos[i], b.photos[i])) return false;
  }
  for (std::size_t i = 0; i < a.stamps.size(); ++i) {
    if (!(a.stamps[i] == b.stamps[i])) return false;
  }
  return true;
}

}  // namespace

Reading read(Slot& slot, std::string_view source, bool raw_on) {
  engine::pipeline::PhotoList listed =
      engine::pipeline::list_photos(std::filesystem::path(std::string(source)), raw_on);
  auto fresh = std::make_shared<FolderReading>();
  fresh->source = std::string(source);
  fresh->stamps = suporte_cmd::photo_file_stamps(listed.photos);
  fresh->photos = std::move(listed.photos);
  fresh->jpeg = listed.jpeg;
  fresh->raw = listed.raw;
  fresh->pares = listed.pares;
  fresh->raw_fora = listed.raw_skipped;
  fresh->raw_on = raw_on;

  std::lock_guard hold(slot.lock);
  if (slot.held && same_photos(*slot.held, *fresh)) {
    if (slot.held->raw_on == raw_on && slot.held->pares == fresh->pares) return slot.held;
    // Same photos under another switch or pares value: new fields, old number. With generation 4
    // held, this reading is 4 too and keeps the typical list, whose indices still fit; a changed
    // folder takes next_gen instead.
    fresh->gen = slot.held->gen;
    fresh->adopt_typical(*slot.held);
  } else {
    fresh->gen = slot.next_gen++;
  }
  slot.held = fresh;
  return fresh;
}

Reading lookup(Slot& slot, std::string_view source, bool raw_on) {
  std::lock_guard hold(slot.lock);
  if (slot.held && slot.held->source == source && slot.held->raw_on == raw_on) return slot.held;
  return nullptr;
}

std::expected<Reading, std::string> current_listing(std::string_view source, std::uint64_t gen,
                                                    bool raw_on) {
  Slot& slot = import_slot();
  std::lock_guard hold(slot.lock);
  if (slot.held && slot.held->source == source && slot.held->gen == gen &&
      slot.held->raw_on == raw_on) {
    return slot.held;
  }
  return std::unexpected(std::string(kFolderChanged));
}

}  // namespace app::pasta
