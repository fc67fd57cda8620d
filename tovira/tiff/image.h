// tovira/tiff/image.h -- where the pixel data of one TIFF directory lies: image size, sample
// description and the list of strips or tiles with offsets and byte counts. Built from an Ifd of
// tovira/tiff/tiff.h with fixed defaults; never reads pixel bytes (the caller passes only the
// data length) and never checks a chunk against the data: decoders compare chunk counts and ends
// with what they hold before reading.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "tovira/tiff/tiff.h"

namespace tovira_tiff::image {

struct Organisation {
  struct Strips {
    std::uint32_t rows_per_strip;  // 1 .. height
    friend bool operator==(const Strips&, const Strips&) = default;
  };
  struct Tiles {
    std::uint32_t tile_width;
    std::uint32_t tile_length;
    friend bool operator==(const Tiles&, const Tiles&) = default;
  };
  std::variant<Strips, Tiles> data;

  bool is_tiles() const { return std::holds_alternative<Tiles>(data); }
  friend bool operator==(const Organisation&, const Organisation&) = default;
};

// One strip or tile.
struct ImageChunk {
  std::uint64_t index = 0;       // position in ImageLayout::offsets
  std::uint64_t offset = 0;      // as stored, unchecked
  std::uint64_t byte_count = 0;  // stored, or inferred from the next larger offset
  std::uint32_t x = 0;           // top-left corner within its plane
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t plane = 0;       // nonzero only for planar configuration 2
  friend bool operator==(const ImageChunk&, const ImageChunk&) = default;
};

struct ImageLayout {
  std::vector<std::uint16_t> bits_per_sample;  // as stored (not expanded per sample), never empty
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> byte_counts;      // may be empty or shorter than offsets
  Organisation organisation;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t subfile_type = 0;
  std::uint16_t samples_per_pixel = 1;
  std::uint16_t compression = 1;
  std::uint16_t photometric = 1;
  std::uint16_t planar_config = 1;
  std::uint16_t predictor = 1;
  std::uint16_t sample_format = 1;

  // Reads only the directory's own entries. Errors: MissingTag 256/257/273/323/324/325,
  // Invalid "zero image dimension" / "zero tile size".
  static std::expected<ImageLayout, TiffError> from_ifd(const Ifd& ifd);

  // At most min(offsets, expected_chunk_count, data_len) chunks, plane by plane, then row by row.
  std::vector<ImageChunk> chunks(std::uint64_t data_len) const;
  // The first chunk when the image is stored as one chunk, else none.
  std::optional<ImageChunk> single_chunk(std::uint64_t data_len) const;

  std::uint32_t chunk_width() const;
  std::uint32_t chunk_height() const;
  std::uint32_t chunks_across() const;
  std::uint32_t chunks_down() const;
  std::uint64_t chunks_per_plane() const;
  std::uint64_t planes() const;
  std::uint64_t expected_chunk_count() const;  // saturating
};

}  // namespace tovira_tiff::image
