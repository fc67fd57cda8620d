/*
 * Decodes an OpenEXR file held in memory to one half or float image. decode_openexr first has
 * read_exr_meta check the attributes, read the headers through the C core library and hold their
 * sizes against the limits; pixels are read after that. Deep files then go to the deep reader,
 * while for others the best part is chosen by its channel names, read through the C++ library,
 * interleaved and set into its display window. check_exr_preview has to run before either library
 * parses the bytes, as it refuses attribute sizes that would mislead the pixel reader.
 */
#include "tovira/image-codecs/codecs/exr.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfThreading.h>
#include <openexr.h>

#include "tovira/image-codecs/codecs/exr_common.h"
#include "tovira/image-codecs/codecs/exr_deep.h"

namespace tovira_image_codecs::exr {
namespace {

// There is no bounds test: callers make sure that the four bytes from `at` exist.
std::uint32_t le32(Bytes b, std::size_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) |
         (std::uint32_t(b[at + 2]) << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// Asks for 8 bytes, not just the 4 of the magic, so that the version word behind it can be read
// without another test.
bool has_magic(Bytes b) {
  return b.size() >= 8 && b[0] == 0x76 && b[1] == 0x2F && b[2] == 0x31 && b[3] == 0x01;
}

// The file as the library's input: a read past the end fails like a short file read.
class MemoryStream final : public Imf::IStream {
 public:
  // The bytes are borrowed and have to outlive the stream.
  explicit MemoryStream(Bytes bytes) : Imf::IStream("memory"), bytes_(bytes) {}
  bool read(char c[], int n) override {
    // The position is compared first because seekg accepts any value, and the subtraction would
    // wrap for one past the end. past_end stays set after the exception, so read_exr_part can tell
    // a short file from other failures whatever error the library ends with.
    if (n < 0 || pos_ > bytes_.size() || std::uint64_t(n) > bytes_.size() - pos_) {
      past_end = true;
      throw Iex::InputExc("failed to fill whole buffer");
    }
    std::memcpy(c, bytes_.data() + pos_, std::size_t(n));
    pos_ += std::uint64_t(n);
    // Tells the library whether bytes remain, not whether this read worked; a failed read is
    // reported by the exception.
    return pos_ < bytes_.size();
  }
  uint64_t tellg() override { return pos_; }
  void seekg(uint64_t pos) override { pos_ = pos; }
  void clear() override {}
  bool past_end = false;

 private:
  Bytes bytes_;
  std::uint64_t pos_ = 0;
};

// Block decompression may run on the library's pool; it is kept small so one decode cannot
// take the whole machine.
int worker_threads() {
  static std::once_flag once;
  static int threads = 0;
  std::call_once(once, [] {
    // hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 1;
    // 64 hardware threads give 4. The setting holds for the whole process, hence the once flag.
    threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    Imf::setGlobalThreadCount(threads);
  });
  return threads;
}

std::string library_text(const std::exception& e) { return e.what(); }

// Decoder errors: input/output failures keep their own text; others are invalid data.
CodecError from_library(const std::exception& e) {
  if (dynamic_cast<const Iex::InputExc*>(&e) != nullptr || dynamic_cast<const Iex::IoExc*>(&e) != nullptr)
    return CodecError::malformed(CodecFormat::OpenExr, library_text(e));
  if (dynamic_cast<const Iex::NoImplExc*>(&e) != nullptr)
    return CodecError::unsupported(CodecFormat::OpenExr, fmt::format("not supported: {}", library_text(e)));
  return CodecError::malformed(CodecFormat::OpenExr, fmt::format("invalid: {}", library_text(e)));
}

// Header reads go through the core library, which reads only the headers (chunk tables wait
// for a pixel read), from the same bytes.
struct CoreSource {
  Bytes bytes;
  // Set by a short read even if the library recovers from it, so it means something only after a
  // call has failed.
  bool past_end = false;
  // The last text passed to core_error; while it is empty, from_core uses the library's default
  // text for the code.
  std::string message;
};

// A short read hands over the bytes there are and sets past_end, and the library decides whether
// it can go on. With 10 bytes in the file, a request for 8 at offset 6 gets 4.
int64_t core_read(exr_const_context_t ctxt, void* user, void* buffer, uint64_t size, uint64_t offset,
                  exr_stream_error_func_ptr_t) {
  (void)ctxt;
  auto* src = static_cast<CoreSource*>(user);
  const std::uint64_t n = src->bytes.size();
  const std::uint64_t got = offset >= n ? 0 : std::min<std::uint64_t>(size, n - offset);
  if (got < size) src->past_end = true;
  if (got != 0) std::memcpy(buffer, src->bytes.data() + offset, std::size_t(got));
  return int64_t(got);
}

int64_t core_size(exr_const_context_t, void* user) { return int64_t(static_cast<CoreSource*>(user)->bytes.size()); }

void core_error(exr_const_context_t ctxt, exr_result_t, const char* msg) {
  void* user = nullptr;
  if (exr_get_user_data(ctxt, &user) == EXR_ERR_SUCCESS && user != nullptr && msg != nullptr)
    static_cast<CoreSource*>(user)->message = msg;
}

CodecError from_core(exr_result_t code, const CoreSource& src) {
  const std::string text = src.message.empty() ? exr_get_default_error_message(code) : src.message;
  // The flag is tested beside the code because a short read may surface as some other header
  // error; either way the file is reported as cut short.
  if (code == EXR_ERR_READ_IO || src.past_end) return CodecError::malformed(CodecFormat::OpenExr, "failed to fill whole buffer");
  if (code == EXR_ERR_FEATURE_NOT_IMPLEMENTED)
    return CodecError::malformed(CodecFormat::OpenExr, fmt::format("not supported: {}", text));
  return CodecError::malformed(CodecFormat::OpenExr, fmt::format("invalid: {}", text));
}

}  // namespace

// Parts are listed in the library's order, so an index into the result is also the part number
// read_exr_part takes. The first query that fails ends the call, and no partial list is returned.
CodecResult<std::vector<ExrHeader>> read_exr_headers(Bytes bytes) {
  CoreSource src{bytes, false, {}};
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.error_handler_fn = core_error;
  // src is declared before the context's guard, so it is still alive when exr_finish runs.
  init.user_data = &src;
  init.read_fn = core_read;
  init.size_fn = core_size;
  init.flags = EXR_CONTEXT_FLAG_SILENT_HEADER_PARSE;
  exr_context_t ctx = nullptr;
  exr_result_t rc = exr_start_read(&ctx, "memory", &init);
  // Closes the context on each way out, early failures included; the pointer is null if the start
  // created none.
  struct Finish {
    exr_context_t* c;
    ~Finish() { if (*c != nullptr) exr_finish(c); }
  } finish{&ctx};
  if (rc != EXR_ERR_SUCCESS) return fail(from_core(rc, src));
  int count = 0;
  if ((rc = exr_get_count(ctx, &count)) != EXR_ERR_SUCCESS) return fail(from_core(rc, src));
  std::vector<ExrHeader> out;
  for (int part = 0; part < count; ++part) {
    ExrHeader h;
    exr_attr_box2i_t dw{}, dp{};
    const exr_attr_chlist_t* list = nullptr;
    exr_compression_t compression = EXR_COMPRESSION_NONE;
    if ((rc = exr_get_data_window(ctx, part, &dw)) != EXR_ERR_SUCCESS ||
        (rc = exr_get_display_window(ctx, part, &dp)) != EXR_ERR_SUCCESS ||
        (rc = exr_get_channels(ctx, part, &list)) != EXR_ERR_SUCCESS ||
        (rc = exr_get_compression(ctx, part, &compression)) != EXR_ERR_SUCCESS)
      return fail(from_core(rc, src));
    h.data_x = dw.min.x;
    h.data_y = dw.min.y;
    // Window bounds are inclusive, so 0 to 1919 is 1920 wide. The sum is done in 64 bits because a
    // window from the lowest to the highest int is 4294967296 wide, and a window whose max lies
    // below its min by more than one is held at 0.
    h.data_width = std::uint64_t(std::max<std::int64_t>(0, std::int64_t(dw.max.x) - dw.min.x + 1));
    h.data_height = std::uint64_t(std::max<std::int64_t>(0, std::int64_t(dw.max.y) - dw.min.y + 1));
    h.display_x = dp.min.x;
    h.display_y = dp.min.y;
    h.display_width = std::uint64_t(std::max<std::int64_t>(0, std::int64_t(dp.max.x) - dp.min.x + 1));
    h.display_height = std::uint64_t(std::max<std::int64_t>(0, std::int64_t(dp.max.y) - dp.min.y + 1));
    for (int i = 0; list != nullptr && i < list->num_channels; ++i) {
      const exr_attr_chlist_entry_t& e = list->entries[i];
      // The pixel type's number is carried over as it is, so SampleKind has to be numbered like
      // the library's types; read_exr_part casts it back in the same way.
      h.channels.push_back({std::string(e.name.str, std::size_t(std::max(0, e.name.length))),
                            SampleKind(int(e.pixel_type)), e.x_sampling, e.y_sampling});
    }
    h.dwa = compression == EXR_COMPRESSION_DWAA || compression == EXR_COMPRESSION_DWAB;
    h.compression = std::uint8_t(compression);
    exr_storage_t storage = EXR_STORAGE_SCANLINE;
    if ((rc = exr_get_storage(ctx, part, &storage)) != EXR_ERR_SUCCESS) return fail(from_core(rc, src));
    h.deep = storage == EXR_STORAGE_DEEP_SCANLINE || storage == EXR_STORAGE_DEEP_TILED;
    h.tiled = storage == EXR_STORAGE_TILED || storage == EXR_STORAGE_DEEP_TILED;
    // The library refuses this query for scan-line parts, which therefore keep the default tile
    // fields.
    if (h.tiled) {
      exr_tile_level_mode_t level = EXR_TILE_ONE_LEVEL;
      exr_tile_round_mode_t round = EXR_TILE_ROUND_DOWN;
      if ((rc = exr_get_tile_descriptor(ctx, part, &h.tile_width, &h.tile_height, &level, &round)) != EXR_ERR_SUCCESS)
        return fail(from_core(rc, src));
      h.level_mode = std::uint8_t(level);
    }
    // Only the deep reader walks offset tables; a count the library cannot give stays unknown.
    std::int32_t chunks = 0;
    if (exr_get_chunk_count(ctx, part, &chunks) == EXR_ERR_SUCCESS && chunks >= 0) h.chunk_count = std::uint64_t(chunks);
    out.push_back(std::move(h));
  }
  return out;
}

namespace {

// Gives read_exr_part the windows and channels as the C++ library sees them. The storage, tile,
// compression number and chunk count fields keep their defaults here, so code that needs them has
// to use read_exr_headers.
ExrHeader to_header(const Imf::Header& h) {
  ExrHeader out;
  const auto& dw = h.dataWindow();
  const auto& dp = h.displayWindow();
  out.data_x = dw.min.x;
  out.data_y = dw.min.y;
  out.data_width = std::uint64_t(std::max<std::int64_t>(0, std::int64_t(dw.max.x) - dw.min.x + 1));
  out.data_height = std::uint64_t(std::max<std::int64_t>(0, std::int64_t(dw.max.y) - dw.min.y + 1));
  out.display_x = dp.min.x;
  out.display_y = dp.min.y;
  out.display_width = std::uint64_t(std::max<std::int64_t>(0, std::int64_t(dp.max.x) - dp.min.x + 1));
  out.display_height = std::uint64_t(std::max<std::int64_t>(0, std::int64_t(dp.max.y) - dp.min.y + 1));
  for (auto it = h.channels().begin(); it != h.channels().end(); ++it)
    out.channels.push_back({it.name(), SampleKind(int(it.channel().type)), it.channel().xSampling,
                            it.channel().ySampling});
  out.dwa = h.compression() == Imf::DWAA_COMPRESSION || h.compression() == Imf::DWAB_COMPRESSION;
  return out;
}

// Touching edges count as inside: data columns 10 to 19 in a display window of 0 to 19 give 10 +
// 10 <= 20. read_exr_meta budgets the canvas by this test and place_in_display_window places by
// it, so the two agree on which images may grow.
bool inside(const ExrHeader& h) {
  const std::int64_t dx = h.data_x, dy = h.data_y;
  return dx >= h.display_x && dy >= h.display_y &&
         dx + std::int64_t(h.data_width) <= h.display_x + std::int64_t(h.display_width) &&
         dy + std::int64_t(h.data_height) <= h.display_y + std::int64_t(h.display_height);
}

// Channel groups by prefix: index of the first channel giving R, G, B, A, Y.
using Group = std::array<std::optional<std::size_t>, 5>;
// The numbers are a ranking: best_group compares them and score_exr_part returns them, so a new
// kind has to be numbered by preference.
enum class Kind : std::uint8_t { None = 0, Y = 1, YA = 2, Rgb = 3, Rgba = 4 };

std::map<std::string, Group> groups_of(const std::vector<ExrChannel>& channels) {
  std::map<std::string, Group> groups;  // std::string compares bytes as unsigned
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const std::string& n = channels[i].name;
    std::string prefix;
    char letter = 0;
    const std::size_t dot = n.rfind('.');
    if (dot == std::string::npos) {
      if (n.size() != 1) continue;
      letter = n[0];
    } else {
      if (dot == 0 || dot + 2 != n.size()) continue;
      prefix = n.substr(0, dot);
      letter = n[dot + 1];
    }
    static constexpr std::string_view kLetters = "RGBAY";
    const std::size_t slot = kLetters.find(letter);
    if (slot == std::string_view::npos) continue;
    Group& g = groups[prefix];
    // A second channel for the same slot is ignored, so the first index stays.
    if (!g[slot]) g[slot] = i;
  }
  return groups;
}

// Complete RGB wins over Y. Two colours of the three do not count, so R, G and Y give Y, and alpha
// alone gives None.
Kind kind_of(const Group& g) {
  const bool rgb = g[0] && g[1] && g[2];
  if (rgb) return g[3] ? Kind::Rgba : Kind::Rgb;
  if (g[4]) return g[3] ? Kind::YA : Kind::Y;
  return Kind::None;
}

std::optional<std::pair<Kind, Group>> best_group(const std::vector<ExrChannel>& channels) {
  std::optional<std::pair<Kind, Group>> best;
  for (const auto& [prefix, g] : groups_of(channels)) {
    const Kind k = kind_of(g);
    // Strictly greater, so among equals the first prefix in byte order stays, and the empty prefix
    // sorts before the others. A full RGBA set under left still beats a plain RGB one.
    if (k != Kind::None && (!best || k > best->first)) best = std::pair{k, g};
  }
  return best;
}

// Samples of a channel with sampling s over [a, b].
std::uint64_t sample_count(std::int64_t a, std::uint64_t extent, int s) {
  if (extent == 0 || s <= 0) return 0;
  const std::int64_t b = a + std::int64_t(extent) - 1;
  // The count is the number of multiples of s from a to b, taken as a difference of two floors.
  // From -3 over 7 positions with s = 2, b is 3 and the result is 1 - (-2) = 3, for -2, 0 and 2.
  // Plain division rounds negative values toward zero and would miscount.
  const auto floor_div = [](std::int64_t x, std::int64_t d) { return x >= 0 ? x / d : -((-x + d - 1) / d); };
  return std::uint64_t(floor_div(b, s) - floor_div(a - 1, s));
}

template <class T>
std::expected<T, CodecError> to_u32(std::int64_t v) {
  if (v < 0) return std::unexpected(CodecError::malformed(CodecFormat::OpenExr, "number too small to fit in target type"));
  if (std::uint64_t(v) > kU32) return std::unexpected(CodecError::malformed(CodecFormat::OpenExr, "number too large to fit in target type"));
  return T(v);
}

}  // namespace

// The exponent bias goes from 15 to 127 and the 10-bit fraction moves up 13 places, so nothing is
// rounded. 0x3C00 has exponent 15, which becomes 127 and gives 1.0. Exponent 31 stays infinity or
// NaN, with the fraction bits kept.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // A half subnormal is a normal number as a float, so its leading one is shifted up to bit 10
      // and the exponent lowered to match. For 0x0001 that takes ten shifts, e ends at 9, and the
      // exponent field of 103 stands for 2 to the power -24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      bits = sign | (std::uint32_t(127 - 15 - e) << 23) | ((mant & 0x3FFu) << 13);
    }
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

