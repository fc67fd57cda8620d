// The container layer of the flat TIFF and BigTIFF reader: header, camera-raw test, the bounded
// directory walk with its sub-directories, the choice of the image directory and bounds-checked
// readers of directory fields. The file is borrowed and never copied; fields hold positions and
// values are read in place, every offset tested against the slice first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::tiff {

// Size of one value of a field type; 0 for the unknown types.
std::uint32_t type_size(std::uint16_t field_type);

struct TiffField {
  std::uint64_t count = 0;
  std::uint64_t value_pos = 0;
  std::uint16_t tag = 0;
  std::uint16_t field_type = 0;
};

using Fields = std::vector<TiffField>;

struct TiffSource {
  Bytes data;
  std::uint64_t first_ifd = 0;
  bool little_endian = true;
  bool big_tiff = false;

  std::uint64_t len() const { return data.size(); }
  std::optional<std::uint16_t> u16(std::uint64_t at) const;
  std::optional<std::uint32_t> u32(std::uint64_t at) const;
  std::optional<std::uint64_t> u64(std::uint64_t at) const;

  std::optional<std::uint64_t> unsigned_at(const TiffField& field, std::uint64_t i) const;
  std::optional<double> real_at(const TiffField& field, std::uint64_t i) const;
  std::optional<std::vector<std::uint64_t>> unsigned_list(const Fields& fields, std::uint16_t tag,
                                                          std::uint64_t maximum) const;
  std::optional<std::vector<double>> real_list(const Fields& fields, std::uint16_t tag,
                                               std::uint64_t n) const;
  std::optional<std::string> text(const Fields& fields, std::uint16_t tag) const;
  // The raw bytes of a BYTE, ASCII, SBYTE or UNDEFINED field inside the file.
  std::optional<Bytes> blob(const TiffField& field) const;
};

const TiffField* find(const Fields& fields, std::uint16_t tag);

enum class SubfileKind : std::uint8_t { Full = 0, Reduced = 1, Mask = 2 };

struct DirectorySummary {
  bool is_sub_ifd = false;
  std::uint64_t ifd_offset = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SubfileKind kind = SubfileKind::Full;
};

struct Directory {
  Fields fields;
  std::uint64_t offset = 0;
  std::uint64_t next_ifd = 0;
  std::uint64_t next_ifd_pos = 0;
};

struct Walk {
  std::vector<DirectorySummary> summaries;
  bool complete = true;
};

struct TiffPage {
  Fields fields;
  std::uint64_t ifd_offset = 0;
  std::uint64_t next_ifd_pos = 0;
  TiffSource source;
  std::optional<warning::PagesSkipped> pages;
};

bool looks_like_raw(Bytes file, bool thorough);
// Header only (no raw test): the source, or "not a TIFF or BigTIFF header".
CodecResult<TiffSource> parse_header(Bytes file);
CodecResult<TiffPage> open_page(Bytes file);
CodecResult<Walk> walk_directories(const TiffSource& source);
std::optional<Directory> read_directory(const TiffSource& source, std::uint64_t offset);
// Index of the directory the image is read from.
std::size_t choose_directory(const Walk& walk);
CodecResult<std::uint64_t> required_u64(const TiffSource& source, const Fields& fields,
                                        std::uint16_t tag, std::string_view tag_name);

// The Orientation of the directory the decoder would choose; 1 on any failure.
std::uint16_t file_orientation(Bytes file);

}  // namespace tovira_image_codecs::tiff
