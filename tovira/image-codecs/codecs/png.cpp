/*
 * Decodes and probes PNG files through libpng, with chunk walks of its own for animation counts,
 * cICP, cLLI, text and XMP. A Decoder owns the libpng structures and the Context its callbacks
 * use. Calls that read the stream run inside guarded, which turns libpng's longjmp into a false
 * result, and error then gives the reason. decode and probe read the header and test whether the
 * compressed data could fill the image at all before they go on. decode then reads the pixels and
 * the trailing chunks, and the position reached limits the text scan.
 */
#include "tovira/image-codecs/codecs/png.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <png.h>
#include <zlib.h>

#include "base/utf8.h"
#include "tovira/metadata/quick.h"
#include "base/saturate.h"

namespace tovira_image_codecs::png {
namespace {

constexpr CodecFormat kPng = CodecFormat::Png;
constexpr std::uint64_t kSat = ~std::uint64_t{0};

using base::sat_mul;
using base::sat_add;
// Does no bounds check; callers make sure that four bytes are there.
std::uint32_t be32(Bytes b, std::uint64_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
         (std::uint32_t(b[at + 2]) << 8) | std::uint32_t(b[at + 3]);
}

// What libpng's callbacks share with us. Trivially destructible: libpng leaves its frames by
// longjmp, which must never cross a C++ object with a destructor.
struct Context {
  const std::uint8_t* data;
  std::size_t len;
  // The read position; once the last chunk is read it also tells the text scan where to stop.
  std::size_t pos;
  std::uint64_t max_alloc;
  std::uint64_t allocated;
  // Tells a refused allocation apart from damaged data, since both can end in png_cb_error.
  bool memory_limit;
  bool input_ended;
  char message[256];
  std::jmp_buf jump;
};
static_assert(std::is_trivially_destructible_v<Context>);

// libpng requires that this does not return. The message is copied, cut to fit, because it is read
// after the jump.
extern "C" void png_cb_error(png_structp p, png_const_charp msg) {
  auto* c = static_cast<Context*>(png_get_error_ptr(p));
  std::snprintf(c->message, sizeof c->message, "%s", msg);
  std::longjmp(c->jump, 1);
}
extern "C" void png_cb_warning(png_structp, png_const_charp) {}

extern "C" void png_cb_read(png_structp p, png_bytep out, png_size_t n) {
  auto* c = static_cast<Context*>(png_get_io_ptr(p));
  if (n > c->len - c->pos) {
    c->input_ended = true;
    // png_error does not return, so the copy below runs only when n bytes are left.
    png_error(p, "the file ends early");
  }
  std::memcpy(out, c->data + c->pos, n);
  c->pos += n;
}

// Counts every byte libpng holds; the 16-byte header keeps the size for the release.
extern "C" png_voidp png_cb_malloc(png_structp p, png_alloc_size_t n) {
  auto* c = static_cast<Context*>(png_get_mem_ptr(p));
  // n is compared with max_alloc first, so that max_alloc - n cannot wrap. libpng treats a null
  // result as out of memory.
  if (n > c->max_alloc || c->allocated > c->max_alloc - n || n > SIZE_MAX - 16) {
    c->memory_limit = true;
    return nullptr;
  }
  auto* block = static_cast<std::uint8_t*>(std::malloc(n + 16));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &n, sizeof n);
  c->allocated += n;
  return block + 16;
}
extern "C" void png_cb_free(png_structp p, png_voidp ptr) {
  if (ptr == nullptr) return;
  auto* c = static_cast<Context*>(png_get_mem_ptr(p));
  auto* block = static_cast<std::uint8_t*>(ptr) - 16;
  png_alloc_size_t n;
  std::memcpy(&n, block, sizeof n);
  c->allocated -= n;
  std::free(block);
}

// Runs f and returns false if libpng raised an error in it. The jump target is valid only while
// this call is active, so each group of calls sets it again. f is left without unwinding and must
// not create objects that need a destructor.
template <class F>
bool guarded(Context* c, F&& f) {
  if (setjmp(c->jump)) return false;
  f();
  return true;
}

// Owns the libpng structures and frees them on every return path. libpng keeps the address of ctx,
// so a Decoder must stay where it was built; the deleted copy constructor rules out moves as well.
struct Decoder {
  Context ctx{};
  png_structp png = nullptr;
  png_infop info = nullptr;

