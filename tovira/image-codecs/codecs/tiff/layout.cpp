/*
 * Turns the fields of one chosen TIFF directory into a TiffLayout that says how large the image
 * is, how its strips or tiles are laid out and what each sample means. The work has two stages
 * that share the layout object. read_layout checks the tags, plans the chunks, finds the alpha
 * sample and produces overlays that may show the decoder a different photometric from the file's.
 * derive_colour_type then names the colour type that results from the patched photometric, and
 * decide_colour combines that name with the file's own photometric to settle the output. The
 * second stage depends on colour_map, has_alpha, reorder and sample_class already being set, so
 * the order cannot be swapped. Bad input comes back as an error value.
 */
#include "tovira/image-codecs/codecs/tiff/layout.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tovira_image_codecs::tiff {
namespace {

constexpr CodecFormat kTiff = CodecFormat::Tiff;

CodecError malformed(std::string m) { return CodecError::malformed(kTiff, std::move(m)); }
CodecError unsupported(std::string m) { return CodecError::unsupported(kTiff, std::move(m)); }

// Gives the fallback both when the tag is absent and when its first value cannot be read, so it
// suits only tags with a usable default. read_layout uses it for SampleFormat and Compression, but
// not for PhotometricInterpretation, which has to be present.
std::uint64_t first_value(const TiffSource& s, const Fields& f, std::uint16_t tag,
                          std::uint64_t fallback) {
  if (const TiffField* field = find(f, tag))
    if (auto v = s.unsigned_at(*field, 0)) return *v;
  return fallback;
}

std::vector<std::uint8_t> encode(std::uint64_t v, unsigned width, bool le) {
  std::vector<std::uint8_t> out(width);
  // Byte i of the value goes to index i in little-endian order and to the mirrored index
  // otherwise. For v = 0x1234 and width 4 that gives 34 12 00 00 or 00 00 12 34.
  for (unsigned i = 0; i < width; ++i) out[le ? i : width - 1 - i] = std::uint8_t(v >> (8 * i));
  return out;
}

}  // namespace

std::uint32_t class_bytes(SampleClass c) {
  switch (c) {
    // Packed covers samples of 1, 2 and 4 bits, several of which can share a byte, so the 1
    // returned here is not the size of one packed sample.
    case SampleClass::Packed: case SampleClass::U8: return 1;
    case SampleClass::U16: case SampleClass::F16: return 2;
    case SampleClass::U32: case SampleClass::F32: return 4;
    default: return 8;
  }
}

std::string ColourType::name() const {
  // Indexed by the numeric value of DecoderColour, so the strings must stay in the same order as
  // the enumerators. Multiband and Other return earlier with their sample counts, and their
  // entries only keep the table aligned.
  static constexpr const char* kNames[] = {"Gray", "RGB", "Palette", "GrayA", "RGBA", "CMYK",
                                           "CMYKA", "YCbCr", "Lab", "Multiband", "Other"};
  if (kind == DecoderColour::Multiband)
    return fmt::format("Multiband({} samples, {}-bit)", samples, bits);
  if (kind == DecoderColour::Other)
    return fmt::format("photometric {} with {} samples of {} bits", photometric, samples, bits);
  return fmt::format("{}({}-bit)", kNames[std::size_t(kind)], bits);
}

// Maps SampleFormat and depth to a storage class. Format 1 is unsigned integer, 2 signed and 3
// floating point; a depth without a class, such as 12-bit unsigned, falls through to the last
// error.
CodecResult<SampleClass> sample_class(std::uint64_t format, std::uint64_t bits) {
  if (format == 1) {
    switch (bits) {
      case 1: case 2: case 4: return SampleClass::Packed;
      case 8: return SampleClass::U8;
      case 16: return SampleClass::U16;
      case 32: return SampleClass::U32;
      case 64: return SampleClass::U64;
      default: break;
    }
  } else if (format == 2) {
    return fail(unsupported("signed integer samples"));
  } else if (format == 3) {
    if (bits == 16) return SampleClass::F16;
    if (bits == 32) return SampleClass::F32;
    if (bits == 64) return SampleClass::F64;
  }
  return fail(unsupported(fmt::format("{}-bit samples (sample format {})", bits, format)));
}

