// Which files of an import folder are photos, and where and under which name each photo of a
// batch is written. Folder listing, the user's selection, output-name cleaning and folding (so
// that names differing only by case or accents count as the same file on the user's disks),
// planning of collision-free names, the default numbered names "dravik000001.jpg" and their
// numbering, the split subfolders, and a cheap size probe of a photo file for memory planning.
// Plain file-system and text work: nothing here fails, what cannot be read counts as absent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/pipeline/pipeline.h"

namespace engine::pipeline {

struct PhotoList {
  std::vector<std::filesystem::path> photos;
  std::uint64_t raw = 0;
  std::uint64_t jpeg = 0;
  // Raw files left out because a JPEG of the same stem lies beside them.
  std::uint64_t pares = 0;
  // Raw files not listed because raw reading is off, with no JPEG of the same stem beside them.
  std::uint64_t raw_skipped = 0;
};

// Output subfolders of a batch: folder names, and per photo index the folder it goes to.
struct SplitPlan {
  std::vector<std::string> folders;
  std::vector<std::uint8_t> choices;
  friend bool operator==(const SplitPlan&, const SplitPlan&) = default;
};

// Every cleaning call keeps this many bytes free for the "-0001" / "_1" / ".jpg.part" additions.
inline constexpr unsigned kNameReserve = 32;

// Walks the tree under `root` without following links, entering each folder once (by device
// and inode); sorted component by component. A root holding a NUL names no folder: nothing.
PhotoList list_photos(const std::filesystem::path& root, bool raw_on);

// The photos of `photos` that the selection names, in list order; no selection keeps all. A path
// that is not UTF-8 is also named by its text as shown (U+FFFD for each broken sequence).
std::expected<std::vector<std::filesystem::path>, std::string> apply_selection(
    const std::vector<std::filesystem::path>& photos,
    const std::optional<std::vector<std::string>>& selection);

// The text made safe as a file name on every file system the user may export to; none when
// nothing usable is left. A byte outside any UTF-8 sequence (a photo's own name need not be
// UTF-8) is kept as it is, and counts as one byte of the length.
std::optional<std::string> clean_output_name(std::string_view text, unsigned reserve);

// Lower-cased, without accents or kana voicing marks: the form names are compared in. A byte
// outside any UTF-8 sequence stays as it is, so names that differ only in such bytes differ.
std::string fold_name(std::string_view text);

// One output file name per photo, free of collisions with each other and with the files
// already in their output folders.
std::vector<std::string> plan_outputs(const std::vector<std::filesystem::path>& photos,
                                      const std::filesystem::path& dest,
                                      const std::optional<SplitPlan>& split,
                                      const std::optional<std::string>& user_name);

// The first free number of the default names over the destination and its split folders.
std::uint64_t next_output_number(const std::filesystem::path& dest,
                                 const std::optional<SplitPlan>& split);
std::uint64_t folder_next_number(const std::filesystem::path& folder);

// Deletes the leftover "dravik*.jpg.part" files of an interrupted run.
void remove_stale_parts(const std::filesystem::path& dest, const std::optional<SplitPlan>& split);

// The default output name of a number: "dravik" + at least six digits + ".jpg".
std::string default_output_name(std::uint64_t number);

// (width, height) of the photo at `path` without decoding it. `full_reads` counts the raw files
// read whole in this run; at most 4 are. When the file was read whole and `whole` is given, its
// bytes are moved there (as read_photo_file gave them), so that a caller about to read the photo
// anyway need not read it again; `whole` is left empty otherwise.
std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_size(
    const std::filesystem::path& path, std::uint32_t long_edge,
    std::atomic<std::uint64_t>& full_reads,
    std::optional<PhotoFile>* whole = nullptr);

// The 3:2 size of a raw file of `length` bytes, when nothing better is known.
std::pair<std::uint32_t, std::uint32_t> guess_size_3x2(std::uint64_t length);

std::filesystem::path output_folder(const std::filesystem::path& base,
                                    const std::optional<SplitPlan>& split, std::size_t index);

// The output folder joined with the default name of number start + index.
std::filesystem::path output_path(const std::filesystem::path& base,
                                  const std::optional<SplitPlan>& split, std::size_t index,
                                  std::uint64_t start);

// True when two indices of [first, last) get the same folder and the same name. A missing
// names entry counts as the empty name.
bool outputs_collide(std::size_t first, std::size_t last, const std::filesystem::path& base,
                     const std::optional<SplitPlan>& split, const std::vector<std::string>& names);

}  // namespace engine::pipeline
