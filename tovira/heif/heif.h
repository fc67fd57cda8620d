// HEIF and AVIF still images seen as containers only: the box structure of the ISO base media
// file format with its item model is walked far enough to reach the primary image's Exif block
// and XMP packet, and no pixel is ever decoded. The brand check tells a HEIF or AVIF file from
// its leading file-type box; the reader then finds the metadata items that describe the primary
// image (or, lacking any such link, items that describe nothing in particular), assembles their
// extents and returns the Exif bytes from the TIFF header on and the XMP text. Everything in a
// damaged file that cannot be read is passed over quietly; only a file that is not HEIF at all
// and an image sequence are refused. Work and memory are bounded by fixed limits whatever the
// input, and the functions keep no state.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovira_heif {

using Bytes = std::span<const std::uint8_t>;

// Boxes examined per read, over every box list of that read.
inline constexpr std::uint32_t BOX_BUDGET = 65'536;
// Bytes of the file-type box the brand check looks at.
inline constexpr std::uint64_t BRAND_SCAN_LIMIT = 4'096;
inline constexpr std::size_t MAX_CANDIDATES = 64;
// Largest assembled item.
inline constexpr std::uint64_t MAX_ITEM_BYTES = 16'777'216;

struct BoxSpan {
  std::uint64_t start = 0;  // first payload byte
  std::uint64_t end = 0;    // exclusive
  std::array<std::uint8_t, 4> type{};

  bool is(const char (&t)[5]) const {
    return type[0] == std::uint8_t(t[0]) && type[1] == std::uint8_t(t[1]) &&
           type[2] == std::uint8_t(t[2]) && type[3] == std::uint8_t(t[3]);
  }
};

enum class ItemKind : std::uint8_t { Exif = 0, Xmp = 1, EncodedXmp = 2 };

struct ItemCandidate {
  std::uint32_t item_id = 0;
  ItemKind kind = ItemKind::Exif;
  bool has_description_reference = false;
  bool describes_primary = false;
  bool is_protected = false;
};

struct ItemLocation {
  bool present = false;
  std::uint64_t base_offset = 0;
  std::uint64_t extents_position = 0;  // offset of the first extent inside the iloc payload
  std::uint16_t extent_count = 0;
  std::uint16_t construction_method = 0;
  std::uint16_t data_reference_index = 0;
};

// What item reading needs; every slice borrows from the file.
struct HeifMeta {
  std::vector<ItemCandidate> candidates;
  std::vector<ItemLocation> locations;  // one per candidate
  bool primary_present = false;
  std::uint32_t primary_id = 0;
  Bytes file;
  std::optional<Bytes> item_data;
  std::optional<Bytes> iloc_payload;
  std::uint8_t offset_size = 0, length_size = 0, base_offset_size = 0, index_size = 0;
};

struct HeifItems {
  std::optional<std::vector<std::uint8_t>> exif;  // starts with a TIFF header
  std::optional<std::string> xmp;
};

struct HeifError {
  enum class Kind : std::uint8_t { NotHeif, ImageSequence };
  Kind kind = Kind::NotHeif;
  std::string message;
};

// True when the slice starts with a file-type box whose brands mark a HEIF or AVIF file.
bool is_heif_file(Bytes bytes);

// The primary image's Exif and XMP items of a whole HEIF or AVIF file, each possibly absent.
std::expected<HeifItems, HeifError> read_heif_items(Bytes file);

// The pieces of the reader, open for tests.

// Boxes lying one after another from `start` inside [start, min(end, file size)); every box
// examined spends one unit of `budget`. The list ends at the first malformed box.
std::vector<BoxSpan> read_boxes(Bytes file, std::uint64_t start, std::uint64_t end,
                                std::uint32_t& budget);
// Candidate indices of one kind in the order they are to be tried.
std::vector<std::size_t> select_items(const HeifMeta& meta, ItemKind kind);
// The item's extents assembled into one buffer, or nothing when the item cannot be read.
std::optional<std::vector<std::uint8_t>> read_item_bytes(const HeifMeta& meta, std::size_t index);
// The item's bytes from its TIFF header to the end.
std::optional<Bytes> find_tiff_header(Bytes item);
// UTF-8 with one U+FFFD per maximal invalid subpart, trailing U+0000 removed.
std::string xmp_text(Bytes bytes);

}  // namespace tovira_heif
