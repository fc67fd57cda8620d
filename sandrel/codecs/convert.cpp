/*
 * Turns decoded samples into linear-light float RGB with optional alpha, and records the colour
 * space those pixels are in. to_decoded_image checks the buffer, splits off alpha, reads the
 * profile and picks a route: curves per channel through linearise, a whole profile transform to
 * linear BT.2020, or a plain CMYK formula. An empty answer from curve_plan is what sends grey and
 * RGB images to the transform. from_linear then settles the orientation, shrinks the image to the
 * requested box and fills the result. Pixel loops run in parallel by row or chunk, each writing
 * only its own part of the output.
 */
#include "sandrel/codecs/convert.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "base/memory.h"
#include "base/parallel.h"
#include "tovira/cms/profile.h"
#include "tovira/cms/synth.h"
#include "tovira/cms/transform.h"
#include "tovira/metadata/quick.h"

namespace sandrel_codecs {
namespace {

using sandrel_color::Mat3;
using tovira_cms::ColorSpace;

// Keeps curves that would yield NaN or infinity out of the curve route. Kinds other than gamma and
// parametric pass unchecked.
bool valid(const Transfer& t) {
  switch (t.kind) {
    case Transfer::Kind::Gamma:
      return std::isfinite(t.exponent) && t.exponent > 0.0f;
    case Transfer::Kind::Parametric: {
      const auto n = t.params.size();
      // The lengths of the five ICC parametric curve types; no other count fits one of their
      // formulas.
      if (n != 1 && n != 3 && n != 4 && n != 5 && n != 7) return false;
      return std::all_of(t.params.begin(), t.params.end(), [](float v) { return std::isfinite(v); });
    }
    default:
      return true;
  }
}

// Expansion along the first row of a row-major matrix. It serves only to spot a matrix that cannot
// be inverted.
double determinant(const Mat3& m) {
  const auto& a = m.m;
  return a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
         a[2] * (a[3] * a[7] - a[4] * a[6]);
}

// The linear-light BT.2020 destination of every profile transform, built once.
const tovira_cms::IccProfile& linear_rec2020_profile() {
  // A local static is built once even when several threads arrive together, and the reference
  // stays valid afterwards. Identity curves replace those of the BT.2020 profile, so the output is
  // left linear.
  static const tovira_cms::IccProfile profile = [] {
    tovira_cms::IccProfile p = tovira_cms::synthetic_profile(tovira_cms::SyntheticProfileId::Rec2020);
    p.rgb_trc = std::array<tovira_cms::Curve, 3>{tovira_cms::Curve::identity(),
                                                 tovira_cms::Curve::identity(),
                                                 tovira_cms::Curve::identity()};
    return p;
  }();
  return profile;
}

}  // namespace

// Returns nothing only when the bytes do not parse. A profile that parses but cannot be reduced to
// curves comes back as Unusable, with the layout still set (0 RGB, 1 grey, 2 CMYK, 3 other), so
// that the callers can decide whether a whole transform fits the samples.
std::optional<EmbeddedProfile> read_embedded_profile(std::span<const std::uint8_t> icc) {
  auto parsed = tovira_cms::parse_icc_profile(icc);
  if (!parsed) return std::nullopt;
  const tovira_cms::IccProfile& p = *parsed;
  EmbeddedProfile out{EmbeddedProfile::Unusable{}, 3, PrimariesKind::IccMatrix};
  switch (p.color_space.kind) {
    case ColorSpace::Kind::Rgb: {
      out.layout = 0;
      // A profile with one of these lookup tables, or with Lab as its connection space, is not
      // described by a matrix and three curves. It stays Unusable here and is left to the
      // transform.
      const bool no_tables = !p.a_to_b[0] && !p.a_to_b[1] && !p.a_to_b[2];
      const bool shaped = (p.colorants && p.rgb_trc) || p.gray_trc;
      if (!no_tables || p.pcs_is_lab || !shaped) break;
      Mat3 m{};
      if (p.colorants) m.m = p.colorants->m;
      std::array<Transfer, 3> curves{Transfer::srgb(), Transfer::srgb(), Transfer::srgb()};
      if (p.rgb_trc)
        for (std::size_t i = 0; i < 3; ++i) curves[i] = Transfer::from_icc_curve((*p.rgb_trc)[i]);
      // Written as a negated comparison so that a NaN determinant is rejected along with one near
      // zero.
      if (!(std::fabs(determinant(m)) > 1e-6)) break;
      if (!std::all_of(curves.begin(), curves.end(), valid)) break;
      out.primaries = identify_matrix(m);
      out.curves = EmbeddedProfile::RgbCurves{std::move(curves), m};
      break;
    }
    case ColorSpace::Kind::Gray: {
      out.layout = 1;
      if (p.a_to_b[0] || p.a_to_b[1] || !p.gray_trc) break;
      Transfer t = Transfer::from_icc_curve(*p.gray_trc);
      if (valid(t)) out.curves = EmbeddedProfile::GrayCurve{std::move(t)};
      break;
    }
    // CMYK has no curve form, so only the layout is noted.
    case ColorSpace::Kind::Cmyk:
      out.layout = 2;
      break;
    default:
      break;
  }
  return out;
}

// Takes interleaved samples and returns three values a pixel. The result is empty when the profile
// does not parse, its colour space does not go with the channel count, the transform cannot be
// built or a chunk fails. Callers treat all of these alike and use a fallback.
std::optional<std::vector<float>> transform_to_linear_rec2020(std::span<const std::uint8_t> icc,
                                                              std::span<const float> samples,
                                                              std::size_t channels) {
  auto parsed = tovira_cms::parse_icc_profile(icc);
  if (!parsed) return std::nullopt;
  const auto k = parsed->color_space.kind;
  const bool matches = (k == ColorSpace::Kind::Rgb && channels == 3) ||
                       (k == ColorSpace::Kind::Gray && channels == 1) ||
                       (k == ColorSpace::Kind::Cmyk && channels == 4);
  if (!matches) return std::nullopt;
  auto transform = tovira_cms::build_color_transform(*parsed, linear_rec2020_profile(),
                                                     tovira_cms::TransformOptions{0x10100});
  if (!transform) return std::nullopt;
  // The match above has fixed channels at 1, 3 or 4, so this cannot divide by zero.
  const std::size_t pixels = samples.size() / channels;
  std::vector<float> out(pixels * 3);
  constexpr std::size_t kChunk = 65536;
  // Rounded up so that the rest gets a chunk of its own: 100000 pixels make 2 chunks, the second
  // of 100000 - 65536 = 34464 pixels.
  const std::size_t chunks = (pixels + kChunk - 1) / kChunk;
  std::atomic<bool> failed{false};
  base::parallel::for_each(chunks, [&](std::size_t c) {
    // The flag only saves work here, so relaxed order is enough. It is read again after the loop,
    // which keeps a partly filled buffer from being returned.
    if (failed.load(std::memory_order_relaxed)) return;
    const std::size_t first = c * kChunk;
    const std::size_t n = std::min(kChunk, pixels - first);
    auto r = transform->apply(samples.subspan(first * channels, n * channels), channels,
                              std::span<float>(out).subspan(first * 3, n * 3), 3, false);
    if (!r) failed.store(true, std::memory_order_relaxed);
  });
  if (failed.load()) return std::nullopt;
  return out;
}

namespace convert {
namespace {

float unit(std::uint8_t v) { return float(v) / 255.0f; }
float unit(std::uint16_t v) { return float(v) / 65535.0f; }
// Floats are taken to be on the unit scale already, and values below 0 or above 1 are kept. Only
// NaN and the infinities are replaced, as a later resize would spread them to neighbouring pixels.
float unit(float v) {
  if (std::isnan(v) || v == -std::numeric_limits<float>::infinity()) return 0.0f;
  if (v == std::numeric_limits<float>::infinity()) return 1.0f;
  return v;
}

// The EXIF block as a bare TIFF stream.
tovira_metadata::Bytes tiff_stream(const std::vector<std::uint8_t>& exif) {
  // The six-byte Exif marker goes only if it is there in full; a block that already starts with
  // the TIFF header is passed on as it is.
  tovira_metadata::Bytes b(exif);
  if (b.size() >= 6 && b[0] == 'E' && b[1] == 'x' && b[2] == 'i' && b[3] == 'f' && b[4] == 0 &&
      b[5] == 0)
    b = b.subspan(6);
  return b;
}

float srgb_decode(float x) {
  return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

ImageColorSpace icc_space(std::optional<std::array<Transfer, 3>> curves, const Mat3& m,
                          PrimariesKind primaries, ColorSource source) {
  return {std::move(curves), m, primaries, source};
}

// The side that must shrink more decides. 6000 x 4000 into 1500 x 1500 gives max(4, 2.67) = 4 and
// Lanczos3; 1000 x 800 into 800 x 800 gives 1.25 and Mitchell.
sandrel_raster::ResampleFilter fit_filter(double w, double h, double fw, double fh) {
  return std::max(w / fw, h / fh) >= 2.0 ? sandrel_raster::ResampleFilter::Lanczos3
                                         : sandrel_raster::ResampleFilter::Mitchell;
}

// Casting a double outside the target range is undefined, so both ends are caught first. The
// negated test sends NaN to 0 along with zero and negative values, and 2^64 or more gives the
// maximum.
std::uint64_t saturating_round(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::round(v));
}

template <class Img>
Img fit_resize(const Img& img, std::size_t nw, std::size_t nh, sandrel_raster::ResampleFilter f) {
  // Horizontal first leaves nw x h in between, vertical first w x nh. They differ much only when a
  // side is held at 1: a 10 x 100000 strip going to 1 x 100 would leave 100000 pixels against
  // 1000, so the vertical pass goes first.
  const std::size_t w = img.width, h = img.height;
  // The pass order keeps the intermediate image small.
  if (double(nw) * double(h) > 4.0 * double(w) * double(nh))
    return img.resize_v(nh, f).resize_h(nw, f);
  return img.resize_h(nw, f).resize_v(nh, f);
}

}  // namespace

// Also the distance between pixels in the interleaved buffer. Model 0 is grey and model 2 is CMYK;
// alpha comes last.
std::size_t DecodedSamples::channels() const {
  const std::size_t colour = model == 0 ? 1 : model == 2 ? 4 : 3;
  return colour + (has_alpha ? 1 : 0);
}

// Counts single values, not pixels, so it is to be compared with width * height * channels().
std::size_t DecodedSamples::size() const {
  return std::visit([](const auto& v) { return v.size(); }, samples);
}

// Gives three values a pixel whatever the input: grey is spread over all three, and alpha is
// stepped over by the stride c. The buffer must hold w * h * c values, which to_decoded_image
// checks before calling.
std::vector<float> linearise(const DecodedSamples& s, const std::array<Transfer, 3>& curves) {
  const std::size_t w = std::size_t(s.width), h = std::size_t(s.height);
  const std::size_t c = s.channels();
  std::vector<float> out = base::large_vector<float>(w * h * 3);
  const bool gray = s.model == 0;
  std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, float>) {
          const bool identity = std::all_of(curves.begin(), curves.end(),
                                            [](const Transfer& t) { return t.is_identity(); });
          base::parallel::for_each(std::size_t(h), [&](std::size_t y) {
            for (std::size_t x = 0; x < w; ++x) {
              const std::size_t p = y * w + x;
              float* o = out.data() + 3 * p;
              for (std::size_t ch = 0; ch < 3; ++ch) {
                const std::size_t src = gray ? 0 : ch;
                const float u = unit(v[p * c + src]);
                // Grey goes through curve 1, here as in the table branch below, so callers must
                // put the grey curve there.
                o[ch] = identity ? u : curves[gray ? 1 : ch].to_linear(u);
              }
            }
          });
        } else {
          // An integer sample has only 256 or 65536 possible values, so a curve is worked out once
          // per value and a pixel then costs just a lookup.
          constexpr std::size_t n = std::is_same_v<T, std::uint8_t> ? 256 : 65536;
          std::array<std::vector<float>, 3> tables;
          for (std::size_t ch = 0; ch < 3; ++ch) {
            if (gray && ch != 1) continue;
            if (n == 65536) {
              // Equal curves share the work of the first table. For grey, table 0 was skipped and
              // is empty, hence the last test; without it an empty table would be copied and then
              // indexed.
              const bool shared = ch > 0 && curves[ch] == curves[0] && !tables[0].empty();
              tables[ch] = shared ? tables[0] : curves[ch].lut16();
            } else {
              tables[ch].resize(256);
              for (std::size_t i = 0; i < 256; ++i)
                tables[ch][i] = curves[ch].to_linear(float(i) / 255.0f);
            }
          }
          base::parallel::for_each(std::size_t(h), [&](std::size_t y) {
            for (std::size_t x = 0; x < w; ++x) {
              const std::size_t p = y * w + x;
              float* o = out.data() + 3 * p;
              if (gray) {
                o[0] = o[1] = o[2] = tables[1][v[p * c]];
              } else {
                for (std::size_t ch = 0; ch < 3; ++ch) o[ch] = tables[ch][v[p * c + ch]];
              }
            }
          });
        }
      },
      s.samples);
  return out;
}

