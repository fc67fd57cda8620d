/*
 * Walks a JPEG stream marker by marker and turns its single frame into samples. Table segments,
 * restart interval, frame and damage flags collect in one Walk, and each scan uses the tables as
 * they stand when it is met, so segments must be handled in file order. A scan drives an entropy
 * decoder over the frame's coefficient blocks, either at once or through a StreamedScan that
 * decodes block rows while reconstruct() asks for them. In the streamed case finish() has to
 * follow reconstruct(), since a failure in later rows is known only then. A failure before any
 * unit is decoded is an error; after that it only marks the result incomplete.
 */
#include "tovira/jpeg/jpeg.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <sys/mman.h>
#include <new>

#include <fmt/format.h>

#include "tovira/jpeg/entropy.h"
#include "base/saturate.h"

namespace tovira_jpeg {
namespace {

constexpr std::uint64_t kSat = ~std::uint64_t{0};

using base::sat_mul;
using base::sat_add;
// Rounds up without forming a + b - 1, which could wrap: 17 / 8 gives 2 + 1 = 3. b must not be
// zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }
// Big-endian, with no bounds check: the caller has to make sure that at + 1 lies inside b.
std::uint32_t be16(Bytes b, std::size_t at) { return (std::uint32_t(b[at]) << 8) | b[at + 1]; }

std::unexpected<Error> too_short() { return fail(Error::Format, "segment too short"); }

// The blocks one scan covers (one-component scans cover the component's own size, not the
// padded grid) and the units the driver counts.
struct ScanSize {
  std::uint64_t units = 0;
  std::uint64_t blocks = 0;
};

// For a 20x20 frame whose first component has h = v = 2 and is the largest, a scan of that
// component alone covers 3x3 = 9 blocks. Its padded grid is 4x4, because the frame is 2x2 MCUs of
// 16 samples; with two 1x1 components beside it, an interleaved scan covers 6 x 4 = 24 blocks.
ScanSize scan_units(const Frame& f, const ScanHeader& s) {
  if (s.components.size() == 1) {
    const Component& c = f.components[s.components[0].index];
    const std::uint64_t n = ceil_div(c.width, 8) * ceil_div(c.height, 8);
    return {n, n};
  }
  const std::uint64_t mcus = f.mcus_x * f.mcus_y;
  std::uint64_t per_mcu = 0;
  for (const ScanComponent& sc : s.components)
    per_mcu += f.components[sc.index].h * f.components[sc.index].v;
  return {mcus, sat_mul(per_mcu, mcus)};
}

// A scan's units in rows: rows of MCUs, or rows of blocks in a one-component scan. Rows are
// decoded in order; restarts count units across rows.
struct ScanRows {
  std::uint64_t count = 0;     // rows
  std::uint64_t per_row = 0;   // units in a row
};

ScanRows scan_rows(const Frame& f, const ScanHeader& s) {
  if (s.components.size() == 1) {
    const Component& c = f.components[s.components[0].index];
    return {ceil_div(c.height, 8), ceil_div(c.width, 8)};
  }
  return {f.mcus_y, f.mcus_x};
}

// Decodes one row of units and stops at the first block that fails, leaving earlier blocks in
// place. A unit is counted only once all its blocks are done, so a failure inside the very first
// unit leaves the count at zero, which decode_jpeg_stream reports as an error.
template <class Family>
Status drive_row(Frame& f, const ScanHeader& s, Family& family, std::uint16_t interval,
                 const ScanRows& rows, std::uint64_t row, std::uint64_t& units_decoded) {
  const std::uint64_t first = row * rows.per_row;
  if (s.components.size() == 1) {
    Component& c = f.components[s.components[0].index];
    for (std::uint64_t n = first; n < first + rows.per_row; ++n) {
      // n runs on across rows, so a restart may fall in mid-row: with interval 4 and 10 units per
      // row, row 1 starts at n = 10 and restarts at n = 12, its third unit. n = 0 is excluded
      // because the decoder starts out fresh.
      if (interval != 0 && n > 0 && n % interval == 0) family.restart();
      if (auto ok = family.block(0, c.block(n - first, row)); !ok) return ok;
      ++units_decoded;
    }
    return {};
  }
  for (std::uint64_t p = 0; p < rows.per_row; ++p) {
    const std::uint64_t n = first + p;
    if (interval != 0 && n > 0 && n % interval == 0) family.restart();
    for (std::size_t i = 0; i < s.components.size(); ++i) {
      Component& c = f.components[s.components[i].index];
      // An MCU holds h x v neighbouring blocks of each component, row by row. With h = v = 2, unit
      // p = 3 of row 1 fills block columns 6 and 7 of block rows 2 and 3.
      for (std::uint64_t r = 0; r < c.v; ++r)
        for (std::uint64_t col = 0; col < c.h; ++col)
          if (auto ok = family.block(i, c.block(c.h * p + col, c.v * row + r)); !ok) return ok;
    }
    ++units_decoded;
  }
  return {};
}

template <class Family>
Status drive_scan(Frame& f, const ScanHeader& s, Family& family, std::uint16_t interval,
                  std::uint64_t& units_decoded) {
  const ScanRows rows = scan_rows(f, s);
  for (std::uint64_t row = 0; row < rows.count; ++row)
    if (auto ok = drive_row(f, s, family, interval, rows, row, units_decoded); !ok) return ok;
  return {};
}

// Rows of units kept at once while a frame's only scan is decoded during reconstruction: an
// output row asks for plane rows of every component within one row of units of each other, so
// the row being decoded, the one before it and one to spare are enough.
constexpr std::uint64_t kRingUnitRows = 3;

// The frame's only scan, decoded row by row as reconstruction asks for block rows. Each row of
// units is decoded into cleared ring rows; after a failure the rest stays zero, as blocks no scan
// reached do.
template <class Family>
class StreamedScan final : public BlockRowSource {
 public:
  // Keeps references to the frame and the unit counter, so both must outlive this object, but
  // copies the scan header, which the caller drops after the scan. Setting ring_rows changes how
  // Component::block() maps rows, so it has to happen before the first block is decoded: 6 rows
  // for v = 2 in an interleaved scan, 3 for v = 1.
  StreamedScan(Frame& f, const ScanHeader& s, Family&& family, std::uint16_t interval,
               std::uint64_t& units)
      : frame_(f), scan_(s), family_(std::move(family)), interval_(interval), units_(units),
        rows_(scan_rows(f, s)) {
    for (Component& c : frame_.components)
      c.ring_rows = kRingUnitRows * (interleaved() ? c.v : 1);
  }