  Decoder(Bytes file, std::uint64_t max_alloc) {
    ctx.data = file.data();
    ctx.len = file.size();
    ctx.max_alloc = max_alloc;
    png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &ctx, png_cb_error, png_cb_warning, &ctx,
                                   png_cb_malloc, png_cb_free);
    if (png != nullptr) info = png_create_info_struct(png);
  }
  ~Decoder() {
    if (png != nullptr) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool ready() const { return png != nullptr && info != nullptr; }

  // The memory flag is looked at first, because a refused allocation would otherwise be reported
  // as a malformed file.
  CodecError error() const {
    if (ctx.memory_limit) return CodecError::limit("PNG decoder memory limit");
    return CodecError::malformed(kPng, ctx.message);
  }

  void configure(bool ignore_text) {
    png_set_read_fn(png, &ctx, png_cb_read);
    // Lifts libpng's own size limits to the format's maximum; the caller's limits are tested once
    // the header is read.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_chunk_malloc_max(png, png_alloc_size_t(std::min<std::uint64_t>(ctx.max_alloc, SIZE_MAX)));
#ifdef PNG_IGNORE_ADLER32
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    if (ignore_text) {
      // Three names of four letters and a NUL each, the last NUL coming from the literal. libpng
      // drops these chunks, and scan_text_chunks reads them with its own budget.
      static const png_byte kText[] = "tEXt\0zTXt\0iTXt";
      png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kText, 3);
    }
  }
};

// ---- our own chunk walks

struct AnimationInfo {
  std::optional<std::uint32_t> frames;  // acTL
  std::optional<std::pair<std::uint32_t, std::uint32_t>> default_frame;  // fcTL before IDAT
  std::optional<Cicp> cicp;
  std::optional<ContentLightLevel> cll;
};

// Reads the chunks before the first IDAT without checking CRCs. A chunk that runs past the file
// ends the walk, and what was found so far is still returned. For fcTL, cICP and cLLI the first
// usable one counts, for acTL the last.
AnimationInfo walk_header_chunks(Bytes b) {
  AnimationInfo out;
  std::uint64_t p = 8;
  while (p + 8 <= b.size()) {
    const std::uint64_t len = be32(b, p);
    const std::string_view type(reinterpret_cast<const char*>(b.data() + p + 4), 4);
    if (p + 8 + len > b.size()) break;
    if (type == "IDAT" || type == "IEND") break;
    const Bytes d = b.subspan(std::size_t(p + 8), std::size_t(len));
    if (type == "acTL" && len >= 8) out.frames = be32(d, 0);
    else if (type == "fcTL" && len >= 26 && !out.default_frame)
      out.default_frame = std::pair{be32(d, 4), be32(d, 8)};
    else if (type == "cICP" && len == 4 && !out.cicp)
      out.cicp = Cicp{d[0], d[1], d[2], d[3] != 0};
    else if (type == "cLLI" && len == 8 && !out.cll)
      out.cll = ContentLightLevel{be32(d, 0), be32(d, 4)};
    // Length and type take 8 bytes and the CRC 4. p is 64 bits wide, so a 32-bit length cannot
    // wrap it.
    p += 12 + len;
  }
  return out;
}

// Each byte from 0x80 up becomes two UTF-8 bytes, 0xE9 for example C3 A9, so the result can be
// twice as long as the input.
std::string latin1_to_string(Bytes in) {
  std::string out;
  out.reserve(in.size());
  for (std::uint8_t c : in) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Gathers the text under one budget for all chunks. The three lists are for tEXt, zTXt and iTXt,
// so the final order is by chunk kind and, within a kind, by place in the file.
struct TextCollector {
  std::vector<std::pair<std::string, std::string>> lists[3];
  std::optional<std::string> xmp;
  std::uint64_t budget = 0;

  CodecStatus charge(std::uint64_t n) {
    if (n > budget) return fail(CodecError::limit("PNG decoded text metadata exceeds max_alloc"));
    budget -= n;
    return {};
  }
  CodecStatus add(std::string keyword, std::string text, int type, std::uint64_t keyword_len) {
    // Text that is not valid UTF-8 is dropped but still counts against the budget.
    if (!base::utf8::valid(text)) return charge(text.size());
    if (auto ok = charge(keyword_len + text.size()); !ok) return ok;
    // XMP is kept apart from the lists, and a later packet replaces an earlier one.
    if (keyword == "XML:com.adobe.xmp") xmp = std::move(text);
    else lists[type].emplace_back(std::move(keyword), std::move(text));
    return {};
  }
};

// Decompresses a zlib stream in 8192-byte steps. False when the data is damaged or does not
// reach its end; `out` then holds what came out so far.
bool inflate_text(Bytes in, std::uint64_t allowance, std::string& out, bool latin1,
                  bool& over) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  unsigned char piece[8192];
  bool ended = false;
  for (;;) {
    z.next_out = piece;
    z.avail_out = sizeof piece;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = sizeof piece - z.avail_out;
    std::string add = latin1 ? latin1_to_string(Bytes(piece, got))
                             : std::string(reinterpret_cast<char*>(piece), got);
    // Tested after every step and on the converted size, so a small stream that expands enormously
    // stops within one piece of the allowance.
    if (out.size() + add.size() > allowance) {
      over = true;
      break;
    }
    out += add;
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    // A step that yields nothing ends the loop too, so input that is cut off cannot make it spin.
    if (rc != Z_OK || got == 0) break;
  }
  inflateEnd(&z);
  return ended;
}