// Packs the first k channels tightly and drops the rest: RGBA with k = 3 goes from four values a
// pixel to three. k must not exceed the channel count. Unlike linearise, it clamps floats to 0..1.
std::vector<float> channels_unit(const DecodedSamples& s, std::size_t k) {
  const std::size_t w = std::size_t(s.width), h = std::size_t(s.height);
  const std::size_t c = s.channels();
  std::vector<float> out(w * h * k);
  std::visit(
      [&](const auto& v) {
        base::parallel::for_each(std::size_t(h), [&](std::size_t y) {
          for (std::size_t x = 0; x < w; ++x) {
            const std::size_t p = y * w + x;
            for (std::size_t j = 0; j < k; ++j)
              out[p * k + j] = std::clamp(unit(v[p * c + j]), 0.0f, 1.0f);
          }
        });
      },
      s.samples);
  return out;
}

// Picks the curves for linearise together with the colour space to record, so the two agree. An
// empty result means that the profile suits the samples but works only as a whole transform.
std::optional<CurvePlan> curve_plan(const DecodeInfo& info,
                                   const std::optional<EmbeddedProfile>& summary, bool gray,
                                   bool floats) {
  const Transfer srgb = Transfer::srgb();
  const std::array<Transfer, 3> srgb3{srgb, srgb, srgb};
  // A damaged profile does not enter here: the declared space and the Exif tags are then ignored,
  // and the plan ends as sRGB marked IccUnusable.
  if (!info.icc && !info.icc_damaged) {
    if (!info.declared_space) {
      const bool adobe =
          info.exif && tovira_metadata::exif::read_ifd0_basic(tiff_stream(*info.exif)).adobe_rgb;
      ImageColorSpace s = adobe ? ImageColorSpace::named(PrimariesKind::AdobeRgb, ColorSource::Tags)
                                : ImageColorSpace::named(PrimariesKind::Srgb, ColorSource::Assumed);
      // Float samples keep the primaries just chosen but take default transfers in place of that
      // space's own curves.
      if (floats) s.transfers = std::array<Transfer, 3>{};
      // Copied out before s is moved into the plan on the next line.
      std::array<Transfer, 3> curves = *s.transfers;
      return CurvePlan{std::move(curves), std::move(s)};
    }
    if (info.declared_space->transfers)
      return CurvePlan{*info.declared_space->transfers, *info.declared_space};
    return CurvePlan{srgb3, *info.declared_space};
  }
  if (info.icc && summary) {
    if (auto* rgb = std::get_if<EmbeddedProfile::RgbCurves>(&summary->curves)) {
      std::array<Transfer, 3> curves = rgb->curves;
      // For grey samples the green curve stands for all three, so the recorded space names the
      // curve that linearise really uses.
      if (gray) curves = {rgb->curves[1], rgb->curves[1], rgb->curves[1]};
      return CurvePlan{curves, icc_space(curves, rgb->matrix, summary->primaries,
                                         ColorSource::IccCurves)};
    }
    if (auto* g = std::get_if<EmbeddedProfile::GrayCurve>(&summary->curves); g && gray) {
      const std::array<Transfer, 3> curves{g->curve, g->curve, g->curve};
      return CurvePlan{curves, icc_space(curves, d50_matrix(sandrel_color::RgbSpace::SRGB),
                                         PrimariesKind::Srgb, ColorSource::IccCurves)};
    }
    // A transform is worth trying only if the layout goes with the samples. A grey image with an
    // unusable RGB profile drops through to sRGB below.
    if (std::holds_alternative<EmbeddedProfile::Unusable>(summary->curves) &&
        ((gray && summary->layout == 1) || (!gray && summary->layout == 0)))
      return std::nullopt;
  }
  return CurvePlan{srgb3, icc_space(srgb3, d50_matrix(sandrel_color::RgbSpace::SRGB),
                                    PrimariesKind::Srgb, ColorSource::IccUnusable)};
}