  // Decodes forward until the unit row holding `by` is done; in an interleaved scan with v = 2,
  // block row 5 lies in unit row 2. Rows already decoded cost nothing, but one that has dropped
  // out of the ring cannot be brought back.
  void need(std::size_t component, std::uint64_t by) override {
    const std::uint64_t row = interleaved() ? by / frame_.components[component].v : by;
    while (next_ <= row) advance();
  }

  bool finish() override {
    while (next_ < rows_.count) advance();
    return failure_.has_value();
  }

  const std::optional<Error>& failure() const { return failure_; }

 private:
  bool interleaved() const { return scan_.components.size() > 1; }

  // The clearing covers the whole padded width of every component and runs even after a failure or
  // past the last row, since the ring slots still hold an older row that would otherwise show up
  // again in the image.
  void advance() {
    for (std::size_t ci = 0; ci < frame_.components.size(); ++ci) {
      Component& c = frame_.components[ci];
      const std::uint64_t height = interleaved() ? c.v : 1;
      for (std::uint64_t r = 0; r < height; ++r)
        std::fill_n(c.block(0, next_ * height + r), c.blocks_w * 64, 0);
    }
    if (!failure_ && next_ < rows_.count) {
      auto ok = drive_row(frame_, scan_, family_, interval_, rows_, next_, units_);
      // The first error is kept and stops further decoding, but next_ still moves on, so need()
      // and finish() end normally.
      if (!ok) failure_ = std::move(ok.error());
    }
    ++next_;
  }

