#include "tovira/image-codecs/codecs/jp2.h"

#include <openjpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tovira_image_codecs::jp2 {
namespace {

constexpr CodecFormat kFormat = CodecFormat::Jp2;
constexpr std::uint64_t kMaxIcc = 4194304;  // 4 MiB

constexpr std::uint32_t tag(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
         std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

std::uint16_t be16(Bytes b, std::size_t at) { return std::uint16_t(b[at] << 8 | b[at + 1]); }
std::uint32_t be32(Bytes b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | std::uint32_t(b[at + 3]);
}
std::uint64_t be64(Bytes b, std::size_t at) {
  return std::uint64_t(be32(b, at)) << 32 | be32(b, at + 4);
}

struct Box {
  std::uint32_t type;
  Bytes content;
};

// The boxes of a range up to the first one that does not fit; what comes after a damaged box
// cannot be located, so it is treated as absent.
std::vector<Box> walk(Bytes range) {
  std::vector<Box> boxes;
  std::size_t at = 0;
  while (range.size() - at >= 8) {
    std::uint64_t length = be32(range, at);
    const std::uint32_t type = be32(range, at + 4);
    std::uint64_t header = 8;
    const std::uint64_t left = range.size() - at;
    if (length == 1) {
      if (left < 16) break;
      length = be64(range, at + 8);
      header = 16;
    } else if (length == 0) {
      length = left;
    }
    if (length < header || length > left) break;
    boxes.push_back({type, range.subspan(at + header, std::size_t(length - header))});
    at += std::size_t(length);
  }
  return boxes;
}

const Box* first_of(const std::vector<Box>& boxes, std::uint32_t type) {
  for (const Box& b : boxes)
    if (b.type == type) return &b;
  return nullptr;
}

bool is_codestream(Bytes input) {
  return input.size() >= 2 && input[0] == 0xFF && input[1] == 0x4F;
}

bool has_signature(Bytes input) {
  static constexpr std::uint8_t kSig[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                            0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  return input.size() >= 12 && std::memcmp(input.data(), kSig, 12) == 0;
}

std::optional<Bytes> first_header_box(Bytes input) {
  const auto top = walk(input);
  const Box* h = first_of(top, tag("jp2h"));
  if (!h) return std::nullopt;
  return h->content;
}

bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

struct Siz {
  std::uint32_t width, height, csiz;
  std::uint64_t tiles;
};

CodecResult<Siz> read_siz(Bytes cs) {
  const auto bad = [] { return fail(CodecError::malformed(kFormat, "invalid codestream SIZ")); };
  if (cs.size() < 42 || cs[0] != 0xFF || cs[1] != 0x4F || cs[2] != 0xFF || cs[3] != 0x51)
    return bad();
  const std::uint32_t lsiz = be16(cs, 4);
  const std::uint32_t xsiz = be32(cs, 8), ysiz = be32(cs, 12), xo = be32(cs, 16),
                      yo = be32(cs, 20), xt = be32(cs, 24), yt = be32(cs, 28),
                      xto = be32(cs, 32), yto = be32(cs, 36);
  const std::uint32_t csiz = be16(cs, 40);
  if (csiz < 1 || lsiz != 38 + 3 * csiz || std::uint64_t(lsiz) + 4 > cs.size()) return bad();
  if (xsiz < xo || ysiz < yo || xt < 1 || xsiz < xto || yt < 1 || ysiz < yto) return bad();
  const std::uint64_t across = (std::uint64_t(xsiz - xto) + xt - 1) / xt;
  const std::uint64_t down = (std::uint64_t(ysiz - yto) + yt - 1) / yt;
  std::uint64_t tiles = 0;
  if (!mul(across, down, tiles)) return bad();
  if (tiles < 1 || tiles > 65535)
    return fail(CodecError::malformed(kFormat, "invalid tile count"));
  return Siz{xsiz - xo, ysiz - yo, csiz, tiles};
}

// The bytes the tile-parts of a codestream declare (Psot; 0, a last tile-part, runs to the
// end), over every SOT marker segment (FF 90, Lsot 10) in it: coded data never holds FF 90, so
// only a comment's bytes could add one that is not a tile-part. The decoder reads leniently: a
// tile-part that claims more bytes than the codestream holds is only a warning to it, and it
// sets the declared length aside before reading, up to 4 GiB for a file of a hundred bytes; and
// it finds tile-parts its own way (past unknown markers, say), so every SOT is counted.
std::uint64_t declared_tile_part_bytes(Bytes cs) {
  constexpr std::size_t kSegment = 12;  // FF 90, Lsot, Isot, Psot, TPsot, TNsot
  std::uint64_t total = 0;
  for (std::size_t at = 0; cs.size() - at >= kSegment;) {
    const void* hit = std::memchr(cs.data() + at, 0xFF, cs.size() - at - (kSegment - 1));
    if (hit == nullptr) break;
    at = std::size_t(static_cast<const std::uint8_t*>(hit) - cs.data());
    if (cs[at + 1] == 0x90 && be16(cs, at + 2) == 10) {
      const std::uint32_t psot = be32(cs, at + 6);
      total += psot != 0 ? psot : cs.size() - at;
      at += kSegment;
    } else {
      ++at;
    }
  }
  return total;
}

// ---- the OpenJPEG side ----

struct Memory {
  Bytes data;
  std::uint64_t pos = 0;
};

OPJ_SIZE_T read_fn(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* m = static_cast<Memory*>(user);
  if (m->pos >= m->data.size()) return OPJ_SIZE_T(-1);
  const std::size_t take = std::min<std::uint64_t>(n, m->data.size() - m->pos);
  std::memcpy(buffer, m->data.data() + m->pos, take);
  m->pos += take;
  return take;
}

OPJ_OFF_T skip_fn(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<Memory*>(user);
  if (n < 0) {
    if (std::uint64_t(-n) > m->pos) return -1;
    m->pos -= std::uint64_t(-n);
    return n;
  }
  m->pos = std::min<std::uint64_t>(m->data.size(), m->pos + std::uint64_t(n));
  return n;
}

OPJ_BOOL seek_fn(OPJ_OFF_T to, void* user) {
  auto* m = static_cast<Memory*>(user);
  if (to < 0 || std::uint64_t(to) > m->data.size()) return OPJ_FALSE;
  m->pos = std::uint64_t(to);
  return OPJ_TRUE;
}

// The decoder's messages belong to one call: a handler per codec, never the global default.
void on_error(const char* msg, void* user) {
  auto* text = static_cast<std::string*>(user);
  if (!text->empty() || !msg) return;
  *text = msg;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == ' ' ||
                            text->back() == '.'))
    text->pop_back();
}
void on_quiet(const char*, void*) {}

struct CodecDeleter {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamDeleter {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageDeleter {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};

CodecError decoder_error(const std::string& text) {
  return CodecError::malformed(kFormat, text.empty() ? "JPEG 2000 decoding failed" : text);
}

// Colour channels named by an ICC profile's data colour space; 0 for anything else.
std::uint32_t icc_channels(const std::uint8_t* icc, std::uint32_t len) {
  if (!icc || len < 20) return 0;
  const std::uint32_t sig = be32(Bytes(icc, len), 16);
  if (sig == tag("GRAY")) return 1;
  if (sig == tag("RGB ") || sig == tag("Lab ") || sig == tag("XYZ ") || sig == tag("YCbr") ||
      sig == tag("Luv ") || sig == tag("Yxy ") || sig == tag("HSV ") || sig == tag("HLS ") ||
      sig == tag("CMY ") || sig == tag("3CLR"))
    return 3;
  if (sig == tag("CMYK") || sig == tag("4CLR")) return 4;
  if (sig == tag("2CLR")) return 2;
  return 0;
}

// A component sample at an output pixel: signed samples shifted to unsigned, clamped to the
// component's range, subsampled components replicated over their sampling cell.
struct Plane {
  const opj_image_comp_t* c;
  std::uint64_t max;
  std::int64_t offset;
  std::uint32_t at(std::uint32_t x0, std::uint32_t y0, std::uint32_t x, std::uint32_t y) const {
    std::int64_t cx = std::int64_t((std::uint64_t(x0) + x) / c->dx) - std::int64_t(c->x0);
    std::int64_t cy = std::int64_t((std::uint64_t(y0) + y) / c->dy) - std::int64_t(c->y0);
    cx = std::clamp<std::int64_t>(cx, 0, std::int64_t(c->w) - 1);
    cy = std::clamp<std::int64_t>(cy, 0, std::int64_t(c->h) - 1);
    const std::int64_t v = std::int64_t(c->data[std::size_t(cy) * c->w + std::size_t(cx)]) + offset;
    return std::uint32_t(std::clamp<std::int64_t>(v, 0, std::int64_t(max)));
  }
  std::uint8_t to8(std::uint32_t v) const {
    return max == 255 ? std::uint8_t(v) : std::uint8_t((std::uint64_t(v) * 255 + max / 2) / max);
  }
};

}  // namespace

bool jp2_holds_jpx_content(Bytes range, unsigned depth) {
  if (depth > 15) return true;
  for (const Box& b : walk(range)) {
    if (b.type == tag("comp") || b.type == tag("ftbl") || b.type == tag("jp2c") ||
        b.type == tag("jpch") || b.type == tag("jplh"))
      return true;
    if (b.type == tag("asoc") && jp2_holds_jpx_content(b.content, depth + 1)) return true;
  }
  return false;
}

PaletteCheck validate_jp2_palette(Bytes input, std::uint32_t csiz) {
  using State = PaletteCheck::State;
  if (is_codestream(input)) return {};
  const auto header = first_header_box(input);
  if (!header) return {};
  const auto inner = walk(*header);
  const Box* pclr = first_of(inner, tag("pclr"));
  if (!pclr) return {};
  const Bytes p = pclr->content;
  if (p.size() < 3) return {State::Invalid, 0};
  const std::uint32_t npc = p[2];
  if (npc < 1 || p.size() < npc + 3) return {State::Invalid, 0};
  for (std::uint32_t i = 0; i < npc; ++i)
    if (p[3 + i] > 30) return {State::Invalid, 0};
  if (const Box* cmap = first_of(inner, tag("cmap"))) {
    const Bytes m = cmap->content;
    if (m.size() != 4 * std::size_t(npc)) return {State::Invalid, 0};
    for (std::uint32_t i = 0; i < npc; ++i) {
      const std::uint32_t cmp = be16(m, 4 * i), mtyp = m[4 * i + 2], pcol = m[4 * i + 3];
      if (cmp >= csiz) return {State::Invalid, 0};
      if (!(mtyp == 0 || (mtyp == 1 && pcol < npc))) return {State::Invalid, 0};
    }
  }
  return {State::Valid, npc};
}

std::optional<std::uint32_t> validate_jp2_channel_definitions(Bytes input) {
  if (is_codestream(input)) return std::nullopt;
  const auto header = first_header_box(input);
  if (!header) return std::nullopt;
  const auto inner = walk(*header);
  const Box* cdef = first_of(inner, tag("cdef"));
  if (!cdef) return std::nullopt;
  const Bytes d = cdef->content;
  if (d.size() < 2) return 0u;
  const std::uint32_t n = be16(d, 0);
  if (n == 0 || d.size() != 2 + 6 * std::size_t(n)) return 0u;
  std::vector<std::array<std::uint16_t, 3>> entries(n);
  for (std::uint32_t i = 0; i < n; ++i)
    entries[i] = {be16(d, 2 + 6 * i), be16(d, 4 + 6 * i), be16(d, 6 + 6 * i)};
  std::sort(entries.begin(), entries.end());
  const bool alpha = entries.back()[1] == 1 && entries.back()[2] == 0;
  const std::uint32_t colours = alpha ? n - 1 : n;
  std::vector<bool> used(colours + 1, false);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto& [cn, typ, asoc] = entries[i];
    if (cn != i) return 0u;
    if (i < colours) {
      if (typ != 0 || asoc < 1 || asoc > colours || used[asoc]) return 0u;
      used[asoc] = true;
    }
  }
  return n;
}

CodecResult<CodecImage> decode_jp2(Bytes input, const DecodeLimits& limits) {
  // Container rules: what a plain JP2 reader may not silently misread.
  if (has_signature(input)) {
    const auto top = walk(input);
    unsigned codestreams = 0;
    for (const Box& b : top) {
      const bool jpx = b.type == tag("comp") || b.type == tag("ftbl") || b.type == tag("jplh") ||
                       b.type == tag("jpch") || (b.type == tag("jp2c") && ++codestreams > 1) ||
                       (b.type == tag("asoc") && jp2_holds_jpx_content(b.content, 0));
      if (jpx)
        return fail(CodecError::unsupported(kFormat, "unsupported color space or JPX content"));
    }
    const auto is_header = [](const Box& b) { return b.type == tag("jp2h"); };
    if (std::count_if(top.begin(), top.end(), is_header) != 1)
      return fail(CodecError::malformed(kFormat, "invalid JP2 header boxes"));
    const Box* header = first_of(top, tag("jp2h"));
    if (header->content.size() >= 8) {
      const auto inner = walk(header->content);
      for (std::uint32_t t : {tag("pclr"), tag("cmap"), tag("cdef")}) {
        if (std::count_if(inner.begin(), inner.end(), [t](const Box& b) { return b.type == t; }) >= 2)
          return fail(CodecError::malformed(kFormat, "invalid JP2 header boxes"));
      }
    }
  }

  Bytes codestream;
  if (is_codestream(input)) {
    codestream = input;
  } else {
    const auto top = walk(input);
    const Box* c = first_of(top, tag("jp2c"));
    if (!c) return fail(CodecError::malformed(kFormat, "invalid codestream SIZ"));
    codestream = c->content;
  }
  auto siz = read_siz(codestream);
  if (!siz) return fail(siz.error());

  {
    const std::uint64_t w = siz->width, h = siz->height, c = siz->csiz;
    std::uint64_t pixels = 0, samples = 0, bytes = 0, tile_bytes = 0;
    const bool over = w == 0 || h == 0 || w > limits.max_width || h > limits.max_height ||
                      !mul(w, h, pixels) || pixels > limits.max_pixels ||
                      !mul(pixels, c, samples) || samples >= (std::uint64_t(1) << 62) ||
                      !mul(samples, 4, bytes) || bytes > limits.max_alloc ||
                      !mul(siz->tiles * c, 256, tile_bytes) || tile_bytes > limits.max_alloc;
    if (over)
      return fail(CodecError::limit(
          fmt::format("dimensions {}x{} exceed decode limits", siz->width, siz->height)));
  }

  if (const std::uint64_t tile_parts = declared_tile_part_bytes(codestream); tile_parts > limits.max_alloc)
    return fail(CodecError::limit(
        fmt::format("tile-part lengths {} exceed max_alloc {}", tile_parts, limits.max_alloc)));

  const auto header = first_header_box(input);
  if (header) {
    for (const Box& b : walk(*header))
      if (b.type == tag("colr") && b.content.size() > kMaxIcc + 3)
        return fail(CodecError::unsupported(kFormat, "ICC profile exceeds 4 MiB limit"));
  }

  const PaletteCheck palette = validate_jp2_palette(input, siz->csiz);
  if (palette.state == PaletteCheck::State::Invalid)
    return fail(CodecError::malformed(kFormat, "invalid JP2 palette"));
  const bool has_palette = palette.state == PaletteCheck::State::Valid;
  if (has_palette) {
    const auto inner = walk(*header);
    const Box* pclr = first_of(inner, tag("pclr"));
    if (pclr && pclr->content.size() >= 2) {
      const std::uint64_t entries = be16(pclr->content, 0);
      if ((palette.columns + 3) * entries * 8 > limits.max_alloc)
        return fail(CodecError::limit("JP2 palette exceeds max_alloc"));
    }
  }

  // Open the decoder on the whole input, from memory, leniently, at full resolution.
  const bool bare = is_codestream(input);
  std::string message;
  std::unique_ptr<opj_codec_t, CodecDeleter> codec(
      opj_create_decompress(bare ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
  if (!codec) return fail(decoder_error(message));
  opj_set_error_handler(codec.get(), on_error, &message);
  opj_set_warning_handler(codec.get(), on_quiet, nullptr);
  opj_set_info_handler(codec.get(), on_quiet, nullptr);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  params.cp_reduce = 0;
  if (!opj_setup_decoder(codec.get(), &params)) return fail(decoder_error(message));
  opj_decoder_set_strict_mode(codec.get(), OPJ_FALSE);

  Memory memory{input, 0};
  std::unique_ptr<opj_stream_t, StreamDeleter> stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE));
  if (!stream) return fail(decoder_error(message));
  opj_stream_set_user_data(stream.get(), &memory, nullptr);
  opj_stream_set_user_data_length(stream.get(), input.size());
  opj_stream_set_read_function(stream.get(), read_fn);
  opj_stream_set_skip_function(stream.get(), skip_fn);
  opj_stream_set_seek_function(stream.get(), seek_fn);

  opj_image_t* raw_image = nullptr;
  if (!opj_read_header(stream.get(), codec.get(), &raw_image)) {
    opj_image_destroy(raw_image);
    return fail(decoder_error(message));
  }
  std::unique_ptr<opj_image_t, ImageDeleter> image(raw_image);
  if (image->x1 <= image->x0 || image->y1 <= image->y0 || image->numcomps == 0)
    return fail(decoder_error(message));
  const std::uint32_t width = image->x1 - image->x0, height = image->y1 - image->y0;

  // Colour channels: a bare codestream says nothing about colour, so its component count
  // decides. sYCC is converted to RGB below; e-YCC and unknown spaces are refused.
  std::uint32_t colours = 0;
  bool sycc = false;
  bool keep_icc = false;
  const std::uint32_t components = has_palette ? palette.columns : image->numcomps;
  // OpenJPEG settles the colour space only while decoding, so it is read here from the first
  // "colr" box, the one a JP2 reader honours.
  Bytes icc;
  if (bare) {
    colours = components >= 3 ? 3 : 1;
  } else if (header) {
    const auto inner = walk(*header);
    const Box* spec = first_of(inner, tag("colr"));
    if (spec && spec->content.size() >= 3) {
      const Bytes c = spec->content;
      if (c[0] == 1 && c.size() >= 7) {
        switch (be32(c, 3)) {
          case 17: colours = 1; break;
          case 16: colours = 3; break;
          case 18: colours = 3; sycc = true; break;
          case 12: colours = 4; break;
          default: break;
        }
      } else if (c[0] == 2 || c[0] == 3) {
        icc = c.subspan(3);
        const std::uint32_t n = icc_channels(icc.data(), std::uint32_t(std::min<std::size_t>(icc.size(), kMaxIcc + 1)));
        if ((n == 1 || n == 3 || n == 4) && icc.size() <= kMaxIcc) {
          colours = n;
          keep_icc = true;
        }
      }
    }
  }
  if (colours == 0)
    return fail(CodecError::unsupported(kFormat, "unsupported JPEG 2000 color space"));

  // The opacity channel is the one the channel definitions flag; the decoder marks it on its
  // component after decoding, so the definitions announce it here.
  const auto definitions = validate_jp2_channel_definitions(input);
  bool alpha = false;
  if (definitions && *definitions > 0 && header) {
    const auto inner = walk(*header);
    const Box* cdef = first_of(inner, tag("cdef"));
    const Bytes d = cdef->content;
    for (std::uint32_t i = 0; i < *definitions; ++i) {
      const std::uint16_t typ = be16(d, 4 + 6 * i);
      if (typ == 1 || typ == 2) alpha = true;
    }
  }
  const std::uint32_t out_channels = colours + (alpha ? 1 : 0);
  if (has_palette && palette.columns != out_channels)
    return fail(CodecError::malformed(kFormat, "JP2 palette columns do not match output channels"));
  if (definitions &&
      (*definitions != out_channels || *definitions != (has_palette ? palette.columns : siz->csiz)))
    return fail(CodecError::malformed(kFormat,
                                      "JP2 channel definitions do not match output channels"));

  static constexpr ColorLayout kLayouts[2][5] = {
      {ColorLayout::Gray, ColorLayout::Gray, ColorLayout::Gray, ColorLayout::Rgb, ColorLayout::Cmyk},
      {ColorLayout::GrayA, ColorLayout::GrayA, ColorLayout::GrayA, ColorLayout::Rgba, ColorLayout::CmykA}};
  const ColorLayout layout = kLayouts[alpha ? 1 : 0][colours];
  if (auto ok = limits.check_image_size(width, height, layout, SampleType::U8); !ok)
    return fail(ok.error());

  {
    const std::uint64_t wh = std::uint64_t(width) * height;
    std::uint64_t planes = std::max<std::uint64_t>(siz->csiz, out_channels);
    if (has_palette) planes = std::max<std::uint64_t>(planes, palette.columns);
    std::uint64_t out = 0, plane = 0, scratch = 0, tail = 0, sum = 0, total = 0;
    if (!mul(wh, out_channels, out)) return fail(CodecError::limit("sample count overflow"));
    if (!mul(wh, planes, plane) || plane >= (std::uint64_t(1) << 62))
      return fail(CodecError::limit("plane overflow"));
    if (!mul(plane, 4, scratch) || !add(plane, wh, tail) || !mul(tail, 8, tail))
      return fail(CodecError::limit("scratch overflow"));
    if (!add(out, scratch, sum) || !add(sum, tail, total))
      return fail(CodecError::limit("memory overflow"));
    if (total > limits.max_alloc)
      return fail(CodecError::limit(
          fmt::format("working set {} exceeds max_alloc {}", total, limits.max_alloc)));
  }

  if (!opj_decode(codec.get(), stream.get(), image.get()) ||
      !opj_end_decompress(codec.get(), stream.get()))
    return fail(decoder_error(message));

  // Pick the decoded planes: colour components in the decoder's order, then the flagged one.
  std::vector<Plane> planes;
  const opj_image_comp_t* alpha_plane = nullptr;
  for (std::uint32_t i = 0; i < image->numcomps; ++i) {
    const opj_image_comp_t& c = image->comps[i];
    if (!c.data || c.w == 0 || c.h == 0 || c.dx == 0 || c.dy == 0 || c.prec < 1 || c.prec > 31)
      return fail(CodecError::malformed(kFormat, "decoded component is empty or out of range"));
    if (c.alpha) {
      if (!alpha_plane) alpha_plane = &c;
    } else if (planes.size() < colours) {
      const std::uint64_t max = (std::uint64_t(1) << c.prec) - 1;
      planes.push_back({&c, max, c.sgnd ? std::int64_t(1) << (c.prec - 1) : 0});
    }
  }
  if (alpha && alpha_plane) {
    const std::uint64_t max = (std::uint64_t(1) << alpha_plane->prec) - 1;
    planes.push_back({alpha_plane, max,
                      alpha_plane->sgnd ? std::int64_t(1) << (alpha_plane->prec - 1) : 0});
  }
  if (planes.size() != out_channels)
    return fail(CodecError::malformed(kFormat, "decoded components do not match the header"));

  std::vector<std::uint8_t> pixels;
  try {
    pixels.assign(std::size_t(width) * height * out_channels, 0);
  } catch (const std::bad_alloc&) {
    return fail(CodecError::limit("working set exceeds available memory"));
  }
  const std::uint32_t x0 = image->x0, y0 = image->y0;
  std::size_t o = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      if (sycc) {
        // Full-range BT.601, as IEC 61966-2-1 defines sYCC.
        const Plane& py = planes[0];
        const double yy = double(py.at(x0, y0, x, y)) / double(py.max);
        const auto chroma = [&](const Plane& p) {
          return (double(p.at(x0, y0, x, y)) - double(p.max / 2 + 1)) / double(p.max);
        };
        const double cb = chroma(planes[1]), cr = chroma(planes[2]);
        const double rgb[3] = {yy + 1.402 * cr, yy - 0.344136 * cb - 0.714136 * cr,
                               yy + 1.772 * cb};
        for (double v : rgb) pixels[o++] = std::uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255));
        for (std::size_t k = 3; k < planes.size(); ++k)
          pixels[o++] = planes[k].to8(planes[k].at(x0, y0, x, y));
      } else {
        for (const Plane& p : planes) pixels[o++] = p.to8(p.at(x0, y0, x, y));
      }
    }
  }

  auto result = CodecImage::create(width, height, layout, SampleType::U8, std::move(pixels));
  if (!result) return result;
  if (keep_icc) result->icc_profile.emplace(icc.begin(), icc.end());
  return result;
}

}  // namespace tovira_image_codecs::jp2