// Fails only on an empty, too short or overflowing buffer. Trouble with colour never fails the
// image: a fallback is used, and the ColorSource in the result tells which.
std::expected<DecodedImage, DecodeError> to_decoded_image(ImageKind kind, DecodedSamples samples,
                                                          DecodeInfo info,
                                                          std::uint32_t source_width,
                                                          std::uint32_t source_height,
                                                          const DecodeOptions& options) {
  // 1. Size.
  const std::uint64_t w = samples.width, h = samples.height;
  const std::uint64_t c = samples.channels();
  std::uint64_t n = 0, nc = 0;
  // The products are checked before the size is compared, since a wrapped product could look small
  // enough to pass. Testing nc for zero also rejects a zero width or height, by which from_linear
  // later divides.
  if (__builtin_mul_overflow(w, h, &n) || __builtin_mul_overflow(n, c, &nc) || nc == 0 ||
      samples.size() < nc || nc > std::numeric_limits<std::size_t>::max())
    return std::unexpected(DecodeError::invalid("sample buffer too short", kind));

  // 2. Alpha.
  std::optional<sandrel_raster::Plane32f> alpha;
  // Alpha is the last of the c values of a pixel. It is clamped but goes through no curve, as it
  // measures coverage and not light.
  if (samples.has_alpha) {
    sandrel_raster::Plane32f plane{std::vector<float>(std::size_t(n)), std::size_t(w), std::size_t(h)};
    std::visit(
        [&](const auto& v) {
          base::parallel::for_each(std::size_t(h), [&](std::size_t y) {
            for (std::size_t x = 0; x < w; ++x) {
              const std::size_t p = y * std::size_t(w) + x;
              plane.data[p] = std::clamp(unit(v[p * c + c - 1]), 0.0f, 1.0f);
            }
          });
        },
        samples.samples);
    alpha = std::move(plane);
  }

  // 3. Profile summary.
  std::optional<EmbeddedProfile> summary;
  // Stays empty when the profile does not parse. info.icc is still set then, so the colour
  // decision ends as IccUnusable and not as if there were no profile.
  if (info.icc) summary = read_embedded_profile(*info.icc);

  // 4. Colour decision.
  const bool floats = std::holds_alternative<std::vector<float>>(samples.samples);
  const bool gray = samples.model == 0;
  std::vector<float> pixels;
  ImageColorSpace space;
  const Mat3 srgb_d50 = d50_matrix(sandrel_color::RgbSpace::SRGB);
  const Mat3 rec2020_d50 = d50_matrix(sandrel_color::RgbSpace::REC2020);

  if (samples.model == 2) {
    const std::vector<float> u = channels_unit(samples, 4);
    bool done = false;
    if (info.icc && summary && summary->layout == 2) {
      if (auto t = transform_to_linear_rec2020(*info.icc, u, 4)) {
        pixels = std::move(*t);
        // The transform has already made the pixels linear, so no curves are recorded.
        space = icc_space(std::nullopt, rec2020_d50, PrimariesKind::Rec2020, ColorSource::IccTransform);
        done = true;
      }
    }
    if (!done) {
      pixels.assign(std::size_t(n) * 3, 0.0f);
      base::parallel::for_each(std::size_t(h), [&](std::size_t y) {
        for (std::size_t x = 0; x < std::size_t(w); ++x) {
          const std::size_t p = y * std::size_t(w) + x;
          // The share of light that the black ink lets through. With cyan 0.2 and black 0.5, red
          // is (1 - 0.2) * (1 - 0.5) = 0.4 on the sRGB curve, about 0.133 in linear light.
          const float k = 1.0f - u[4 * p + 3];
          for (std::size_t ch = 0; ch < 3; ++ch)
            pixels[3 * p + ch] = srgb_decode((1.0f - u[4 * p + ch]) * k);
        }
      });
      const Transfer s = Transfer::srgb();
      space = icc_space(std::array<Transfer, 3>{s, s, s}, srgb_d50, PrimariesKind::Srgb,
                        !info.icc && !info.icc_damaged ? ColorSource::CmykFormula
                                                       : ColorSource::IccUnusable);
    }
  } else if (auto plan = curve_plan(info, summary, gray, floats)) {
    pixels = linearise(samples, plan->curves);
    space = std::move(plan->space);
  } else {
    // The profile is usable only as a whole transform.
    const std::size_t k = gray ? 1 : 3;
    // curve_plan comes back empty only with a profile present, so info.icc can be dereferenced
    // here.
    if (auto t = transform_to_linear_rec2020(*info.icc, channels_unit(samples, k), k)) {
      pixels = std::move(*t);
      space = icc_space(std::nullopt, rec2020_d50, PrimariesKind::Rec2020, ColorSource::IccTransform);
    } else {
      const Transfer s = Transfer::srgb();
      // The transform failed too, so the samples are read as sRGB and the profile is marked
      // unusable.
      pixels = linearise(samples, {s, s, s});
      space = icc_space(std::array<Transfer, 3>{s, s, s}, srgb_d50, PrimariesKind::Srgb,
                        ColorSource::IccUnusable);
    }
  }
  // Notes what the source was, because the pixels are three-channel floats by now and no longer
  // show it. Width and height are those before fitting.
  const ImageShape shape{w, h, samples.bits, floats, gray, samples.model == 2};
  return from_linear(kind, std::move(pixels), std::move(alpha), std::move(space), shape,
                     std::move(info), source_width, source_height, options);
}