namespace {

// The length the pixel reader reads for a value of a type it knows, whatever size the file
// declares for it (the OpenEXR file layout fixes these); 0 for types whose reader goes by the
// declared size. A declared size that differs makes that reader read the rest of the header from
// the wrong place, where a stray attribute size can have it allocate gigabytes for a file of a
// hundred bytes.
std::size_t fixed_value_length(std::string_view type) {
  static constexpr std::pair<std::string_view, std::size_t> kLengths[] = {
      {"box2i", 16},  {"box2f", 16},   {"chromaticities", 32}, {"compression", 1}, {"double", 8},
      {"envmap", 1},  {"float", 4},    {"int", 4},             {"keycode", 28},    {"lineOrder", 1},
      {"m33f", 36},   {"m33d", 72},    {"m44f", 64},           {"m44d", 128},      {"rational", 8},
      {"tiledesc", 9}, {"timecode", 8}, {"v2i", 8},            {"v2f", 8},         {"v2d", 16},
      {"v3i", 12},    {"v3f", 12},     {"v3d", 24},            {"deepImageState", 1}};
  for (const auto& [name, length] : kLengths)
    if (name == type) return length;
  return 0;
}

// Whether the channel list at [value, value + size) ends where its size says, read as the
// pixel reader reads it: entries of a name (up to 255 bytes and a NUL) and 16 bytes of fields,
// until an empty name, with no regard to the size.
bool channel_list_fills(Bytes b, std::size_t value, std::size_t size) {
  constexpr std::size_t kLongestName = 255, kFields = 16;
  const std::size_t end = value + size;
  std::size_t q = value;
  for (;;) {
    // After the jump over the fields q may lie past the end of the file, so the room is clamped to
    // zero before the scan.
    const std::size_t room = std::min(b.size() - std::min(q, b.size()), kLongestName + 1);
    const void* z = room > 0 ? std::memchr(b.data() + q, 0, room) : nullptr;
    if (z == nullptr) return false;
    const std::size_t name_end = std::size_t(static_cast<const std::uint8_t*>(z) - b.data());
    // The empty name is a lone NUL and has to be the last byte of the value. A list with the one
    // channel R takes 2 + 16 + 1 = 19 bytes.
    if (name_end == q) return q + 1 == end;
    q = name_end + 1 + kFields;
    if (q >= end) return false;
  }
}

}  // namespace