// Reads the text chunks up to scan_end. One with a wrong CRC or a bad field is skipped and the
// walk goes on; only running out of budget fails the call.
CodecStatus scan_text_chunks(Bytes b, std::uint64_t scan_end, TextCollector& tc) {
  std::uint64_t p = 8;
  scan_end = std::min<std::uint64_t>(scan_end, b.size());
  while (p + 4 <= scan_end) {
    const std::uint64_t len = be32(b, p);
    if (len >= 0x80000000u || p + 12 + len > scan_end) break;
    const std::string_view type(reinterpret_cast<const char*>(b.data() + p + 4), 4);
    const std::uint64_t next = p + 12 + len;
    if (type == "IEND") break;
    const int kind = type == "tEXt" ? 0 : type == "zTXt" ? 1 : type == "iTXt" ? 2 : -1;
    if (kind < 0) {
      p = next;
      continue;
    }
    // The CRC covers type and data but not the length, so the span starts at the type.
    const Bytes typed = b.subspan(std::size_t(p + 4), std::size_t(4 + len));
    uLong crc = 0;
    for (std::size_t at = 0; at < typed.size(); at += 8192) {
      const std::size_t n = std::min<std::size_t>(8192, typed.size() - at);
      crc = crc32(crc, typed.data() + at, uInt(n));
    }
    const Bytes d = typed.subspan(4);
    // Set before the tests below, whose continue would otherwise meet the same chunk again.
    p = next;
    if (crc != be32(b, next - 4)) continue;
    // A keyword has 1 to 79 bytes and then a NUL, so 80 bytes are searched. Without a NUL among
    // them klen is 80 or the data size, and the test below rejects both.
    const auto nul = std::find(d.begin(), d.begin() + std::ptrdiff_t(std::min<std::size_t>(80, d.size())), 0);
    const std::size_t klen = std::size_t(nul - d.begin());
    if (klen == 0 || klen > 79 || klen >= d.size() || d[klen] != 0) continue;
    std::string keyword = latin1_to_string(d.first(klen));
    const std::uint64_t k = keyword.size();
    const std::uint64_t allowance = tc.budget > k ? tc.budget - k : 0;
    std::size_t at = klen + 1;
    bool compressed = false;
    if (kind == 1) {
      if (at >= d.size() || d[at] != 0) continue;
      compressed = true;
      ++at;
    } else if (kind == 2) {
      // After the keyword come the compression flag and method, the language tag and the
      // translated keyword, the last two each closed by a NUL.
      if (at + 2 > d.size()) continue;
      const std::uint8_t flag = d[at], method = d[at + 1];
      if (flag > 1 || (flag == 1 && method != 0)) continue;
      compressed = flag == 1;
      at += 2;
      const auto lang_end = std::find(d.begin() + std::ptrdiff_t(at), d.end(), 0);
      if (lang_end == d.end()) continue;
      const auto tr_end = std::find(lang_end + 1, d.end(), 0);
      if (tr_end == d.end()) continue;
      if (std::any_of(d.begin() + std::ptrdiff_t(at), lang_end, [](std::uint8_t c) { return c >= 0x80; }))
        continue;
      const std::string_view translated(reinterpret_cast<const char*>(&*(lang_end + 1)),
                                        std::size_t(tr_end - lang_end - 1));
      if (!base::utf8::valid(translated)) continue;
      at = std::size_t(tr_end - d.begin()) + 1;
    }
    const Bytes body = d.subspan(at);
    std::string text;
    if (!compressed) {
      text = kind == 2 ? std::string(reinterpret_cast<const char*>(body.data()), body.size())
                       : latin1_to_string(body);
      if (kind == 2 && !base::utf8::valid(text)) continue;  // dropped, no charge
      if (text.size() > allowance)
        return fail(CodecError::limit("PNG decoded text metadata exceeds max_alloc"));
    } else {
      bool over = false;
      const bool ended = inflate_text(body, allowance, text, kind == 1, over);
      if (over) return fail(CodecError::limit("PNG decoded text metadata exceeds max_alloc"));
      // A damaged stream is dropped, yet what it yielded still uses up budget, so a row of such
      // chunks stays under the same total.
      if (!ended) {
        if (auto ok = tc.charge(text.size()); !ok) return ok;
        continue;
      }
    }
    if (auto ok = tc.add(std::move(keyword), std::move(text), kind, k); !ok) return ok;
  }
  return {};
}

