// The Radiance HDR reader behind the decoder interface: the text header (RGBE data only), the
// standard -Y h +X w resolution line, and flat, old-style or adaptive run-length scan lines,
// turned into 32-bit float RGB.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "tovira/image-codecs/backend.h"

namespace tovira_image_codecs::backend {
namespace {

// Returns the line at p without its line ending and moves p past the newline. Text that ends
// without a newline counts as no line, so a truncated header is reported as missing its end. The
// view points into b.
std::optional<std::string_view> next_line(Bytes b, std::size_t& p) {
  if (p >= b.size()) return std::nullopt;
  const std::size_t start = p;
  while (p < b.size() && b[p] != '\n') ++p;
  if (p >= b.size()) return std::nullopt;
  std::string_view line(reinterpret_cast<const char*>(b.data() + start), p - start);
  ++p;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The whole string must be digits: signs, blanks, an empty string and values past 32 bits are
// refused.
bool parse_u32(std::string_view s, std::uint32_t& v) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// Checks the text header and size at once, but leaves the pixels to the read callback, so errors
// in the scan lines surface only when that is called.
LibraryResult<Decoder> open_hdr(Bytes bytes, const Limits& limits) {
  std::size_t p = 0;
  const auto first = next_line(bytes, p);
  if (!first || !(first->starts_with("#?RADIANCE") || first->starts_with("#?RGBE")))
    return lib_fail(ErrorClass::Other, "not a Radiance HDR file");
  for (;;) {
    const auto line = next_line(bytes, p);
    if (!line) return lib_fail(ErrorClass::Other, "the Radiance header has no end");
    // The blank line ends the header. Lines other than FORMAT are passed over, so an EXPOSURE
    // entry does not change the pixels, and a missing FORMAT is accepted.
    if (line->empty()) break;
    if (line->starts_with("FORMAT=") && *line != "FORMAT=32-bit_rle_rgbe")
      return lib_fail(ErrorClass::Unsupported, fmt::format("unsupported Radiance data {}", line->substr(7)));
  }
  const auto res = next_line(bytes, p);
  if (!res) return lib_fail(ErrorClass::Other, "the Radiance resolution line is missing");
  std::string_view r = *res;
  std::uint32_t w = 0, h = 0;
  const std::size_t x_at = r.find(" +X ");
  if (!r.starts_with("-Y ") || x_at == std::string_view::npos) {
    // A well-formed line with another axis order or direction is reported as unsupported, not as
    // damaged.
    if (r.size() >= 2 && (r[0] == '+' || r[0] == '-') && (r[1] == 'X' || r[1] == 'Y'))
      return lib_fail(ErrorClass::Unsupported, fmt::format("unsupported Radiance orientation {}", r));
    return lib_fail(ErrorClass::Other, "invalid Radiance resolution line");
  }
  // In "-Y 480 +X 640" x_at is 6, so the height is the 3 characters from 3 and the width starts at
  // 10. For "-Y +X 5" x_at is 2 and the length wraps to a huge count, but the text then begins
  // with a plus and parse_u32 refuses it.
  if (!parse_u32(r.substr(3, x_at - 3), h) || !parse_u32(r.substr(x_at + 4), w))
    return lib_fail(ErrorClass::Other, "invalid Radiance resolution line");
  if (auto ok = check_library_size(w, h, limits); !ok) return std::unexpected(ok.error());
  Decoder d;
  d.format = BackendFormat::Hdr;
  d.width = w;
  d.height = h;
  d.limits = limits;
  d.colour = ColourType::Rgb32F;
  const std::size_t data_at = p;
  d.read = [bytes, w, h, data_at](const Limits& lim) -> LibraryResult<std::vector<std::uint8_t>> {
    const std::uint64_t pixels = std::uint64_t(w) * h;
    // Three floats make 12 bytes a pixel. The limits are the ones given to this call, not those
    // from opening.
    if (auto ok = check_library_alloc(pixels * 12, lim); !ok) return std::unexpected(ok.error());
    std::vector<std::uint8_t> out(std::size_t(pixels * 12));
    std::vector<std::uint8_t> rgbe(std::size_t(w) * 4);
    const std::size_t n = bytes.size();
    std::size_t p = data_at;
    const auto truncated = [] { return lib_fail(ErrorClass::Other, "the Radiance data ends before the image"); };
    for (std::uint32_t y = 0; y < h; ++y) {
      // An adaptive line begins 2, 2 and the width in two bytes; for width 1000 that is 2, 2, 3,
      // 232. The choice is made anew for each row, and a row without the marker is read as flat
      // pixels, possibly with old-style runs.
      if (w >= 8 && w <= 32767 && n - p >= 4 && bytes[p] == 2 && bytes[p + 1] == 2 &&
          (std::uint32_t(bytes[p + 2]) << 8 | bytes[p + 3]) == w) {
        p += 4;
        // The four components are stored as separate runs, the full width of one before the next,
        // and are interleaved into rgbe here.
        for (unsigned c = 0; c < 4; ++c) {
          std::uint32_t x = 0;
          while (x < w) {
            if (p >= n) return truncated();
            unsigned count = bytes[p++];
            // Above 128 the byte is a run: 131 repeats the next byte 3 times. From 1 to 128 it is
            // the number of literal bytes that follow.
            if (count > 128) {
              count -= 128;
              if (p >= n) return truncated();
              if (count > w - x) return lib_fail(ErrorClass::Other, "a Radiance run passes the end of its scan line");
              const std::uint8_t v = bytes[p++];
              for (unsigned i = 0; i < count; ++i) rgbe[(x++) * 4 + c] = v;
            } else {
              if (count == 0 || count > w - x)
                return lib_fail(ErrorClass::Other, "invalid Radiance run length");
              if (n - p < count) return truncated();
              for (unsigned i = 0; i < count; ++i) rgbe[(x++) * 4 + c] = bytes[p++];
            }
          }
        }
      } else {
        std::uint32_t x = 0;
        unsigned shift = 0;
        while (x < w) {
          if (n - p < 4) return truncated();
          const std::uint8_t* q = bytes.data() + p;
          p += 4;
          if (q[0] == 1 && q[1] == 1 && q[2] == 1) {  // repeat the previous pixel
            if (x == 0) return lib_fail(ErrorClass::Other, "a Radiance run has no pixel to repeat");
            // Consecutive markers supply higher bytes of one count: 1,1,1,44 then 1,1,1,1 repeats
            // 44 + 256 = 300 times. An ordinary pixel resets the shift.
            const std::uint64_t count = std::uint64_t(q[3]) << shift;
            if (count > w - x) return lib_fail(ErrorClass::Other, "a Radiance run passes the end of its scan line");
            // Copying from x - 1 works for the whole run, as the pixel just written becomes the
            // source of the next.
            for (std::uint64_t i = 0; i < count; ++i, ++x)
              std::memcpy(&rgbe[x * 4], &rgbe[(x - 1) * 4], 4);
            shift = std::min(shift + 8, 24u);
          } else {
            std::memcpy(&rgbe[x * 4], q, 4);
            ++x;
            shift = 0;
          }
        }
      }
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* q = &rgbe[x * 4];
        float f[3] = {0, 0, 0};
        if (q[3] != 0) {
          // The exponent is biased by 128, and 8 more turns the byte into a fraction of 256. Bytes
          // 128, 64, 32 with exponent 129 get scale 2^-7 and give 1.0, 0.5, 0.25. Exponent 0 means
          // black.
          const float scale = std::ldexp(1.0f, int(q[3]) - 136);
          for (int c = 0; c < 3; ++c) f[c] = float(q[c]) * scale;
        }
        std::memcpy(out.data() + (std::uint64_t(y) * w + x) * 12, f, 12);
      }
    }
    return out;
  };
  return d;
}

}  // namespace tovira_image_codecs::backend