// Walks the header attributes of all types, not just previews: a name, a NUL, a type, a NUL, a
// 4-byte size and the value. Broken structure, such as a missing NUL or a negative size, returns
// success and is left for the library to report; the errors raised here concern sizes that
// disagree with the file or the value.
CodecStatus check_exr_preview(Bytes b) {
  if (!has_magic(b)) return {};
  const std::uint32_t version = le32(b, 4);
  const bool multipart = (version & (1u << 12)) != 0;
  std::size_t p = 8;
  const std::size_t n = b.size();
  const auto text_end = [&](std::size_t from) -> std::optional<std::size_t> {
    const void* z = from < n ? std::memchr(b.data() + from, 0, n - from) : nullptr;
    if (z == nullptr) return std::nullopt;
    return std::size_t(static_cast<const std::uint8_t*>(z) - b.data());
  };
  for (;;) {
    const auto name_end = text_end(p);
    if (!name_end) return {};
    // An empty name closes a header. A single-part file is done there; in a multi-part file a
    // second zero byte ends the list of headers, and otherwise the next header starts right
    // behind.
    if (*name_end == p) {
      if (!multipart) return {};
      if (*name_end + 1 < n && b[*name_end + 1] == 0) return {};
      p = *name_end + 1;
      continue;
    }
    const auto type_end = text_end(*name_end + 1);
    if (!type_end) return {};
    const std::size_t size_at = *type_end + 1;
    if (size_at + 4 > n) return {};
    const std::int32_t size = std::int32_t(le32(b, size_at));
    const std::size_t value = size_at + 4;
    if (size < 0) return {};
    // The pixel reader sets aside an attribute of a type it does not know at its declared size
    // before reading it, so a value that runs past the end of the file is refused here, with
    // the text that reader ends with.
    if (std::uint64_t(size) > n - value)
      return fail(CodecError::malformed(CodecFormat::OpenExr, "failed to fill whole buffer"));
    const std::string_view type(reinterpret_cast<const char*>(b.data() + *name_end + 1), *type_end - *name_end - 1);
    const auto mismatch = [&] {
      return fail(CodecError::malformed(CodecFormat::OpenExr, fmt::format("a {} attribute does not match its size", type)));
    };
    const std::size_t fixed = fixed_value_length(type);
    // A length of zero means the type has no fixed size, so its declared size is not compared.
    if (fixed != 0 && std::size_t(size) != fixed) return mismatch();
    if (type == "chlist" && !channel_list_fills(b, value, std::size_t(size))) return mismatch();
    if (type == "preview") {
      const auto refuse = [] {
        return fail(CodecError::malformed(CodecFormat::OpenExr, "a preview attribute declares more pixels than it holds"));
      };
      if (value + 8 > n || size < 8) return refuse();
      // Both factors fit 32 bits, so the product fits 64, and the bound of 2^62 keeps the
      // multiplication by four from wrapping. A 2 by 2 preview has to be exactly 8 + 16 = 24 bytes
      // long.
      const std::uint64_t pixels = std::uint64_t(le32(b, value)) * le32(b, value + 4);
      if (pixels >= (1ull << 62) || pixels * 4 > std::uint64_t(size) - 8) return refuse();
      // The reader takes the pixels it is told of, and the header goes on after them.
      if (pixels * 4 != std::uint64_t(size) - 8) return mismatch();
    }
    // The size was held against the rest of the file above, so p never passes n.
    p = value + std::size_t(size);
  }
}