// Works out the grid of strips or tiles and insists that the offset and byte count tables match it
// exactly, so that a chunk index below chunk_count has an entry in both.
CodecResult<ChunkPlan> plan_chunks(const TiffSource& s, const Fields& fields, std::uint32_t width,
                                   std::uint32_t height, std::uint64_t spp, bool planar,
                                   bool tiled) {
  ChunkPlan plan;
  if (tiled) {
    auto tw = required_u64(s, fields, 322, "TileWidth");
    if (!tw) return fail(std::move(tw.error()));
    auto th = required_u64(s, fields, 323, "TileLength");
    if (!th) return fail(std::move(th.error()));
    // Both sizes are divisors below, so zero has to be refused first.
    if (*tw == 0 || *th == 0) return fail(malformed("zero tile or strip size"));
    plan.chunk_width = *tw;
    plan.chunk_height = *th;
  } else {
    plan.chunk_width = width;
    plan.chunk_height = height;
    // RowsPerStrip only matters when it is smaller than the image. A missing, unreadable or larger
    // value leaves one strip of the full height, while zero passes this test and is caught on the
    // next line.
    if (const TiffField* f = find(fields, 278))
      if (auto rps = s.unsigned_at(*f, 0); rps && *rps < height) plan.chunk_height = *rps;
    if (plan.chunk_height == 0) return fail(malformed("zero tile or strip size"));
  }
  // Rounds up so that a partial chunk at the right or bottom edge is counted: a width of 1000 with
  // tiles of 256 gives 1255 / 256 = 4 across.
  const std::uint64_t across = (width + plan.chunk_width - 1) / plan.chunk_width;
  const std::uint64_t down = (height + plan.chunk_height - 1) / plan.chunk_height;
  std::uint64_t count = 0;
  // Planar files store a separate set of chunks for each sample, so 4 across, 3 down and 3 samples
  // make 36 rather than 12. The products are checked for overflow before the 32-bit limit, since a
  // wrapped count could look small.
  if (__builtin_mul_overflow(across, down, &count) ||
      (planar && __builtin_mul_overflow(count, spp, &count)) || count > 0xFFFFFFFFu)
    return fail(malformed("too many strips or tiles"));
  plan.chunk_count = count;
  const TiffField* offsets = find(fields, tiled ? 324 : 273);
  const TiffField* counts = find(fields, tiled ? 325 : 279);
  auto show = [](const TiffField* f) {
    return f ? fmt::format("Some({})", f->count) : std::string("None");
  };
  if (!offsets || !counts || offsets->count != count || counts->count != count)
    return fail(malformed(fmt::format("{} strips or tiles expected, the tables list ({}, {})", count,
                                      show(offsets), show(counts))));
  return plan;
}

CodecResult<std::vector<RgbEntry>> read_colour_map(const TiffSource& s, const Fields& fields,
                                                   std::uint64_t spp, std::uint64_t bits,
                                                   SampleClass c) {
  // Besides refusing unsuitable palettes, the class test bounds the shift below: these classes
  // stand for at most 16 bits, hence at most 65536 entries. The caller must therefore run
  // sample_class first.
  if (spp != 1 || (c != SampleClass::Packed && c != SampleClass::U8 && c != SampleClass::U16))
    return fail(unsupported(fmt::format("palette image with {} samples of {} bits", spp, bits)));
  const std::uint64_t n = std::uint64_t{1} << bits;
  const TiffField* f = find(fields, 320);
  if (!f || f->field_type != 3 || f->count != 3 * n)
    return fail(malformed("palette image without a valid ColorMap"));
  std::vector<RgbEntry> map(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The ColorMap holds all reds, then all greens, then all blues. With 8 bits n is 256, the
    // field has 768 values, and entry 5 is read from positions 5, 261 and 517.
    auto r = s.unsigned_at(*f, i), g = s.unsigned_at(*f, n + i), b = s.unsigned_at(*f, 2 * n + i);
    if (!r || !g || !b) return fail(malformed("palette ColorMap cut off"));
    map[i] = {std::uint16_t(*r), std::uint16_t(*g), std::uint16_t(*b)};
  }
  return map;
}

