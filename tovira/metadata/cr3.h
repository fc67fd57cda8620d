// The Canon CR3 box walk: one pass over the ISO base media box tree of a CR3 file that records,
// as byte ranges into the caller's bytes, the Canon metadata blocks (CMT1..CMT4, each a TIFF
// stream), the thumbnail, the XMP packet and one description per track (codec box, sensor box,
// first sample). Also the small parsers of the codec header, the sensor box and the TIFF blocks of
// timed metadata, and the bounded box lister that the JPEG XL path shares.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tovira_metadata::container {

// (file offset, length)
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct BoxRecord {
  std::uint64_t payload_start = 0;  // after the header (and the uuid of a uuid box)
  std::uint64_t end = 0;            // exclusive
  std::array<std::uint8_t, 4> type{};
  bool is_uuid = false;
  std::array<std::uint8_t, 16> uuid{};
};

enum class Cr3TrackKind : std::uint8_t { RawPlain = 0, RawCmp1 = 1, RawJpeg = 2, Other = 4 };

struct Cr3Track {
  bool sample_valid = false;
  std::uint64_t sample_offset = 0;
  std::uint64_t sample_size = 0;
  Cr3TrackKind kind = Cr3TrackKind::Other;
  std::array<std::uint8_t, 4> entry_type{};
  ByteRange cmp1_range;
  std::optional<ByteRange> iad1_range;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

struct Cr3Boxes {
  std::vector<Cr3Track> tracks;
  std::array<std::optional<ByteRange>, 4> cmt;  // CMT1..CMT4
  std::optional<ByteRange> thumbnail;
  std::optional<ByteRange> xmp_packet;
};

struct Cr3Cmp1 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t tile_width = 0;
  std::uint32_t tile_height = 0;
  std::uint32_t header_value = 0;
  std::uint16_t codec_version = 0;
  std::uint8_t bit_depth = 0;
  std::uint8_t plane_count = 0;
  std::uint8_t cfa_layout = 0;
  std::uint8_t coding_mode = 0;
  std::uint8_t coding_levels = 0;
  std::uint8_t layout_flags = 0;
  std::optional<std::uint8_t> ext_bits;
  bool extended_header = false;  // byte 32 bit 7: an extended header follows
};

struct Cr3SensorBox {
  std::optional<std::array<std::uint16_t, 4>> area_d;
  std::optional<std::array<std::uint16_t, 4>> area_c;
  std::uint16_t sensor_width = 0;
  std::uint16_t sensor_height = 0;
  std::array<std::uint16_t, 4> area_a{};
  std::array<std::uint16_t, 4> area_b{};
};

struct Cr3TimedRecord {
  ByteRange data_range;           // a TIFF block
  std::uint32_t tag = 0;          // 37500 maker note, 34665 Exif directory
  std::uint16_t record_type = 0;  // 7..9
};

// Lists the boxes from start to end (cut to the file); every box listed takes one unit of the
// shared budget, so all listings of one walk together stay bounded.
std::vector<BoxRecord> list_boxes(std::span<const std::uint8_t> file, std::uint64_t start,
                                  std::uint64_t end, std::uint32_t& budget);

// None unless bytes 4..12 read "ftypcrx ".
std::optional<Cr3Boxes> read_cr3(std::span<const std::uint8_t> file);

std::optional<Cr3Cmp1> parse_cmp1(std::span<const std::uint8_t> payload);
std::optional<Cr3SensorBox> parse_sensor_box(std::span<const std::uint8_t> payload);
std::optional<Cr3Cmp1> cr3_cmp1(const Cr3Track& track, std::span<const std::uint8_t> file);
std::optional<Cr3SensorBox> cr3_sensor_box(const Cr3Track& track,
                                           std::span<const std::uint8_t> file);
std::vector<Cr3TimedRecord> cr3_ctmd(const Cr3Boxes& boxes, std::span<const std::uint8_t> file);

}  // namespace tovira_metadata::container
