// The own JPEG decoder: DCT-based frames of 8 or 12 bits, sequential or progressive, with Huffman
// or arithmetic entropy coding, decoded from a byte slice held in memory into interleaved 8-bit or
// 16-bit samples. It takes the frames the platform decoder does not (arithmetic coding, 12-bit
// samples), bounds all memory and work by the caller's limits before allocating, and returns what
// a damaged or truncated stream still yields with an `incomplete` flag instead of failing. The
// stream walk, frame and scan headers and the scan driver live in jpeg.cpp; the entropy decoders
// in huffman.cpp and arith.cpp (declared in entropy.h); reconstruction in reconstruct.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovira_jpeg {

using Bytes = std::span<const std::uint8_t>;

struct Error {
  enum Kind : std::uint8_t { Format = 0, Unsupported = 1, Limits = 2 };
  Kind kind = Format;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error::Kind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

struct Samples {
  enum class Type : std::uint8_t { U8, U16 };
  Type type = Type::U8;
  std::vector<std::uint8_t> u8;    // 8-bit frames
  std::vector<std::uint16_t> u16;  // 12-bit frames, scaled to 0..65535
};

struct Decoded {
  Samples samples;  // interleaved, row-major, top row first
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool incomplete = false;
  std::uint8_t components = 0;
};

struct QuantTable {
  std::array<std::uint16_t, 64> values{};  // zigzag order, as stored
  bool defined = false;
};

// Zeroed memory for the decoder's large buffers (coefficients, planes), mapped straight from
// the kernel, whose fresh pages are zero already: a 24 MP frame holds a few hundred MB, and
// clearing that again would cost more than decoding it.
class ZeroedMemory {
 public:
  ZeroedMemory() = default;
  ZeroedMemory(ZeroedMemory&& o) noexcept { *this = std::move(o); }
  ZeroedMemory& operator=(ZeroedMemory&& o) noexcept;
  ~ZeroedMemory() { release(); }

  // False when the memory cannot be had.
  bool allocate(std::size_t bytes);
  void* get() const { return data_; }

 private:
  void release();
  void* data_ = nullptr;
  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
};

struct CoefficientBuffer {
  ZeroedMemory memory;
  std::size_t count = 0;

  bool allocate(std::size_t n) {
    count = n;
    return memory.allocate(n * sizeof(std::int32_t));
  }
  std::int32_t* data() const { return static_cast<std::int32_t*>(memory.get()); }
  std::int32_t& operator[](std::size_t i) const { return data()[i]; }
  std::size_t size() const { return count; }
};

struct Component {
  std::uint8_t id = 0;
  std::uint64_t h = 1, v = 1;
  std::uint64_t tq = 0;
  std::uint64_t width = 0, height = 0;      // the component's own size in samples
  std::uint64_t blocks_w = 0, blocks_h = 0; // the padded block grid
  CoefficientBuffer coefficients;           // 64 per block, zigzag order
  std::optional<QuantTable> table;          // captured at the component's first scan
  // Nonzero while the frame's only scan is decoded as the image is produced: block rows then
  // live in a ring of this many rows at the start of the coefficient buffer.
  std::uint64_t ring_rows = 0;

  std::int32_t* block(std::uint64_t bx, std::uint64_t by) {
    return coefficients.data() + (bx + row_in_buffer(by) * blocks_w) * 64;
  }
  const std::int32_t* block(std::uint64_t bx, std::uint64_t by) const {
    return coefficients.data() + (bx + row_in_buffer(by) * blocks_w) * 64;
  }
  std::uint64_t row_in_buffer(std::uint64_t by) const {
    return ring_rows == 0 ? by : by % ring_rows;
  }
};

struct Frame {
  std::vector<Component> components;
  std::uint64_t width = 0, height = 0;
  std::uint64_t hmax = 1, vmax = 1;
  std::uint64_t mcus_x = 0, mcus_y = 0;
  bool arithmetic = false;
  bool progressive = false;
  std::uint8_t precision = 8;
};

struct ScanComponent {
  std::size_t index = 0;  // into the frame's components
  std::uint8_t dc_table = 0;
  std::uint8_t ac_table = 0;
};

struct ScanHeader {
  std::vector<ScanComponent> components;
  std::uint64_t ss = 0, se = 63;
  std::uint8_t ah = 0, al = 0;
};

struct FrameLimits {
  std::uint64_t max_pixels = 0;
  std::uint64_t max_alloc = 0;
};

// The entry: one frame decoded from a whole JPEG stream. `adobe_transform_known` says that the
// caller found an Adobe APP14 segment with a transform byte; this decoder reads no APPn segments.
Result<Decoded> decode_jpeg_stream(Bytes data, std::uint64_t max_pixels, std::uint64_t max_alloc,
                                   bool adobe_transform_known, std::uint8_t adobe_transform);

// ---- the decoder's building blocks, exposed for its tests

Result<Frame> parse_frame_header(std::uint8_t marker, Bytes payload, const FrameLimits& limits);
Status parse_dqt(Bytes payload, std::array<QuantTable, 4>& tables);
Result<ScanHeader> parse_scan_header(Bytes payload, std::span<const std::uint8_t> component_ids,
                                     bool progressive);
// One past the entropy-coded data that starts at `from`.
std::size_t scan_data_end(Bytes data, std::size_t from);

// Natural (row-major) position of zigzag coefficient k.
extern const std::array<std::uint8_t, 64> kZigzag;

// One entry of a component's column or row map: the two plane samples and the weight of the
// second.
struct MapEntry {
  std::uint64_t i0 = 0, i1 = 0;
  float f = 0;
};
std::vector<MapEntry> sample_map(std::uint64_t out_size, std::uint64_t factor,
                                 std::uint64_t max_factor, std::uint64_t component_size);

// Final rounding of a reconstructed value already clamped to the sample range.
std::uint8_t output_u8(float value);
std::uint16_t output_u16(float value);

// Decodes the blocks of a frame's only scan while reconstruction asks for them, so that a
// sequential frame never holds all its coefficients at once.
class BlockRowSource {
 public:
  virtual ~BlockRowSource() = default;
  // Makes block row `by` of frame component `component` hold its final coefficients. Rows are
  // asked for in nearly increasing order (never further back than the components' rings hold).
  virtual void need(std::size_t component, std::uint64_t by) = 0;
  // Decodes whatever reconstruction did not ask for; true when the scan failed somewhere.
  virtual bool finish() = 0;
};

// Turns the coefficients of every component into interleaved samples. `tables` are the
// quantisation tables as defined at the end of the stream, used only by components that were in
// no scan. With a `source`, block rows are fetched from it before they are transformed.
Result<Samples> reconstruct(const Frame& frame, const std::array<QuantTable, 4>& tables,
                            bool adobe_transform_known, std::uint8_t adobe_transform,
                            BlockRowSource* source = nullptr);

}  // namespace tovira_jpeg