CodecStatus check_lab_ycbcr(std::uint64_t photometric, std::uint64_t spp, std::uint64_t bits,
                            SampleClass c) {
  const bool depth_ok = c == SampleClass::U8 || c == SampleClass::U16;
  // Lab may carry extra samples beyond its three, whereas YCbCr below must have exactly three.
  // Both are limited to 8 or 16-bit unsigned samples.
  if ((photometric == 8 || photometric == 9) && (spp < 3 || !depth_ok))
    return fail(unsupported(fmt::format("Lab image with {} samples of {} bits", spp, bits)));
  if (photometric == 6 && (spp != 3 || !depth_ok))
    return fail(unsupported(fmt::format("YCbCr image with {} samples of {} bits", spp, bits)));
  return {};
}

ColorLayout colour_layout_for(std::uint64_t photometric, bool alpha, ColorLayout fallback) {
  if (photometric == 2 || photometric == 8 || photometric == 9)
    return alpha ? ColorLayout::Rgba : ColorLayout::Rgb;
  if (photometric == 5) return alpha ? ColorLayout::CmykA : ColorLayout::Cmyk;
  return fallback;
}

// Builds the byte replacements that make the file read as a single-page TIFF starting at the
// chosen directory. Positions are absolute file offsets, and values are encoded in the file's own
// byte order and width.
CodecResult<std::vector<Overlay>> single_page_patches(const TiffPage& page,
                                                      const TiffField& photometric, bool rewrite,
                                                      std::uint16_t value) {
  const TiffSource& s = page.source;
  const unsigned width = s.big_tiff ? 8 : 4;
  std::vector<Overlay> out;
  // The header keeps the offset of the first directory at byte 4 in classic TIFF and at byte 8 in
  // BigTIFF; pointing it at the chosen directory makes that one the first page.
  out.push_back({s.big_tiff ? 8u : 4u, encode(page.ifd_offset, width, s.little_endian)});
  // A next-directory offset of zero ends the chain, so a reader following it finds no further
  // pages.
  out.push_back({page.next_ifd_pos, std::vector<std::uint8_t>(width, 0)});
  if (rewrite) {
    // The value is overwritten in place, so the replacement must have the width of the stored
    // type: 2 bytes for SHORT (3), 4 for LONG (4). Another type or a count other than one is
    // refused rather than patched over neighbouring bytes.
    if (photometric.count != 1 || (photometric.field_type != 3 && photometric.field_type != 4))
      return fail(malformed("malformed PhotometricInterpretation"));
    out.push_back({photometric.value_pos,
                   encode(value, photometric.field_type == 3 ? 2 : 4, s.little_endian)});
  }
  return out;
}

YCbCrParams read_ycbcr_params(const TiffSource& s, const Fields& fields, std::uint64_t compression,
                              SampleType type) {
  const double m = type == SampleType::U16 ? 65535.0 : 255.0;
  // Defaults are full-range reference values and the usual luma coefficients. For 8-bit samples m
  // is 255, giving the black and white pairs 0 to 255, 128 to 255 and 128 to 255.
  YCbCrParams p{{0, m, (m + 1) / 2, m, (m + 1) / 2, m}, {0.299, 0.587, 0.114}};
  // Compression 7 is JPEG, for which the file's coefficient and reference tags are ignored and the
  // defaults stand.
  if (compression == 7) return p;
  if (auto c = s.real_list(fields, 529, 3)) {
    bool ok = true;
    // The three coefficients are taken together or not at all; one that is not strictly between 0
    // and 1 keeps the whole default set. NaN fails the comparisons too.
    for (double v : *c) ok = ok && v > 0 && std::isfinite(v) && v < 1;
    if (ok) p.coefficients = {(*c)[0], (*c)[1], (*c)[2]};
  }
  if (auto r = s.real_list(fields, 532, 6)) {
    bool ok = true;
    for (double v : *r) ok = ok && std::isfinite(v);
    // Each black and white pair must differ by more than 2^-52, because equal ends would leave a
    // component with no range to scale by. One bad pair keeps all six defaults.
    for (int k = 0; k < 3 && ok; ++k) ok = std::fabs((*r)[2 * k + 1] - (*r)[2 * k]) > 0x1p-52;
    if (ok) p.reference = {(*r)[0], (*r)[1], (*r)[2], (*r)[3], (*r)[4], (*r)[5]};
  }
  return p;
}