// Decides from the headers alone, before pixel memory is reserved. The budget charges 4 bytes for
// each channel of each pixel whatever the sample type, so half channels are charged double their
// size.
CodecResult<ExrMeta> read_exr_meta(Bytes bytes, const DecodeLimits& limits) {
  if (auto ok = check_exr_preview(bytes); !ok) return fail(std::move(ok.error()));
  ExrMeta meta;
  auto parts = read_exr_headers(bytes);
  if (!parts) {
    // Headers of a file flagged as deep may fail over their compression; if that is refused, the
    // refusal is reported in place of the library's error.
    const bool deep_flag = bytes.size() >= 8 && (le32(bytes, 4) & (1u << 11)) != 0;
    if (auto refusal = deep_flag ? deep_compression_refusal(bytes) : std::nullopt) return fail(std::move(*refusal));
    return fail(std::move(parts.error()));
  }
  meta.parts = std::move(*parts);
  const std::uint32_t version = bytes.size() >= 8 ? le32(bytes, 4) : 0;
  meta.deep = (version & (1u << 11)) != 0;
  meta.multipart = (version & (1u << 12)) != 0;
  // Deep files are not scored by their channels. All their parts go to the deep reader, so the
  // canvas test below covers each of them.
  const std::size_t chosen = meta.deep ? 0 : choose_exr_part(meta.parts);
  std::uint64_t total = 0, dwa = 0;
  for (std::size_t i = 0; i < meta.parts.size(); ++i) {
    const ExrHeader& h = meta.parts[i];
    // The clamp matters for windows wider than 32 bits: a plain cast would turn 4294967296 columns
    // into 0.
    const std::uint32_t w = std::uint32_t(std::min(h.data_width, kU32));
    const std::uint32_t ht = std::uint32_t(std::min(h.data_height, kU32));
    if (auto ok = limits.check_dimensions(w, ht); !ok) return fail(std::move(ok.error()));
    const auto too_large = [&](std::uint64_t bytes) {
      return fail(CodecError::limit(fmt::format("{} bytes exceed max_alloc {}", bytes, limits.max_alloc)));
    };
    // 1000 by 500 pixels with 3 channels are charged 6000000 bytes. A part without channels is
    // charged as if it had one.
    const std::uint64_t per_pixel = std::max<std::uint64_t>(h.channels.size(), 1) * 4;
    const std::uint64_t b = sat_mul(std::uint64_t(w) * ht, per_pixel);
    if (b > limits.max_alloc) return too_large(b);
    // The pixel reader sets aside buffers of whole tiles, whatever the data window: a tile of
    // millions of columns over an image of five is refused like a data window of that size.
    if (const std::uint64_t tile = sat_mul(std::uint64_t(h.tile_width) * h.tile_height, per_pixel);
        h.tiled && tile > limits.max_alloc)
      return too_large(tile);
    total = sat_add(total, b);
    if (h.dwa) dwa = sat_add(dwa, b);
    if (inside(h) && (i == chosen || meta.deep)) {
      const std::uint32_t dw = std::uint32_t(std::min(h.display_width, kU32));
      const std::uint32_t dh = std::uint32_t(std::min(h.display_height, kU32));
      if (auto ok = limits.check_dimensions(dw, dh); !ok) return fail(std::move(ok.error()));
      // 16 bytes a pixel are four 32-bit floats, the widest layout the canvas can have. Testing it
      // here makes a tiny data window in a huge display window fail before its pixels are read.
      const std::uint64_t canvas = sat_mul(std::uint64_t(dw) * dh, 16);
      if (canvas > limits.max_alloc) return too_large(canvas);
    }
  }
  if (total > limits.max_alloc)
    return fail(CodecError::limit(fmt::format("{} bytes across {} parts exceed max_alloc {}", total,
                                              meta.parts.size(), limits.max_alloc)));
  if (meta.deep) return meta;
  // DWA data counts for a quarter in the estimate that is held against the file's length: of 12
  // million bytes with 4 million in DWA parts, 8 + 1 = 9 million remain. Deep files have already
  // returned and skip this comparison.
  const std::uint64_t estimate = sat_add(total - dwa, dwa / 4);
  if (auto ok = check_data_fits_file(estimate, bytes.size(), 65536); !ok) return fail(std::move(ok.error()));
  return meta;
}