// Turns pixels per metre into dots per inch, and takes the whole number when it converts back to
// the stored value. 2835 gives about 72.009, and 72 converts back to 2835, so 72 is used; 3000
// gives 76.2, but 76 converts to 2992, so 76.2 stays.
std::optional<std::pair<float, float>> phys_resolution(png_uint_32 x, png_uint_32 y) {
  const double inch = double(0.0254f);
  auto axis = [&](double ppm) {
    const double d = ppm * inch;
    const double r = std::round(d);
    return std::round(r / inch) == ppm ? r : d;
  };
  return std::pair{float(axis(double(x))), float(axis(double(y)))};
}

}  // namespace

// Adds up the data lengths of the first unbroken run of IDAT chunks. A length reaching past the
// file counts only up to its end, so the sum never exceeds the file size.
std::uint64_t idat_bytes(Bytes b) {
  std::uint64_t total = 0, p = 8;
  bool run = false;
  while (p + 8 <= b.size()) {
    const std::uint64_t len = be32(b, p);
    const bool idat = std::memcmp(b.data() + p + 4, "IDAT", 4) == 0;
    const std::uint64_t data = p + 8;
    if (idat) {
      total = sat_add(total, std::min<std::uint64_t>(len, b.size() - data));
      run = true;
    } else if (run) {
      break;
    }
    if (data + len + 4 < data) break;
    p = data + len + 4;
  }
  return total;
}

// Returns none only when the signature does not match; a file without colour chunks gives a result
// with nothing filled in. CRCs are not checked.
std::optional<PngColourChunks> read_colour_chunks(Bytes b) {
  static constexpr std::uint8_t kSig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() < 8 || std::memcmp(b.data(), kSig, 8) != 0) return std::nullopt;
  PngColourChunks out;
  std::uint64_t p = 8;
  while (p + 8 <= b.size()) {
    const std::uint64_t len = be32(b, p);
    const std::string_view type(reinterpret_cast<const char*>(b.data() + p + 4), 4);
    if (p + 8 + len > b.size() || type == "IDAT" || type == "IEND") break;
    const Bytes d = b.subspan(std::size_t(p + 8), std::size_t(len));
    if (type == "cHRM" && len == 32) {
      std::array<double, 8> v;
      // Stored as signed integers in units of 1/100000: 31270 is 0.3127.
      for (int i = 0; i < 8; ++i) v[i] = double(std::int32_t(be32(d, 4 * i))) / 100000.0;
      out.chromaticities = v;
    } else if (type == "gAMA" && len == 4) {
      const float g = float(be32(d, 0)) / 100000.0f;
      if (g > 0) out.gamma = g;
    } else if (type == "sRGB") {
      out.srgb = true;
    }
    p += 12 + len;
  }
  return out;
}