std::vector<DecodeWarning> page_warnings(std::uint64_t surplus, std::uint64_t dropped) {
  std::vector<DecodeWarning> out;
  // Clamps before narrowing, as a plain cast would wrap: 2^32 would turn into 0 instead of
  // 4294967295.
  auto cap = [](std::uint64_t v) { return std::uint32_t(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); };
  if (surplus != 0) out.push_back(warning::ExtraSamplesOmitted{kTiff, cap(surplus)});
  if (dropped != 0) out.push_back(warning::ExtraSamplesDropped{kTiff, cap(dropped)});
  return out;
}

// Runs the tag checks in dependency order and fills the layout except for the fields decide_colour
// settles. The overlays argument is assigned only after the last check has passed, so on failure
// the caller's vector is unchanged.
CodecResult<TiffLayout> read_layout(const TiffPage& page, std::vector<Overlay>& overlays) {
  const TiffSource& s = page.source;
  const Fields& f = page.fields;
  static constexpr std::uint16_t kStructural[] = {256, 257, 258, 259, 262, 273, 277, 278, 279, 284,
                                                  317, 322, 323, 324, 325, 338, 339, 347, 530};
  for (const TiffField& field : f) {
    // Only tags that shape the image are range-checked here, so a damaged field with some other
    // tag does not reject the file at this point.
    if (std::find(std::begin(kStructural), std::end(kStructural), field.tag) ==
        std::end(kStructural))
      continue;
    const std::uint32_t size = type_size(field.field_type);
    std::uint64_t total = 0, end = 0;
    // An unknown type has size 0 and cannot be measured. The byte length and end position are
    // computed with overflow checks, since a huge count could otherwise wrap to an end inside the
    // file.
    if (size == 0 || __builtin_mul_overflow(field.count, size, &total) ||
        __builtin_add_overflow(field.value_pos, total, &end) || end > s.len())
      return fail(malformed(fmt::format("tag {} points past the end of the file", field.tag)));
  }
  TiffLayout L;
  auto w = required_u64(s, f, 256, "ImageWidth");
  if (!w) return fail(std::move(w.error()));
  if (*w >= (std::uint64_t{1} << 32)) return fail(malformed("ImageWidth out of range"));
  auto h = required_u64(s, f, 257, "ImageLength");
  if (!h) return fail(std::move(h.error()));
  if (*h >= (std::uint64_t{1} << 32)) return fail(malformed("ImageLength out of range"));
  L.width = std::uint32_t(*w);
  L.height = std::uint32_t(*h);
  if (L.width == 0 || L.height == 0)
    return fail(CodecError::invalid(fmt::format("zero-sized image {}x{}", L.width, L.height)));
  // A missing or unreadable SamplesPerPixel keeps the default of 1; a readable one must lie in 1
  // to 64.
  if (const TiffField* spp = find(f, 277)) {
    if (auto v = s.unsigned_at(*spp, 0)) {
      if (*v < 1 || *v > 64) return fail(unsupported(fmt::format("{} samples per pixel", *v)));
      L.samples_per_pixel = *v;
    }
  }
  auto bits = s.unsigned_list(f, 258, L.samples_per_pixel).value_or(std::vector<std::uint64_t>{1});
  // The layout carries a single depth for all samples, so 8, 8, 8 passes while 5, 6, 5 is refused
  // with the list in the message.
  for (std::uint64_t b : bits)
    if (b != bits[0]) {
      std::string list;
      for (std::size_t i = 0; i < bits.size(); ++i)
        list += fmt::format("{}{}", i ? ", " : "", bits[i]);
      return fail(unsupported(fmt::format("mixed bits per sample [{}]", list)));
    }
  L.bits_per_sample = bits.empty() ? 1 : bits[0];
  L.sample_format = first_value(s, f, 339, 1);
  const TiffField* photometric = find(f, 262);
  std::optional<std::uint64_t> pv;
  if (photometric) pv = s.unsigned_at(*photometric, 0);
  // There is no default for this tag. Passing this check also proves that photometric is not null,
  // which the dereference in the single_page_patches call below relies on.
  if (!pv) return fail(unsupported("missing PhotometricInterpretation"));
  L.photometric = *pv;
  L.compression = first_value(s, f, 259, 1);
  // Only the value 2 means separate planes; an absent or unreadable value compares unequal and
  // leaves the samples interleaved.
  if (const TiffField* pc = find(f, 284)) L.planar = s.unsigned_at(*pc, 0) == 2u;
  L.extra_samples = s.unsigned_list(f, 338, 64).value_or(std::vector<std::uint64_t>{});
  // The presence of TileOffsets decides between tiles and strips, and the tags for offsets, byte
  // counts and chunk size all follow from it.
  L.tiled = find(f, 324) != nullptr;
  L.offsets_tag = L.tiled ? 324 : 273;
  L.byte_counts_tag = L.tiled ? 325 : 279;
  auto plan = plan_chunks(s, f, L.width, L.height, L.samples_per_pixel, L.planar, L.tiled);
  if (!plan) return fail(std::move(plan.error()));
  L.plan = *plan;
  auto cls = sample_class(L.sample_format, L.bits_per_sample);
  if (!cls) return fail(std::move(cls.error()));
  L.sample_class = *cls;
  if (L.photometric == 3) {
    auto map = read_colour_map(s, f, L.samples_per_pixel, L.bits_per_sample, L.sample_class);
    if (!map) return fail(std::move(map.error()));
    L.colour_map = std::move(*map);
  }
  if (auto ok = check_lab_ycbcr(L.photometric, L.samples_per_pixel, L.bits_per_sample,
                                L.sample_class);
      !ok)
    return fail(std::move(ok.error()));
  // Subsampled YCbCr outside JPEG compression is refused rather than upsampled here.
  if (L.photometric == 6 && L.compression != 7) {
    // Without the tag the subsampling counts as 2x2, and a missing second value counts as 2 as
    // well, so uncompressed YCbCr must state 1x1 explicitly to be accepted.
    auto sub = s.unsigned_list(f, 530, 2).value_or(std::vector<std::uint64_t>{2, 2});
    const std::uint64_t sh = sub.size() > 0 ? sub[0] : 2, sv = sub.size() > 1 ? sub[1] : 2;
    if (sh != 1 || sv != 1)
      return fail(unsupported(fmt::format("YCbCr subsampling {}x{}", sh, sv)));
  }

  switch (L.photometric) {
    case 2: case 6: case 8: case 9: L.colour_samples = 3; break;
    case 5: L.colour_samples = 4; break;
    default: L.colour_samples = 1; break;
  }
  // Finds the first extra sample marked as associated (1) or unassociated (2) alpha and stops
  // there, even if its index lies past the pixel. For RGB with 5 samples and extras 0, 2, k is 1
  // and 3 + 1 < 5, so alpha_extra becomes 1.
  for (std::size_t k = 0; k < L.extra_samples.size(); ++k) {
    if (L.extra_samples[k] == 1 || L.extra_samples[k] == 2) {
      if (L.colour_samples + k < L.samples_per_pixel) {
        L.has_alpha = true;
        L.alpha_extra = k;
      }
      break;
    }
  }
  const bool reorder_photometric =
      L.photometric == 2 || L.photometric == 5 || L.photometric == 8 || L.photometric == 9;
  // Set when the decoded samples do not line up with colour followed directly by alpha: either
  // alpha is not the first extra, or interleaved pixels hold extras beyond it. RGB with the single
  // extra 2 needs no reordering (3 + 1 = 4 samples), while extras 2, 0 do (4 < 5).
  L.reorder = !L.colour_map && reorder_photometric &&
              ((L.has_alpha && L.alpha_extra > 0) ||
               (!L.planar && !L.extra_samples.empty() &&
                L.colour_samples + (L.has_alpha ? 1 : 0) < L.samples_per_pixel));
  const bool lab = L.photometric == 8 || L.photometric == 9;
  const bool rewrite = L.colour_map || L.photometric == 0 || lab || L.reorder;
  // Plain Lab is shown to the decoder as RGB (2), so three samples arrive as three channels.
  // Palette, photometric 0 and reordered images are shown as grey (1), which makes a palette look
  // like one grey index and reordered pixels like Multiband. L.photometric keeps the file's value
  // for decide_colour.
  const std::uint16_t value = lab && !L.reorder ? 2 : 1;
  L.patched_photometric = rewrite ? value : L.photometric;
  auto patches = single_page_patches(page, *photometric, rewrite, value);
  if (!patches) return fail(std::move(patches.error()));
  overlays = std::move(*patches);
  return L;
}