// A lone channel outside the known letters scores 1, the same as Y, because exr_layer_to_image
// takes it as grey. 0 marks a part with no usable channels.
std::uint8_t score_exr_part(const ExrHeader& header) {
  if (const auto best = best_group(header.channels)) return std::uint8_t(best->first);
  return header.channels.size() == 1 ? 1 : 0;
}

// Ties go to the earlier part. If no part scores, the result is 0, and converting that part then
// fails for want of usable channels.
std::size_t choose_exr_part(const std::vector<ExrHeader>& headers) {
  std::size_t best = 0;
  std::uint8_t score = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::uint8_t s = score_exr_part(headers[i]);
    if (s > score) {
      score = s;
      best = i;
    }
  }
  return best;
}

// Repeats the attribute check because it can be called without read_exr_meta. Each channel of the
// part is read into a tightly packed buffer of its own; picking the ones to show is left to
// exr_layer_to_image.
CodecResult<ExrLayer> read_exr_part(Bytes bytes, std::size_t index) {
  if (auto ok = check_exr_preview(bytes); !ok) return fail(std::move(ok.error()));
  // Declared outside the try block so that it outlives the library's file object and its flag can
  // still be read in the handler.
  MemoryStream stream(bytes);
  try {
    Imf::MultiPartInputFile file(stream, worker_threads());
    Imf::InputPart part(file, int(index));
    const Imf::Header& h = part.header();
    const ExrHeader head = to_header(h);
    ExrLayer layer;
    layer.width = std::uint32_t(std::min(head.data_width, kU32));
    layer.height = std::uint32_t(std::min(head.data_height, kU32));
    layer.channels = head.channels;
    Imf::FrameBuffer fb;
    for (const ExrChannel& c : head.channels) {
      // Subsampled channels keep their true sample count.
      const std::uint64_t nx = sample_count(head.data_x, head.data_width, c.x_sampling);
      const std::uint64_t ny = sample_count(head.data_y, head.data_height, c.y_sampling);
      const std::size_t size = c.type == SampleKind::Half ? 2 : 4;
      layer.counts.push_back(nx * ny);
      layer.samples.emplace_back(std::size_t(nx * ny * size), 0);
    }
    for (std::size_t i = 0; i < head.channels.size(); ++i) {
      const ExrChannel& c = head.channels[i];
      const std::size_t size = c.type == SampleKind::Half ? 2 : 4;
      const std::uint64_t nx = sample_count(head.data_x, head.data_width, c.x_sampling);
      // A channel without samples in the window has no memory to point a slice at.
      if (layer.samples[i].empty()) continue;
      // Slice::Make offsets the base pointer so that the window's first sample lands at the start
      // of the buffer, even when the window does not begin at 0. The row stride covers nx samples:
      // 100 columns from 0, sampled every 2, give rows of 50.
      fb.insert(c.name, Imf::Slice::Make(Imf::PixelType(int(c.type)), layer.samples[i].data(), h.dataWindow(),
                                         size, size * nx, c.x_sampling, c.y_sampling));
    }
    part.setFrameBuffer(fb);
    const auto& dw = h.dataWindow();
    // Rows are numbered in data window coordinates, not from 0, and an empty window skips the
    // read.
    if (head.data_width != 0 && head.data_height != 0) part.readPixels(dw.min.y, dw.max.y);
    return layer;
  } catch (const std::bad_alloc&) {
    return fail(CodecError::limit("cannot allocate the OpenEXR channels"));
  } catch (const std::exception& e) {
    if (stream.past_end) return fail(CodecError::malformed(CodecFormat::OpenExr, "failed to fill whole buffer"));
    return fail(from_library(e));
  }
}