  Frame& frame_;
  ScanHeader scan_;
  Family family_;
  std::uint16_t interval_;
  std::uint64_t& units_;
  ScanRows rows_;
  std::uint64_t next_ = 0;
  std::optional<Error> failure_;
};

// What the marker walk has gathered so far. `units` adds up over all scans, so a failure in a
// later scan still leaves something to return, and `blocks_scheduled` is the running total checked
// against the work limit.
struct Walk {
  std::array<QuantTable, 4> quant{};
  HuffmanSlots dc, ac;
  ArithConditioning conditioning;
  std::uint16_t restart_interval = 0;
  std::optional<Frame> frame;
  std::uint64_t scans = 0;
  std::uint64_t units = 0;
  std::uint64_t blocks_scheduled = 0;
  bool incomplete = false;
};

// With `streamed` set the scan is the frame's last and covers all its components: only its first
// row of units is decoded here, and `source` decodes the rest as reconstruction asks.
Status decode_scan(Walk& w, const ScanHeader& s, Bytes entropy, bool marker_follows,
                   bool streamed, std::unique_ptr<BlockRowSource>& source) {
  Frame& f = *w.frame;
  for (const ScanComponent& sc : s.components) {
    Component& c = f.components[sc.index];
    // A component keeps the table of its first scan: a DQT segment that redefines the same slot
    // later must not change coefficients already quantised with the old one.
    if (c.table) continue;
    if (!w.quant[c.tq].defined)
      return fail(Error::Format, "scan uses an undefined quantization table");
    c.table = w.quant[c.tq];
  }
  // The two entropy decoders are unrelated types, so this generic lambda builds the drivers once
  // for each and the block loop needs no virtual call.
  const auto run = [&](auto family) -> Status {
    if (!streamed) return drive_scan(f, s, family, w.restart_interval, w.units);
    auto scan = std::make_unique<StreamedScan<decltype(family)>>(f, s, std::move(family),
                                                                 w.restart_interval, w.units);
    // Decoding the first row now lets a scan that is broken from the start fail here, before
    // reconstruction begins.
    scan->need(0, 0);
    const std::optional<Error> failure = scan->failure();
    // Handed over even after a failure, because the components are already in ring mode and
    // reconstruction must get its rows, decoded or zero, through the source. The error is copied
    // out first, as `scan` is empty after the move.
    source = std::move(scan);
    if (failure) return std::unexpected(*failure);
    return {};
  };
  if (f.arithmetic)
    return run(ArithScan(entropy, marker_follows, s, f.progressive, w.conditioning));
  auto tables = select_huffman_tables(s, f.progressive, w.dc, w.ac);
  if (!tables) return std::unexpected(tables.error());
  return run(HuffmanScan(entropy, *tables, s, f.progressive));
}

}  // namespace

ZeroedMemory& ZeroedMemory::operator=(ZeroedMemory&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    mapping_ = std::exchange(o.mapping_, nullptr);
    mapped_ = std::exchange(o.mapped_, 0);
  }
  return *this;
}

// Tells the two kinds of memory apart by mapping_, which keeps the address mmap returned; data_
// may point further in and cannot be passed to munmap. Clearing the fields makes a second call
// harmless.
void ZeroedMemory::release() {
  if (mapping_ != nullptr)
    munmap(mapping_, mapped_);
  else
    std::free(data_);
  data_ = mapping_ = nullptr;
  mapped_ = 0;
}

bool ZeroedMemory::allocate(std::size_t bytes) {
  release();
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (bytes < 2 * kHuge) {
    // A zero-byte request still asks for one byte, so a null result can only mean failure.
    data_ = std::calloc(bytes == 0 ? 1 : bytes, 1);
    return data_ != nullptr;
  }
  // Over-map by 2 MiB so the block can start on a 2 MiB boundary, where the system may back it
  // with huge pages on its own.
  if (bytes > SIZE_MAX - kHuge) return false;
  const std::size_t length = bytes + kHuge;
  void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return false;
  mapping_ = m;
  mapped_ = length;
  // Rounds up to the next 2 MiB boundary: a mapping at 0x10001000 gives 0x10200000, and one
  // already on a boundary stays put. The shift is below 2 MiB, so `bytes` still fit in the
  // mapping.
  const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(m) + kHuge - 1) & ~(kHuge - 1);
  data_ = reinterpret_cast<void*>(at);
  return true;
}