// The rule by which our wrapper names the decoder's colour type, from the directory libtiff
// reads (with the patched photometric): grey (0, 1) with one sample is Gray; RGB (2) with 3
// samples is RGB and with 4 RGBA; palette (3) with one sample is Palette; separated (5) with 4
// samples is CMYK and with 5 CMYKA; YCbCr (6) with 3 samples is YCbCr; Lab (8, 9, only reached
// unpatched if never rewritten) with 3 samples is Lab; every other sample count of these
// photometrics is Multiband with that count; any other photometric is not a colour type.
ColourType derive_colour_type(const TiffLayout& L, std::uint64_t ph) {
  ColourType c;
  c.samples = L.samples_per_pixel;
  c.bits = L.bits_per_sample;
  c.photometric = ph;
  // GrayA is not among the kinds chosen here: grey with two samples comes out as Multiband, and
  // decide_colour works out whether the second one is alpha.
  const std::uint64_t n = L.samples_per_pixel;
  switch (ph) {
    case 0: case 1: c.kind = n == 1 ? DecoderColour::Gray : DecoderColour::Multiband; break;
    case 2: c.kind = n == 3 ? DecoderColour::Rgb : n == 4 ? DecoderColour::Rgba : DecoderColour::Multiband; break;
    case 3: c.kind = n == 1 ? DecoderColour::Palette : DecoderColour::Multiband; break;
    case 5: c.kind = n == 4 ? DecoderColour::Cmyk : n == 5 ? DecoderColour::CmykA : DecoderColour::Multiband; break;
    case 6: c.kind = n == 3 ? DecoderColour::YCbCr : DecoderColour::Multiband; break;
    case 8: case 9: c.kind = n == 3 ? DecoderColour::Lab : DecoderColour::Multiband; break;
    default: c.kind = DecoderColour::Other; break;
  }
  return c;
}

