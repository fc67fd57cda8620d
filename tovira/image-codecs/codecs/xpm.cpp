/*
 * Decodes XPM text into an 8-bit RGBA image. The two accepted syntaxes, C source and the plain
 * XPM2 form, are first reduced to the same list of strings: a header, then the palette
 * definitions, then one string per row. From there decode runs a single path that checks the
 * header, builds a map from pixel key to colour and looks up each pixel. The map's keys are views
 * into that list, so the strings must stay alive and unchanged until the last pixel is written.
 */
#include "tovira/image-codecs/codecs/xpm.h"

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tovira_image_codecs::xpm {
namespace {

constexpr CodecFormat kXpm = CodecFormat::Xpm;

std::unexpected<CodecError> bad(std::string m) { return fail(CodecError::malformed(kXpm, std::move(m))); }

struct NamedColour {
  std::string_view name;
  std::uint8_t r, g, b;
};

constexpr NamedColour kColourNames[] = {
#include "tovira/image-codecs/codecs/xpm_colours.inc"
};

// Searched one by one after the main table has no match, so the order here is free.
constexpr NamedColour kExtraNames[] = {
    {"teal", 0, 128, 128}, {"olive", 128, 128, 0}, {"silver", 192, 192, 192}, {"fuchsia", 255, 0, 255}};

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

CodecResult<std::vector<std::string>> c_strings(std::string_view src) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < src.size()) {
    const char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      const std::size_t end = src.find("*/", i + 2);
      if (end == std::string_view::npos) return bad("unterminated C comment");
      i = end + 2;
    } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      const std::size_t end = src.find('\n', i + 2);
      i = end == std::string_view::npos ? src.size() : end + 1;
    } else if (c == '"') {
      std::string s;
      ++i;
      for (;;) {
        if (i >= src.size()) return bad("unterminated XPM string");
        const char d = src[i++];
        if (d == '"') break;
        if (d != '\\') {
          s += d;
          continue;
        }
        if (i >= src.size()) return bad("truncated C escape");
        const char e = src[i++];
        s += e == '0' ? '\0' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
      }
      out.push_back(std::move(s));
    } else {
      ++i;
    }
  }
  return out;
}

// Reads the XPM2 form, where each line is one string without quotes. The first line is the
// signature and is dropped. Blank lines and lines starting with '!' are skipped until the header
// is found; after that each line is kept, since '!' can be a pixel key and dropping a line would
// shift the rows.
std::vector<std::string> line_strings(std::string_view src) {
  std::vector<std::string> out;
  bool started = false;
  std::size_t i = 0;
  bool first = true;
  // With <=, text ending in a newline yields one more empty string. decode ignores strings beyond
  // the rows it needs.
  while (i <= src.size()) {
    std::size_t end = src.find('\n', i);
    if (end == std::string_view::npos) end = src.size();
    std::string_view line = src.substr(i, end - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
    } else if (started || (!line.empty() && line[0] != '!')) {
      started = true;
      out.emplace_back(line);
    }
    if (end == src.size()) break;
    i = end + 1;
  }
  return out;
}

// Parses the token at index at as an unsigned decimal with at most one leading '+'. A missing
// token and a malformed one give different messages naming the field.
CodecResult<std::uint64_t> parse_count(const char* field, const std::vector<std::string_view>& t,
                                       std::size_t at) {
  if (at >= t.size()) return bad(fmt::format("missing {}", field));
  std::string_view s = t[at];
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return bad(fmt::format("invalid {}", field));
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return bad(fmt::format("invalid {}", field));
    const std::uint64_t d = std::uint64_t(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
    // gives exactly the 64-bit maximum and passes, while 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (v > (~std::uint64_t{0} - d) / 10) return bad(fmt::format("invalid {}", field));
    v = v * 10 + d;
  }
  return v;
}

// Ranks the keys of a palette entry, colour over grey over four-level grey over mono. Zero means
// the token is not such a key, which decode also uses to find where a value ends.
int priority(std::string_view key) {
  if (key == "c") return 4;
  if (key == "g") return 3;
  if (key == "g4") return 2;
  if (key == "m") return 1;
  return 0;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Accepts "none" in any case as fully transparent, a hex colour with 1, 2 or 4 digits per channel,
// or a colour name. Anything else gives nullopt; everything but "none" is opaque.
std::optional<std::array<std::uint8_t, 4>> parse_colour(std::string_view s) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  if (s.size() == 4 && std::equal(s.begin(), s.end(), "none", [&](char a, char b) { return lower(a) == b; }))
    return std::array<std::uint8_t, 4>{0, 0, 0, 0};
  if (!s.empty() && s[0] == '#') {
    if (s.size() != 4 && s.size() != 7 && s.size() != 13) return std::nullopt;
    const std::size_t d = (s.size() - 1) / 3;
    const std::uint32_t m = (1u << (4 * d)) - 1;
    std::array<std::uint8_t, 4> out{0, 0, 0, 255};
    for (std::size_t c = 0; c < 3; ++c) {
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < d; ++k) {
        const int h = hex(s[1 + c * d + k]);
        if (h < 0) return std::nullopt;
        v = v * 16 + std::uint32_t(h);
      }
      // Scales a channel from 0..m to 0..255 with rounding. For one digit m is 15, so 8 becomes
      // (2040 + 7) / 15 = 136. With four digits the largest product, 65535 * 255, still fits 32
      // bits.
      out[c] = std::uint8_t((v * 255 + m / 2) / m);
    }
    return out;
  }
  std::string name;
  for (char c : s)
    if (c != ' ' && c != '-' && c != '_') name += lower(c);
  // The binary search needs kColourNames sorted by name in byte order, and its names must be in
  // the same reduced form to match.
  const auto it = std::lower_bound(std::begin(kColourNames), std::end(kColourNames), name,
                                   [](const NamedColour& a, const std::string& n) { return a.name < n; });
  if (it != std::end(kColourNames) && it->name == name) return std::array<std::uint8_t, 4>{it->r, it->g, it->b, 255};
  for (const auto& e : kExtraNames)
    if (e.name == name) return std::array<std::uint8_t, 4>{e.r, e.g, e.b, 255};
  return std::nullopt;
}