// Checks everything that can refuse the frame on size before it allocates any coefficients. The
// payload is precision, height, width and component count in six bytes, then three bytes per
// component; lengths are tested only as far as the next field needs.
Result<Frame> parse_frame_header(std::uint8_t marker, Bytes b, const FrameLimits& limits) {
  Frame f;
  switch (marker) {
    case 0xC0:
    case 0xC1:
      break;
    case 0xC2:
      f.progressive = true;
      break;
    case 0xC9:
      f.arithmetic = true;
      break;
    case 0xCA:
      f.arithmetic = f.progressive = true;
      break;
    case 0xC3:
    case 0xCB:
      return fail(Error::Unsupported, "lossless JPEG is not supported");
    default:
      return fail(Error::Unsupported, "hierarchical JPEG is not supported");
  }
  if (b.empty()) return too_short();
  const std::uint8_t precision = b[0];
  if (precision != 8 && precision != 12)
    return fail(Error::Unsupported, fmt::format("{}-bit DCT JPEG is not supported", precision));
  f.precision = precision;
  if (b.size() < 5) return too_short();
  f.height = be16(b, 1);
  if (f.height == 0)
    return fail(Error::Unsupported, "JPEG with the height in a DNL marker is not supported");
  if (b.size() == 5) return too_short();
  f.width = be16(b, 3);
  const std::uint8_t nf = b[5];
  if (nf != 1 && nf != 3 && nf != 4)
    return fail(Error::Unsupported, fmt::format("JPEG with {} components is not supported", nf));
  for (std::size_t i = 0; i < nf; ++i) {
    if (8 + 3 * i >= b.size()) return too_short();
    Component c;
    c.id = b[6 + 3 * i];
    c.h = b[7 + 3 * i] >> 4;
    c.v = b[7 + 3 * i] & 15;
    c.tq = b[8 + 3 * i];
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.tq > 3)
      return fail(Error::Format, "bad component sampling factors or table");
    f.components.push_back(std::move(c));
  }
  // The largest factors must be known over all components before the MCU grid can be sized.
  for (const Component& c : f.components) {
    f.hmax = std::max(f.hmax, c.h);
    f.vmax = std::max(f.vmax, c.v);
  }
  f.mcus_x = ceil_div(f.width, 8 * f.hmax);
  f.mcus_y = ceil_div(f.height, 8 * f.vmax);
  if (f.width == 0)
    return fail(Error::Format, fmt::format("zero-sized image {}x{}", f.width, f.height));
  const std::uint64_t pixels = f.width * f.height;
  if (pixels > limits.max_pixels)
    return fail(Error::Limits, fmt::format("{} pixels exceed max {}", pixels, limits.max_pixels));
  const std::uint64_t output = sat_mul(sat_mul(pixels, nf), precision == 12 ? 2 : 1);
  if (output > limits.max_alloc)
    return fail(Error::Limits,
                fmt::format("{} bytes exceed max_alloc {}", output, limits.max_alloc));
  // These sums saturate, so a huge frame ends above the ceiling instead of wrapping below it. As
  // 512 bytes are counted per padded block and the total stays under 2^63, the coefficient byte
  // count further down cannot wrap either.
  std::uint64_t total = output;
  for (const Component& c : f.components)
    total = sat_add(total, sat_mul(sat_mul(sat_mul(512, c.h * c.v), f.mcus_x), f.mcus_y));
  total = sat_add(total, sat_mul(24, f.width + f.height));
  const std::uint64_t ceiling = std::min<std::uint64_t>(limits.max_alloc, (std::uint64_t{1} << 63) - 1);
  if (total > ceiling)
    return fail(Error::Limits,
                fmt::format("{} bytes of decoder buffers and output exceed the limit of {}", total,
                            ceiling));
  for (Component& c : f.components) {
    // The component's own size rounds up, so width 5 at h = 1 and hmax = 2 gives 3 samples, while
    // the block grid is padded to whole MCUs for interleaved scans to write into.
    c.width = ceil_div(f.width * c.h, f.hmax);
    c.height = ceil_div(f.height * c.v, f.vmax);
    c.blocks_w = c.h * f.mcus_x;
    c.blocks_h = c.v * f.mcus_y;
    const std::uint64_t blocks = sat_mul(c.blocks_w, c.blocks_h);
    if (blocks == kSat || blocks > kSat / 64) return fail(Error::Limits, "too many blocks");
    if (!c.coefficients.allocate(std::size_t(blocks * 64)))
      return fail(Error::Limits,
                  fmt::format("cannot allocate {} bytes of coefficients", blocks * 64 * 4));
  }
  return f;
}