// Interleaves the chosen channels. The result is half floats if all of them are half and 32-bit
// floats otherwise, so half RGB with a float alpha is widened as a whole.
CodecResult<CodecImage> exr_layer_to_image(const ExrLayer& layer) {
  std::vector<std::size_t> selected;
  ColorLayout layout = ColorLayout::Gray;
  if (const auto best = best_group(layer.channels)) {
    const Group& g = best->second;
    // The slots 0 to 4 stand for R, G, B, A and Y. They are read without a test because kind_of
    // returns a kind only when its slots are filled.
    switch (best->first) {
      case Kind::Rgba: selected = {*g[0], *g[1], *g[2], *g[3]}; layout = ColorLayout::Rgba; break;
      case Kind::Rgb: selected = {*g[0], *g[1], *g[2]}; layout = ColorLayout::Rgb; break;
      case Kind::YA: selected = {*g[4], *g[3]}; layout = ColorLayout::GrayA; break;
      default: selected = {*g[4]}; layout = ColorLayout::Gray; break;
    }
  } else if (layer.channels.size() == 1) {
    selected = {0};
  } else {
    return fail(CodecError::unsupported(CodecFormat::OpenExr, "no R/G/B or Y channels"));
  }
  const std::uint64_t pixels = std::uint64_t(layer.width) * layer.height;
  bool all_half = true;
  for (std::size_t i : selected) {
    if (i >= layer.channels.size() || i >= layer.samples.size())
      return fail(CodecError::malformed(CodecFormat::OpenExr, "selected channel is missing"));
    // The copy loop reads `pixels` samples from each selected buffer, so this comparison also
    // keeps it in bounds. A channel sampled every second column has about half the count and is
    // refused.
    if (layer.counts[i] != pixels)
      return fail(CodecError::malformed(CodecFormat::OpenExr,
                                        "channel sample count mismatch (subsampled channels are unsupported)"));
    all_half = all_half && layer.channels[i].type == SampleKind::Half;
  }
  const std::size_t ch = selected.size();
  const std::size_t out_size = all_half ? 2 : 4;
  std::vector<std::uint8_t> out(std::size_t(pixels * ch * out_size));
  for (std::size_t c = 0; c < ch; ++c) {
    const std::size_t i = selected[c];
    const std::uint8_t* src = layer.samples[i].data();
    const SampleKind t = layer.channels[i].type;
    for (std::uint64_t p = 0; p < pixels; ++p) {
      // In half RGB data, channel 1 of pixel 2 goes to byte (2 * 3 + 1) * 2 = 14.
      std::uint8_t* dst = out.data() + (p * ch + c) * out_size;
      if (all_half) {
        std::memcpy(dst, src + p * 2, 2);
        continue;
      }
      float f = 0;
      if (t == SampleKind::Half) {
        std::uint16_t h;
        std::memcpy(&h, src + p * 2, 2);
        f = half_to_float(h);
      } else if (t == SampleKind::Float) {
        std::memcpy(&f, src + p * 4, 4);
      } else {
        std::uint32_t u;
        std::memcpy(&u, src + p * 4, 4);
        // A float holds each integer exactly only up to 2^24, so larger values may be rounded:
        // 16777217 becomes 16777216.
        f = float(u);
      }
      std::memcpy(dst, &f, 4);
    }
  }
  return CodecImage::create(layer.width, layer.height, layout, all_half ? SampleType::F16 : SampleType::F32,
                            std::move(out));
}