// Decodes the whole image into one reused row and throws the pixels away, so a damaged or cut-off
// stream fails before decode reserves the full image. It needs its own Decoder, since libpng reads
// a stream only once.
CodecStatus check_interlaced_stream(Bytes file, const DecodeLimits& limits) {
  Decoder dec(file, limits.max_alloc);
  if (!dec.ready()) return fail(CodecError::limit("PNG decoder memory limit"));
  dec.configure(true);
  png_structp p = dec.png;
  png_infop info = dec.info;
  int passes = 1;
  std::size_t rowbytes = 0;
  std::uint32_t height = 0;
  if (!guarded(&dec.ctx, [&] {
        png_read_info(p, info);
        passes = png_set_interlace_handling(p);
        png_read_update_info(p, info);
        rowbytes = png_get_rowbytes(p, info);
        height = png_get_image_height(p, info);
      }))
    return fail(dec.error());
  // Lives outside the guarded calls, so that a longjmp does not pass over its destructor.
  std::vector<std::uint8_t> row;
  try {
    row.resize(rowbytes);
  } catch (const std::bad_alloc&) {
    return fail(CodecError::limit(fmt::format("cannot allocate {} bytes for the image", rowbytes)));
  }
  png_bytep r = row.data();
  if (!guarded(&dec.ctx, [&] {
        for (int pass = 0; pass < passes; ++pass)
          for (std::uint32_t y = 0; y < height; ++y) png_read_row(p, r, nullptr);
      }))
    return fail(dec.error());
  return {};
}

