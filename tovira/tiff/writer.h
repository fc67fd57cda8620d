// tovira/tiff/writer.h -- writes directories built in memory as one classic TIFF or BigTIFF
// stream that the reader of tovira/tiff/tiff.h accepts. The writer places image chunks, SubIFDs,
// child directories and out-of-line values before the directory that points to them, aligns each
// to an even offset, writes the pointer and chunk tags itself, and refuses what classic TIFF
// cannot hold.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tovira/tiff/tiff.h"

namespace tovira_tiff::writer {

// g++ 12 at -O1 with the sanitizers takes the inactive alternative of a moved variant for a
// field that may be used uninitialised; the pragma keeps that false report out of every build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct ImageData {
  struct Strips {
    std::uint32_t rows_per_strip;
    std::vector<std::vector<std::uint8_t>> chunks;  // one per strip, in file order
  };
  struct Tiles {
    std::uint32_t tile_width;
    std::uint32_t tile_length;
    std::vector<std::vector<std::uint8_t>> chunks;  // one per tile
  };
  std::variant<Strips, Tiles> data;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// One directory to be written.
struct IfdBuilder {
  std::vector<IfdBuilder> sub_ifds;          // written as SubIFDs (330)
  std::optional<ImageData> image_data;       // already encoded pixel data
  std::map<std::uint16_t, TiffValue> entries;
  // Each child is written as a directory and its tag gets the child's offset (34665 Exif,
  // 34853 GPS, 40965 Interoperability, or any other tag).
  std::map<std::uint16_t, IfdBuilder> children;

  // Replaces any value the tag had; returns *this for chaining.
  IfdBuilder& set(std::uint16_t tag, TiffValue value);
};

struct WriteOptions {
  bool big_endian = false;  // "MM" when set
  bool bigtiff = false;
};

struct WrittenIfd {
  std::uint64_t offset = 0;      // where the directory begins
  std::uint64_t next_field = 0;  // position of its next-directory field
};

// The whole stream for the chain ifds (IFD0 first). Errors: Invalid "no IFDs to write";
// Limit "IFD nesting depth", "classic TIFF larger than 4 GiB", "more than 65535 entries",
// "value count".
std::expected<std::vector<std::uint8_t>, TiffError> write_tiff(const WriteOptions& options,
                                                               std::span<const IfdBuilder> ifds);

// Appends one directory and everything it points to; depth 0 for chain directories.
std::expected<WrittenIfd, TiffError> write_ifd(std::vector<std::uint8_t>& out,
                                               const WriteOptions& options,
                                               const IfdBuilder& ifd, std::uint32_t depth);

// A LONG8 list for BigTIFF, else a LONG list whose numbers must fit 32 bits.
std::expected<TiffValue, TiffError> offset_value(bool bigtiff,
                                                 std::span<const std::uint64_t> numbers);

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v, bool big_endian);
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v, bool big_endian);
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v, bool big_endian);

}  // namespace tovira_tiff::writer