// Expects w * h * 3 linear values, and an alpha plane, if there is one, of the same w x h. The
// numbered steps carry on from to_decoded_image.
DecodedImage from_linear(ImageKind kind, std::vector<float> pixels,
                         std::optional<sandrel_raster::Plane32f> alpha, ImageColorSpace space,
                         const ImageShape& shape, DecodeInfo info, std::uint32_t source_width,
                         std::uint32_t source_height, const DecodeOptions& options) {
  const std::uint64_t w = shape.width, h = shape.height;
  // 5. Orientation.
  std::uint16_t orientation = 1;
  {
    std::optional<std::uint16_t> v = info.orientation;
    if (!v && info.exif) v = tovira_metadata::exif::read_ifd0_basic(tiff_stream(*info.exif)).orientation;
    if (v && *v >= 1 && *v <= 8) orientation = *v;
  }

  // 6. Fit.
  std::uint64_t out_w = w, out_h = h;
  if (options.fit) {
    const auto [fw, fh] = *options.fit;
    const bool inside = std::uint64_t(fw) >= std::uint32_t(w) && std::uint64_t(fh) >= std::uint32_t(h);
    // A zero side in the box means no fitting, and an image that is already inside is never
    // enlarged.
    if (fw != 0 && fh != 0 && !inside) {
      const double qx = double(fw) / double(w), qy = double(fh) / double(h);
      // One scale for both sides keeps the proportions: 6000 x 4000 into 1500 x 1500 takes
      // min(0.25, 0.375) = 0.25 and gives 1500 x 1000. A very thin image could round to zero, so a
      // side is held at 1 or more.
      const double s = std::min(std::fmin(qx, qy), 1.0);
      const std::uint64_t nw = std::max<std::uint64_t>(1, saturating_round(double(w) * s));
      const std::uint64_t nh = std::max<std::uint64_t>(1, saturating_round(double(h) * s));
      if (nw != w || nh != h) {
        const auto filter = fit_filter(double(w), double(h), double(fw), double(fh));
        const sandrel_raster::Rgb32f img{sandrel_raster::FloatBuffer(pixels.begin(), pixels.end()),
                                         std::size_t(w), std::size_t(h)};
        // Swapping with an empty vector frees the memory at once, where clear() would keep it
        // through the resize. The pixels already live on in img.
        std::vector<float>().swap(pixels);
        const sandrel_raster::Rgb32f fitted = fit_resize(img, std::size_t(nw), std::size_t(nh), filter);
        pixels.assign(fitted.data.begin(), fitted.data.end());
        // Alpha takes the same size and filter, or it would no longer line up with the pixels.
        if (alpha) alpha = fit_resize(*alpha, std::size_t(nw), std::size_t(nh), filter);
        out_w = nw;
        out_h = nh;
      }
    }
  }

  // 7. Result.
  DecodedImage out;
  out.pixels = std::move(pixels);
  out.width = out_w;
  out.height = out_h;
  out.alpha = std::move(alpha);
  // The orientation step reads info.exif, so this move has to come after it.
  out.exif = std::move(info.exif);
  out.xmp = std::move(info.xmp);
  out.icc = std::move(info.icc);
  out.color_space = std::move(space);
  out.size = {std::uint32_t(out_w), std::uint32_t(out_h)};
  out.source_size = {source_width, source_height};
  out.orientation = orientation;
  out.float_samples = shape.floats;
  // Asks out.alpha, because a moved-from optional still reports that it holds a value.
  out.has_alpha = out.alpha.has_value();
  out.gray = shape.gray;
  out.cmyk = shape.cmyk;
  out.format = kind;
  out.bits = shape.bits;
  return out;
}

}  // namespace convert
}  // namespace sandrel_codecs