CodecResult<CodecImage> decode(Bytes file, const DecodeLimits& limits) {
  Decoder dec(file, limits.max_alloc);
  if (!dec.ready()) return fail(CodecError::limit("PNG decoder memory limit"));
  dec.configure(true);
  png_structp p = dec.png;
  png_infop info = dec.info;

  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  if (!guarded(&dec.ctx, [&] {
        png_read_info(p, info);
        png_get_IHDR(p, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
      }))
    return fail(dec.error());
  if (auto ok = limits.check_dimensions(width, height); !ok) return fail(std::move(ok.error()));

  const unsigned stored_channels = colour == PNG_COLOR_TYPE_RGB ? 3
                                   : colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                   : colour == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                                                        : 1;
  // A lower bound, as row padding is left out: 100 x 3 pixels of 1 bit are 300 bits, so 38 bytes.
  // The products saturate, so an overflow shows up as a huge need.
  const std::uint64_t bits = sat_mul(sat_mul(sat_mul(width, height), stored_channels), unsigned(depth));
  const std::uint64_t needed = bits / 8 + (bits % 8 != 0 ? 1 : 0);
  const std::uint64_t idat = idat_bytes(file);
  // Deflate expands at most about 1032 to 1, and 1 MiB is added as slack. 1000 bytes of IDAT can
  // thus stand for at most 2080576 bytes of image.
  const std::uint64_t available = sat_add(sat_mul(idat, 1032), 1048576);
  if (needed > available)
    return fail(CodecError::limit(
        fmt::format("{} bytes of PNG image data cannot make {} bytes of image", idat, needed)));

  const bool interlaced = interlace == PNG_INTERLACE_ADAM7;
  std::size_t rowbytes = 0;
  int out_colour = 0, out_depth = 0;
  if (!guarded(&dec.ctx, [&] {
        // Palettes become RGB, grey below 8 bits becomes 8, and tRNS becomes an alpha channel. Row
        // size, colour type and depth are therefore asked for only after png_read_update_info.
        png_set_expand(p);
        if (interlaced) png_set_interlace_handling(p);
        png_read_update_info(p, info);
        rowbytes = png_get_rowbytes(p, info);
        out_colour = png_get_color_type(p, info);
        out_depth = png_get_bit_depth(p, info);
      }))
    return fail(dec.error());

  ColorLayout layout;
  switch (out_colour) {
    case PNG_COLOR_TYPE_GRAY: layout = ColorLayout::Gray; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: layout = ColorLayout::GrayA; break;
    case PNG_COLOR_TYPE_RGB: layout = ColorLayout::Rgb; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: layout = ColorLayout::Rgba; break;
    default: return fail(CodecError::malformed(kPng, "palette was not expanded"));
  }
  if (out_depth != 8 && out_depth != 16)
    return fail(CodecError::malformed(kPng, fmt::format("unexpected output bit depth {}", out_depth)));
  const SampleType type = out_depth == 16 ? SampleType::U16 : SampleType::U8;

  const AnimationInfo anim = walk_header_chunks(file);
  std::uint64_t image_count = 1;
  // acTL counts the default image only if an fcTL stands before IDAT. With 5 frames and no such
  // fcTL there are 6 images.
  if (anim.frames) image_count = std::uint64_t(*anim.frames) + (anim.default_frame ? 0 : 1);
  // The default image's frame control must match the header for an APNG; libpng decodes the
  // header's size, so a disagreeing frame control cannot be honoured safely.
  if (anim.frames && anim.default_frame &&
      (anim.default_frame->first != width || anim.default_frame->second != height))
    return fail(CodecError::malformed(kPng, "the default image's frame size differs from IHDR"));

  if (auto ok = limits.check_image_size(width, height, layout, type); !ok)
    return fail(std::move(ok.error()));
  std::uint64_t out_size = 0;
  if (__builtin_mul_overflow(std::uint64_t(rowbytes), std::uint64_t(height), &out_size))
    return fail(CodecError::malformed(kPng, "image too large"));

  // Interlaced images need the full buffer from the start. If the compressed size does not vouch
  // for that much, as can happen when a palette expands to RGB, the stream is first tried with a
  // single row.
  if (interlaced && available < out_size) {
    if (out_size > limits.max_alloc)
      return fail(CodecError::limit("PNG output exceeds max_alloc"));
    if (auto ok = check_interlaced_stream(file, limits); !ok) return fail(std::move(ok.error()));
  }
  std::vector<std::uint8_t> pixels;
  // Reserves no more than the compressed data could fill; the row loop below grows the buffer if
  // more rows really arrive.
  const std::uint64_t initial = std::min(out_size, available);
  try {
    pixels.reserve(std::size_t(initial));
  } catch (const std::bad_alloc&) {
    return fail(CodecError::limit(fmt::format("cannot allocate {} bytes for the image", initial)));
  }
  if (out_size > limits.max_alloc) return fail(CodecError::limit("PNG output exceeds max_alloc"));

  // PNG stores 16-bit samples high byte first; each pair is turned to low byte first.
  auto swap16 = [](std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; i += 2) std::swap(b[i], b[i + 1]);
  };
  if (interlaced) {
    pixels.resize(std::size_t(out_size));
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + std::size_t(y) * rowbytes;
    png_bytepp rp = rows.data();
    // png_read_image runs all passes over the same rows, so the bytes are swapped only once it is
    // done.
    if (!guarded(&dec.ctx, [&] { png_read_image(p, rp); })) return fail(dec.error());
    if (type == SampleType::U16) swap16(pixels.data(), pixels.size());
  } else {
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::size_t end = (std::size_t(y) + 1) * rowbytes;
      if (pixels.capacity() < end) {
        // Doubles the capacity, but not past out_size and never below end: capacity 1000, end 1200
        // and out_size 1500 give 1500.
        const std::size_t grown =
            std::max<std::size_t>(end, std::min<std::size_t>(2 * pixels.capacity(),
                                                             std::max<std::size_t>(end, out_size)));
        try {
          pixels.reserve(grown);
        } catch (const std::bad_alloc&) {
          return fail(CodecError::limit(fmt::format("cannot allocate {} bytes for the image", grown)));
        }
      }
      pixels.resize(end);
      // Taken after reserve and resize, which may move the buffer.
      png_bytep row = pixels.data() + end - rowbytes;
      if (!guarded(&dec.ctx, [&] { png_read_row(p, row, nullptr); })) {
        if (dec.ctx.input_ended) return fail(CodecError::malformed(kPng, "the image data ended early"));
        return fail(dec.error());
      }
      if (type == SampleType::U16) swap16(row, rowbytes);
    }
  }

  // The trailing chunks: only the memory limit fails the decode; a missing IEND does not.
  guarded(&dec.ctx, [&] { png_read_end(p, nullptr); });
  if (dec.ctx.memory_limit) return fail(CodecError::limit("PNG decoder memory limit"));
  const std::uint64_t scan_end = dec.ctx.pos;

  TextCollector tc;
  tc.budget = limits.max_alloc;
  if (auto ok = scan_text_chunks(file, scan_end, tc); !ok) return fail(std::move(ok.error()));

  auto image = CodecImage::create(width, height, layout, type, std::move(pixels));
  if (!image) return image;
  // libpng owns the ICC and EXIF bytes and frees them with the Decoder, so they are copied into
  // the image.
  png_charp icc_name = nullptr;
  png_bytep icc = nullptr;
  png_uint_32 icc_len = 0;
  int icc_comp = 0;
  if (png_get_iCCP(p, info, &icc_name, &icc_comp, &icc, &icc_len) != 0 && icc != nullptr)
    image->icc_profile.emplace(icc, icc + icc_len);
  png_bytep exif = nullptr;
  png_uint_32 exif_len = 0;
  if (png_get_eXIf_1(p, info, &exif_len, &exif) != 0 && exif != nullptr)
    image->metadata.exif.emplace(exif, exif + exif_len);
  for (auto& list : tc.lists)
    for (auto& pair : list) image->metadata.text.push_back(std::move(pair));
  if (tc.xmp) image->metadata.xmp.emplace(tc.xmp->begin(), tc.xmp->end());
  png_uint_32 rx = 0, ry = 0;
  int unit = 0;
  if (png_get_pHYs(p, info, &rx, &ry, &unit) != 0 && unit == PNG_RESOLUTION_METER && rx != 0 &&
      ry != 0)
    image->metadata.resolution = phys_resolution(rx, ry);
  image->cicp = anim.cicp;
  image->metadata.content_light_level = anim.cll;
  if (image_count >= 2)
    image->warnings.push_back(warning::FramesSkipped{image_count <= 0xFFFFFFFFu ? 1u : 0u,
                                                     std::uint32_t(image_count)});
  return image;
}