// One segment may hold several tables back to back. The first byte packs precision and slot: 0x10
// means 16-bit values for slot 0, so 128 bytes follow and p moves on by 129.
Status parse_dqt(Bytes b, std::array<QuantTable, 4>& tables) {
  std::size_t p = 0;
  while (p < b.size()) {
    const std::uint8_t pq = b[p] >> 4, id = b[p] & 15;
    const std::size_t size = pq == 0 ? 64 : 128;
    if (b.size() - p - 1 < size) return too_short();
    if (id > 3) return fail(Error::Format, "bad quantization table id");
    QuantTable t;
    for (std::size_t k = 0; k < 64; ++k)
      t.values[k] = pq == 0 ? b[p + 1 + k] : std::uint16_t(be16(b, p + 1 + 2 * k));
    t.defined = true;
    tables[id] = t;
    p += 1 + size;
  }
  return {};
}

Result<ScanHeader> parse_scan_header(Bytes b, std::span<const std::uint8_t> ids, bool progressive) {
  if (b.empty()) return too_short();
  const std::size_t ns = b[0];
  if (ns < 1 || ns > 4) return fail(Error::Format, "bad number of scan components");
  ScanHeader s;
  for (std::size_t k = 0; k < ns; ++k) {
    if (2 + 2 * k >= b.size()) return too_short();
    const std::uint8_t selector = b[1 + 2 * k], tables = b[2 + 2 * k];
    const auto at = std::find(ids.begin(), ids.end(), selector);
    if (at == ids.end()) return fail(Error::Format, "scan names an unknown component");
    if (tables > 0x3F || (tables & 15) > 3) return fail(Error::Format, "bad entropy table id");
    // Stores the position within the frame, not the id, so later code can index the components
    // directly. A table byte of 0x12 selects DC table 1 and AC table 2.
    s.components.push_back(
        {std::size_t(at - ids.begin()), std::uint8_t(tables >> 4), std::uint8_t(tables & 15)});
  }
  if (3 + 2 * ns >= b.size()) return too_short();
  if (!progressive) return s;  // sequential scans always cover 0..63 in one pass
  s.ss = b[1 + 2 * ns];
  s.se = b[2 + 2 * ns];
  s.ah = b[3 + 2 * ns] >> 4;
  s.al = b[3 + 2 * ns] & 15;
  // A progressive scan carries either coefficient 0 alone, possibly for several components, or a
  // band from 1 to 63 of a single component.
  if (s.se < s.ss || s.se > 63 || (s.ss == 0 && s.se != 0) || (s.ss != 0 && ns > 1) || s.al > 13)
    return fail(Error::Format, "bad progressive scan parameters");
  return s;
}

// Returns the offset of the 0xFF that starts the next real marker, or the size of the data if
// there is none. Stuffed FF 00 pairs and the restart markers D0 to D7 belong to the scan. In FF FF
// D9 the first FF is fill, so the result points at the second.
std::size_t scan_data_end(Bytes d, std::size_t from) {
  const std::size_t n = d.size();
  std::size_t q = from;
  while (q < n) {
    if (d[q] != 0xFF) {
      ++q;
      continue;
    }
    if (q + 1 >= n) return n;
    const std::uint8_t m = d[q + 1];
    if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {
      q += 2;
    } else if (m == 0xFF) {
      q += 1;
    } else {
      return q;
    }
  }
  return n;
}

