// GIF files read in two layers. The block walker reads the file's structure straight from its
// bytes (logical screen, loop count, one entry per image with the graphic-control values that
// apply to it) and measures the first image without decoding it, so callers can refuse canvases
// and first frames that no file of that length could fill. The frame reader then lets giflib
// decode record by record, through a reader that hides the graphic-control extensions a
// plain-text block consumed, and composites every frame onto the logical screen as RGBA under
// the caller's byte limits.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tovira_gif {

using Bytes = std::span<const std::uint8_t>;

struct FrameEntry {
  std::uint64_t descriptor_offset = 0;  // the 0x2C byte
  std::uint16_t left = 0, top = 0, width = 0, height = 0;
  std::uint16_t delay = 0;  // hundredths of a second
  std::uint8_t disposal = 0;
  bool transparent = false;
  std::uint8_t transparent_index = 0;
  bool local_colour_table = false;
};

struct Scan {
  std::vector<FrameEntry> frames;
  bool loop_count_present = false;
  std::uint16_t loop_count = 0;
  std::uint16_t screen_width = 0, screen_height = 0;
  bool global_colour_table = false;
  bool trailer_seen = false;
};

// Absent for a signature other than GIF87a/GIF89a or fewer than 13 bytes; a damaged block
// structure ends the walk and what was found so far is returned.
std::optional<Scan> frame_offsets(Bytes bytes, std::uint64_t frame_limit);
// Compressed data bytes of the first image.
std::optional<std::uint64_t> first_frame_data_len(Bytes bytes);
// Pixels the first image's code stream yields (at most its width x height).
std::optional<std::uint64_t> first_frame_info(Bytes bytes);

struct Limits {
  std::optional<std::uint64_t> decode_allocation;  // absent: twice canvas_bytes
  std::uint64_t frame_limit = 1;
  std::uint64_t retained_bytes = 0;
  std::uint64_t canvas_bytes = 0;
  bool merge_identical = false;
};

struct Frame {
  std::vector<std::uint8_t> pixels;  // RGBA, canvas width x height x 4
  std::uint32_t delay_ms = 0;
};

namespace note {
struct None { friend bool operator==(None, None) = default; };
struct FrameLimit { friend bool operator==(FrameLimit, FrameLimit) = default; };
struct RetainedLimit { friend bool operator==(RetainedLimit, RetainedLimit) = default; };
struct Message {
  std::string text;
  friend bool operator==(const Message&, const Message&) = default;
};
}  // namespace note
using Note = std::variant<note::None, note::FrameLimit, note::RetainedLimit, note::Message>;

struct Frames {
  std::vector<Frame> frames;
  Note note;
  std::uint32_t canvas_width = 0, canvas_height = 0;
};

enum class ErrorKind : std::uint8_t { Decode, Limit };
struct Error {
  ErrorKind kind = ErrorKind::Decode;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

std::expected<Frames, Error> read_gif_frames(Bytes bytes, const Limits& limits);

// The ICC profile of an ICCRGBG1012 application extension met before the first image.
std::optional<std::vector<std::uint8_t>> read_first_frame(Bytes bytes);

// Serves the file to the decoder; the four bytes at each masked offset read as 0.
struct MaskedReader {
  Bytes bytes;
  std::uint64_t position = 0;
  std::vector<std::uint64_t> masked;  // ascending

  // Copies up to out.size() bytes and returns how many.
  std::size_t read(std::span<std::uint8_t> out);
};

}  // namespace tovira_gif