// Makes decode's header and data size checks without returning pixels. Orientation comes from an
// eXIf chunk ahead of the first IDAT, as this Decoder reads no further.
CodecResult<HeaderProbe> probe(Bytes file, const DecodeLimits& limits) {
  Decoder dec(file, limits.max_alloc);
  if (!dec.ready()) return fail(CodecError::limit("PNG decoder memory limit"));
  dec.configure(true);
  png_structp p = dec.png;
  png_infop info = dec.info;
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  if (!guarded(&dec.ctx, [&] {
        png_read_info(p, info);
        png_get_IHDR(p, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
      }))
    return fail(dec.error());
  if (auto ok = limits.check_dimensions(width, height); !ok) return fail(std::move(ok.error()));
  const unsigned stored_channels = colour == PNG_COLOR_TYPE_RGB ? 3
                                   : colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                   : colour == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                                                        : 1;
  const std::uint64_t bits = sat_mul(sat_mul(sat_mul(width, height), stored_channels), unsigned(depth));
  const std::uint64_t needed = bits / 8 + (bits % 8 != 0 ? 1 : 0);
  const std::uint64_t idat = idat_bytes(file);
  const std::uint64_t available = sat_add(sat_mul(idat, 1032), 1048576);
  if (needed > available)
    return fail(CodecError::limit(
        fmt::format("{} bytes of PNG image data cannot make {} bytes of image", idat, needed)));
  // An interlaced image can get the same trial decode as in decode, so probing one may take as
  // long as reading its pixels.
  if (interlace == PNG_INTERLACE_ADAM7) {
    int out_channels = 0, out_depth = 0;
    if (!guarded(&dec.ctx, [&] {
          png_set_expand(p);
          png_read_update_info(p, info);
          out_channels = png_get_channels(p, info);
          out_depth = png_get_bit_depth(p, info);
        }))
      return fail(dec.error());
    const std::uint64_t row_bits = sat_mul(sat_mul(width, unsigned(out_channels)), unsigned(out_depth));
    std::uint64_t out_size = 0;
    if (__builtin_mul_overflow(row_bits / 8 + (row_bits % 8 != 0), std::uint64_t(height), &out_size))
      return fail(CodecError::malformed(kPng, "image too large"));
    if (out_size > 8589934592u) return fail(CodecError::limit("PNG output exceeds max_alloc"));
    if (out_size > available)
      if (auto ok = check_interlaced_stream(file, limits); !ok) return fail(std::move(ok.error()));
  }
  const AnimationInfo anim = walk_header_chunks(file);
  HeaderProbe out{width, height, 1};
  // For an animation whose default image is its first frame, that frame's own size is reported;
  // decode by contrast refuses a size that differs from IHDR.
  if (anim.frames && anim.default_frame) {
    out.width = anim.default_frame->first;
    out.height = anim.default_frame->second;
  }
  if (auto ok = limits.check_dimensions(out.width, out.height); !ok) return fail(std::move(ok.error()));
  png_bytep exif = nullptr;
  png_uint_32 exif_len = 0;
  if (png_get_eXIf_1(p, info, &exif_len, &exif) != 0 && exif != nullptr)
    out.orientation = tovira_metadata::exif::orientation(Bytes(exif, exif_len));
  return out;
}

}  // namespace tovira_image_codecs::png