CodecStatus decide_colour(TiffLayout& L, const ColourType& c, const DecodeLimits& limits) {
  const bool lab = L.photometric == 8 || L.photometric == 9;
  // Tested before the colour type because a palette image is patched to grey and would otherwise
  // be taken for a Gray one. Its single decoded index stands for an RGB entry.
  if (L.colour_map) {
    L.layout = ColorLayout::Rgb;
    L.decoded_samples = 1;
  } else {
    using D = DecoderColour;
    switch (c.kind) {
      case D::Gray: L.layout = ColorLayout::Gray; L.decoded_samples = 1; break;
      // Lab was patched to RGB, so the reported type is translated back using the file's own
      // photometric.
      case D::Rgb: L.layout = lab ? ColorLayout::Lab : ColorLayout::Rgb; L.decoded_samples = 3; break;
      case D::Rgba: L.layout = lab ? ColorLayout::LabA : ColorLayout::Rgba; L.decoded_samples = 4; break;
      case D::Cmyk: L.layout = ColorLayout::Cmyk; L.decoded_samples = 4; break;
      case D::CmykA: L.layout = ColorLayout::CmykA; L.decoded_samples = 5; break;
      case D::YCbCr:
        if (L.photometric != 6) return fail(unsupported(fmt::format("colour type {}", c.name())));
        L.layout = ColorLayout::Rgb;
        L.decoded_samples = 3;
        break;
      case D::Multiband: {
        const ColorLayout fallback = L.has_alpha ? ColorLayout::GrayA : ColorLayout::Gray;
        if (L.reorder) {
          L.layout = colour_layout_for(L.photometric, L.has_alpha, fallback);
          // colour_layout_for describes Lab with the RGB layouts, so the result is mapped to the
          // matching Lab layout here.
          if (lab) L.layout = L.layout == ColorLayout::Rgba ? ColorLayout::LabA : ColorLayout::Lab;
        } else if (L.photometric == 0 || L.photometric == 1) {
          // Declared extras decide first: an alpha among them gives GrayA, and extras without
          // alpha give Gray. With none declared, exactly two samples are read as grey plus alpha,
          // and three or more as grey.
          if (L.has_alpha) L.layout = ColorLayout::GrayA;
          else if (!L.extra_samples.empty()) L.layout = ColorLayout::Gray;
          else L.layout = L.samples_per_pixel == 2 ? ColorLayout::GrayA : ColorLayout::Gray;
        } else {
          return fail(unsupported(fmt::format("colour type {}", c.name())));
        }
        L.decoded_samples = c.samples;
        break;
      }
      default: return fail(unsupported(fmt::format("colour type {}", c.name())));
    }
  }
  // A planar chunk holds one sample per pixel, whatever the colour type. The checks below
  // therefore compare planar images by samples_per_pixel instead of decoded_samples.
  if (L.planar) L.decoded_samples = 1;
  if (lab && L.layout != ColorLayout::Lab && L.layout != ColorLayout::LabA)
    return fail(malformed("Lab image that does not read as three colour samples"));
  if (has_alpha(L.layout)) {
    const std::uint64_t colour = channels(L.layout) - 1;
    // Alpha follows the colour channels, shifted by its place among the extras: RGB with alpha as
    // the second extra gives 3 + 1 = 4. When alpha was inferred rather than declared, the shift is
    // 0.
    L.alpha_sample = colour + (L.has_alpha ? L.alpha_extra : 0);
    if (L.alpha_sample >= L.samples_per_pixel || (!L.planar && L.alpha_sample >= L.decoded_samples))
      return fail(malformed("the alpha sample is past the samples of a pixel"));
  }
  // Samples below 8 bits are accepted only for palette indices and single-sample grey, so a 4-bit
  // RGB image is refused here.
  if (L.sample_class == SampleClass::Packed && !L.colour_map &&
      !(L.layout == ColorLayout::Gray && L.samples_per_pixel == 1))
    return fail(unsupported(fmt::format("{}-bit samples with {} samples per pixel", L.bits_per_sample,
                                        L.samples_per_pixel)));
  if ((L.planar && L.samples_per_pixel < channels(L.layout)) ||
      (!L.planar && !L.colour_map && L.decoded_samples < channels(L.layout)))
    return fail(malformed("fewer samples than the colour type needs"));
  if (L.colour_map) {
    // The output type follows the width of the index, not the 16-bit ColorMap entries: 16-bit
    // indices give U16 and narrower ones U8.
    L.sample_type = L.sample_class == SampleClass::U16 ? SampleType::U16 : SampleType::U8;
  } else {
    switch (L.sample_class) {
      case SampleClass::Packed: case SampleClass::U8: L.sample_type = SampleType::U8; break;
      // Integers wider than 16 bits are delivered as U16, and F64 falls to the default and is
      // delivered as F32.
      case SampleClass::U16: case SampleClass::U32: case SampleClass::U64: L.sample_type = SampleType::U16; break;
      case SampleClass::F16: L.sample_type = SampleType::F16; break;
      default: L.sample_type = SampleType::F32; break;
    }
  }
  // The size limit comes last because it depends on the layout and sample type chosen above.
  return limits.check_image_size(L.width, L.height, L.layout, L.sample_type);
}

}  // namespace tovira_image_codecs::tiff