CodecResult<CodecImage> decode(Bytes bytes, const DecodeLimits& limits) {
  if (bytes.size() > 268435456) return fail(CodecError::limit("XPM source exceeds 256 MiB"));
  const std::string_view src(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<std::string> strings;
  if (src.starts_with("/* XPM */")) {
    auto s = c_strings(src);
    if (!s) return fail(std::move(s.error()));
    strings = std::move(*s);
  } else if (src.starts_with("! XPM2\n") || src.starts_with("! XPM2\r\n")) {
    strings = line_strings(src);
  } else {
    return bad("not an XPM2/XPM3 image");
  }
  if (strings.empty()) return bad("missing image header");
  if (!base::utf8::valid(strings[0])) return bad("non-UTF-8 XPM header");
  const auto values = split(strings[0]);
  std::uint64_t v[4];
  static constexpr const char* kFields[4] = {"width", "height", "palette size", "chars per pixel"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = parse_count(kFields[i], values, i);
    if (!n) return fail(std::move(n.error()));
    v[i] = *n;
  }
  const auto [width, height, palette_size, cpp] = v;
  // The limit of 8 on cpp, together with the 32-bit limits on width and height below, keeps width
  // * cpp and width * height within 64 bits.
  if (width == 0 || height == 0 || palette_size < 1 || palette_size > 65536 || cpp < 1 || cpp > 8)
    return bad("invalid XPM dimensions, palette size or chars per pixel");
  if (width > 0xFFFFFFFFu) return bad("width overflow");
  if (height > 0xFFFFFFFFu) return bad("height overflow");
  const auto w = std::uint32_t(width), h = std::uint32_t(height);
  if (auto ok = limits.check_image_size(w, h, ColorLayout::Rgba, SampleType::U8); !ok)
    return fail(std::move(ok.error()));
  // The list is known to be non-empty, and the second subtraction is reached only when the palette
  // fits, so neither can wrap. Surplus strings are allowed.
  if (strings.size() - 1 < palette_size || strings.size() - 1 - palette_size < height)
    return bad("truncated palette or image rows");

  std::unordered_map<std::string_view, std::array<std::uint8_t, 4>> palette;
  palette.reserve(std::size_t(palette_size));
  for (std::size_t i = 1; i <= palette_size; ++i) {
    const std::string_view def = strings[i];
    if (def.size() < cpp) return bad("truncated colour key");
    // The key is the first cpp bytes exactly as they stand and may contain spaces, so it is cut
    // off before the rest is split into words.
    const std::string_view rest = def.substr(cpp);
    if (!base::utf8::valid(rest)) return bad("invalid colour name");
    const auto tokens = split(rest);
    std::string chosen;
    int chosen_priority = 0;
    std::size_t t = 0;
    // Each pass takes a key and the words up to the next key. For "c light blue m white" the first
    // pass chooses "light blue" with priority 4, and the later "m" cannot replace it. The word "s"
    // also ends a value but has priority 0, so symbolic names are passed over.
    while (t < tokens.size()) {
      std::size_t end = t + 1;
      while (end < tokens.size() && priority(tokens[end]) == 0 && tokens[end] != "s") ++end;
      const int p = priority(tokens[t]);
      // A key without a value is ignored, and the strict comparison keeps the first of two equal
      // keys.
      if (p > 0 && end > t + 1 && p > chosen_priority) {
        chosen.clear();
        for (std::size_t k = t + 1; k < end; ++k) {
          if (k > t + 1) chosen += ' ';
          chosen += tokens[k];
        }
        chosen_priority = p;
      }
      t = end;
    }
    const auto colour = chosen_priority > 0 ? parse_colour(chosen) : std::nullopt;
    if (!colour) return bad("unsupported or missing XPM colour");
    if (!palette.emplace(def.substr(0, cpp), *colour).second) return bad("duplicate XPM palette key");
  }
  const std::size_t first_row = 1 + std::size_t(palette_size);
  const std::uint64_t row_len = width * cpp;
  // All row lengths are checked before the pixel buffer is reserved. The substr calls below depend
  // on it: each key lies wholly inside its row.
  for (std::size_t y = 0; y < h; ++y)
    if (strings[first_row + y].size() != row_len) return bad("XPM row has the wrong width");
  const std::uint64_t pixels = width * height;
  // Below 2^62 pixels, the multiplication by 4 in the reserve cannot wrap.
  if (pixels >= (std::uint64_t{1} << 62)) return bad("pixel size overflow");
  std::vector<std::uint8_t> out;
  try {
    out.reserve(std::size_t(pixels * 4));
  } catch (const std::exception&) {
    return bad("XPM pixel buffer is too large");
  }
  for (std::size_t y = 0; y < h; ++y) {
    const std::string_view row = strings[first_row + y];
    for (std::size_t x = 0; x < w; ++x) {
      const auto it = palette.find(row.substr(x * cpp, std::size_t(cpp)));
      // A key that the palette does not define fails the whole image; no substitute colour is
      // used.
      if (it == palette.end()) return bad("unknown palette key");
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
  }
  return CodecImage::create(w, h, ColorLayout::Rgba, SampleType::U8, std::move(out));
}

}  // namespace tovira_image_codecs::xpm