Result<Decoded> decode_jpeg_stream(Bytes b, std::uint64_t max_pixels, std::uint64_t max_alloc,
                                   bool adobe_transform_known, std::uint8_t adobe_transform) {
  const std::size_t n = b.size();
  if (n < 2 || b[0] != 0xFF || b[1] != 0xD8) return fail(Error::Format, "not a JPEG stream");
  Walk w;
  std::unique_ptr<BlockRowSource> source;
  std::size_t p = 2;
  while (p < n) {
    if (b[p] != 0xFF) {
      ++p;
      continue;
    }
    if (p + 1 >= n) break;
    const std::uint8_t m = b[p + 1];
    // These markers carry no length field, so reading one would take unrelated bytes for a segment
    // size.
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      p += 2;
      continue;
    }
    if (m == 0xFF) {
      ++p;
      continue;
    }
    if (m == 0xD9 || p + 4 > n) break;
    // The length counts its own two bytes but not the marker: a length of 67 leaves 65 bytes of
    // payload.
    const std::size_t length = be16(b, p + 2);
    if (length < 2) return fail(Error::Format, "bad marker segment length");
    const std::size_t end = p + 2 + length;
    if (end > n) {
      if (w.frame && w.scans > 0) {
        w.incomplete = true;
        break;
      }
      return fail(Error::Format, "marker segment runs past the end of the file");
    }
    const Bytes payload = b.subspan(p + 4, length - 2);
    p = end;
    if (m == 0xC4) {
      if (auto ok = parse_dht(payload, w.dc, w.ac); !ok) return std::unexpected(ok.error());
    } else if (m == 0xCC) {
      if (auto ok = parse_dac(payload, w.conditioning); !ok) return std::unexpected(ok.error());
    } else if (m == 0xDB) {
      if (auto ok = parse_dqt(payload, w.quant); !ok) return std::unexpected(ok.error());
    } else if (m == 0xDD) {
      if (payload.size() < 2) return too_short();
      w.restart_interval = std::uint16_t(be16(payload, 0));
    } else if (m >= 0xC0 && m <= 0xCF) {
      if (w.frame)
        return fail(Error::Unsupported, "JPEG with more than one frame is not supported");
      auto f = parse_frame_header(m, payload, {max_pixels, max_alloc});
      if (!f) return std::unexpected(f.error());
      w.frame = std::move(*f);
    } else if (m == 0xDA) {
      if (!w.frame) return fail(Error::Format, "scan before the frame header");
      Frame& f = *w.frame;
      std::vector<std::uint8_t> ids;
      for (const Component& c : f.components) ids.push_back(c.id);
      auto header = parse_scan_header(payload, ids, f.progressive);
      if (!header) return std::unexpected(header.error());
      // Endless refinement scans would cost unbounded work: past 64 decodes per block the
      // rest of the file is not read.
      std::uint64_t frame_blocks = 0;
      for (const Component& c : f.components)
        frame_blocks = sat_add(frame_blocks, c.blocks_w * c.blocks_h);
      // Charged before decoding, so the scan that crosses the limit is never run. For a lone
      // component of 100 blocks, 64 full scans reach 6400 and pass; the 65th makes 6500 and ends
      // the walk.
      w.blocks_scheduled = sat_add(w.blocks_scheduled, scan_units(f, *header).blocks);
      if (w.blocks_scheduled > sat_mul(64, frame_blocks)) {
        w.incomplete = true;
        break;
      }
      const std::size_t data_end = scan_data_end(b, p);
      const Bytes entropy = b.subspan(p, data_end - p);
      // A sequential frame whose first scan holds every component and ends the file is decoded
      // while the image is produced, without holding all its coefficients.
      const bool ends_file = data_end + 1 >= n || b[data_end + 1] == 0xD9;
      const bool streamed = !f.progressive && w.scans == 0 && ends_file &&
                            header->components.size() == f.components.size();
      if (auto ok = decode_scan(w, *header, entropy, data_end < n, streamed, source); !ok) {
        if (w.units == 0) return std::unexpected(ok.error());
        w.incomplete = true;
      }
      ++w.scans;
      p = data_end;
    }
  }
  if (!w.frame) return fail(Error::Format, "no frame header");
  if (w.scans == 0) return fail(Error::Format, "the file ends before any image data");
  auto samples =
      reconstruct(*w.frame, w.quant, adobe_transform_known, adobe_transform, source.get());
  if (!samples) return std::unexpected(samples.error());
  // Rows that reconstruction never asked for are decoded here, so damage in them is reported too.
  if (source != nullptr && source->finish()) w.incomplete = true;
  Decoded d;
  d.samples = std::move(*samples);
  d.width = std::uint32_t(w.frame->width);
  d.height = std::uint32_t(w.frame->height);
  d.components = std::uint8_t(w.frame->components.size());
  d.incomplete = w.incomplete;
  return d;
}

}  // namespace tovira_jpeg