// The image comes back unchanged if the windows match or if the data window reaches outside the
// display window; nothing is cropped. Otherwise it is set into a zero-filled canvas, so the border
// is black, and fully transparent where there is an alpha channel.
CodecResult<CodecImage> place_in_display_window(CodecImage image, const ExrHeader& h, const DecodeLimits& limits) {
  const bool same = h.data_x == h.display_x && h.data_y == h.display_y && h.data_width == h.display_width &&
                    h.data_height == h.display_height;
  if (same || !inside(h)) return image;
  const auto dw = to_u32<std::uint32_t>(std::int64_t(std::min<std::uint64_t>(h.display_width, kSat >> 1)));
  if (!dw) return fail(dw.error());
  const auto dh = to_u32<std::uint32_t>(std::int64_t(std::min<std::uint64_t>(h.display_height, kSat >> 1)));
  if (!dh) return fail(dh.error());
  if (auto ok = limits.check_allocation(*dw, *dh, 16); !ok) return fail(std::move(ok.error()));
  // inside() held above, so neither offset is negative.
  const auto ox = to_u32<std::uint32_t>(h.data_x - h.display_x);
  if (!ox) return fail(ox.error());
  const auto oy = to_u32<std::uint32_t>(h.data_y - h.display_y);
  if (!oy) return fail(oy.error());
  if (image.sample_type != SampleType::F16 && image.sample_type != SampleType::F32)
    return fail(CodecError::malformed(CodecFormat::OpenExr, "EXR sample conversion"));
  const std::uint64_t px = bytes(image.sample_type) * std::uint64_t(channels(image.layout));
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(std::uint64_t(*dw) * *dh, px, &count))
    return fail(CodecError::malformed(CodecFormat::OpenExr, "EXR stage allocation"));
  std::vector<std::uint8_t> canvas;
  try {
    canvas.assign(std::size_t(count), 0);
  } catch (const std::bad_alloc&) {
    return fail(CodecError::limit("EXR stage allocation"));
  }
  const std::uint64_t row = std::uint64_t(image.width) * px;
  for (std::uint64_t r = 0; r < image.height; ++r) {
    if (*oy + r >= *dh) return fail(CodecError::malformed(CodecFormat::OpenExr, "EXR stage row"));
    if ((r + 1) * row > image.pixels.size()) return fail(CodecError::malformed(CodecFormat::OpenExr, "EXR source row"));
    // On a canvas 100 pixels wide with an offset of 10 columns and 5 rows, the first row starts at
    // pixel 5 * 100 + 10 = 510. The copied row stays within its canvas line because the data
    // window ends inside the display window.
    std::memcpy(canvas.data() + ((*oy + r) * *dw + *ox) * px, image.pixels.data() + r * row, std::size_t(row));
  }
  auto placed = CodecImage::create(*dw, *dh, image.layout, image.sample_type, std::move(canvas));
  if (!placed) return placed;
  // create built a new image, so warnings gathered on the old one have to be moved across.
  placed->warnings = std::move(image.warnings);
  placed->warnings.push_back(warning::PlacedInDisplayWindow{*dw, *dh, *ox, *oy});
  return placed;
}

CodecResult<CodecImage> decode_openexr(Bytes bytes, const DecodeLimits& limits) {
  auto meta = read_exr_meta(bytes, limits);
  if (!meta) return fail(std::move(meta.error()));
  if (meta->deep) {
    auto part = read_deep_exr(bytes, meta->parts, meta->multipart, limits);
    if (!part) return fail(std::move(part.error()));
    return flatten_deep_exr(std::move(*part), limits);
  }
  // The same choice as in read_exr_meta, so the part read here is the one whose canvas was tested
  // against the limits.
  const std::size_t index = choose_exr_part(meta->parts);
  auto layer = read_exr_part(bytes, index);
  if (!layer) return fail(std::move(layer.error()));
  auto image = exr_layer_to_image(*layer);
  if (!image) return image;
  image = place_in_display_window(std::move(*image), meta->parts[index], limits);
  if (!image) return image;
  const std::uint64_t parts = meta->parts.size();
  if (parts >= 2)
    image->warnings.push_back(warning::PartsSkipped{parts <= kU32 ? 1u : 0u, std::uint32_t(parts)});
  return image;
}

}  // namespace tovira_image_codecs::exr
