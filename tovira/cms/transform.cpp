/*
 * Builds a colour transform from two profiles and runs it over float sample buffers.
 * build_color_transform joins both profiles' stages and hands the pipeline to from_pipeline, which
 * looks for a table form that gives nearly the same result. apply checks the buffer shapes and
 * splits large images, and apply_run then chooses between the cached white, the full pipeline and
 * apply_pixel for each pixel. Table builders and lookups come in pairs that must agree on spacing:
 * inverse_table with output_lookup, and the 4097-entry tables of build_shaper_tables with
 * shaper_lookup. Applying only reads the Transform, so chunks can share it.
 */
#include "tovira/cms/transform.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/parallel.h"
#include "tovira/cms/stages.h"

namespace tovira_cms {
namespace {

using Kind = Stage::Kind;

// Smaller images run on the calling thread. At exactly 16384 pixels the work becomes two chunks of
// 8192, and 20000 pixels give three, the last with 3616.
constexpr std::size_t kParallelPixels = 16384;
constexpr std::size_t kChunkPixels = 8192;
// The literals 4095.0 in inverse_table and 4095.0f and 4094 in output_lookup are derived from this
// size and must change with it.
constexpr std::size_t kOutputTableSize = 4096;
constexpr double kPerceptualBlackY = 0.0034731;

// Shortest round-trip form, integral values keeping a trailing ".0".
std::string number_text(double v) {
  // The 'n' in the search set keeps "inf" and "nan" from gaining a ".0"; 1 becomes "1.0", while
  // 1e+20 stays as it is.
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string xyz_text(const Xyz& w) {
  return fmt::format("({}, {}, {})", number_text(w[0]), number_text(w[1]), number_text(w[2]));
}

// Gives the input count for which the joined pipeline is created. The default covers the
// three-component spaces; an unknown space yields 0.
std::uint64_t source_channels(const ColorSpace& s) {
  switch (s.kind) {
    case ColorSpace::Kind::Gray: return 1;
    case ColorSpace::Kind::Cmyk: return 4;
    case ColorSpace::Kind::Color: return s.count;
    case ColorSpace::Kind::Unknown: return 0;
    default: return 3;
  }
}

// Ordinary classes pass without a look at their tables. Device link, abstract and named colour
// profiles pass only if their colour space is Lab and each table present has three channels on its
// PCS side; an absent table does not count against them.
CmsResult<void> check_class(const IccProfile& p) {
  const bool special = p.profile_class == ProfileClass::DeviceLink ||
                       p.profile_class == ProfileClass::Abstract ||
                       p.profile_class == ProfileClass::NamedColor;
  if (!special) return {};
  bool allowed = p.color_space.kind == ColorSpace::Kind::Lab;
  for (const auto& t : p.a_to_b) allowed = allowed && (!t || t->outputs == 3);
  for (const auto& t : p.b_to_a) allowed = allowed && (!t || t->inputs == 3);
  if (allowed) return {};
  return std::unexpected(CmsError::unsupported(
      fmt::format("{} profiles cannot be used as a source or destination",
                  profile_class_name(p.profile_class, p.class_signature))));
}

// Display profiles before version 4 count as having a D50 white, whatever media white they record.
// Two such profiles therefore get a white ratio of 1 under absolute colorimetric rendering.
Xyz absolute_white(const IccProfile& p) {
  if (p.version_major < 4 && p.profile_class == ProfileClass::Display) return kD50;
  return p.media_white;
}

// Tabulates the inverse of a curve at x = (i / 4095)^4, which crowds the entries near zero, where
// the inverse of a gamma-like curve is steepest. Entry 819 has u = 0.2 and so holds the inverse at
// x = 0.0016.
std::vector<float> inverse_table(const Curve& c) {
  std::vector<float> t(kOutputTableSize);
  // Computed once per curve and reused for all 4096 inversions. Curves that are not tables, and
  // tables without a hint, go through eval_inverse instead.
  const std::optional<InverseHint> hint =
      c.kind == Curve::Kind::Table ? sampled_curve_hint(c.table) : std::nullopt;
  for (std::size_t i = 0; i < kOutputTableSize; ++i) {
    const double u = static_cast<double>(i) / 4095.0;
    const double x = u * u * u * u;
    double y;
    if (hint) {
      y = invert_sampled_curve(c.table, *hint, static_cast<float>(x));
    } else {
      y = c.eval_inverse(x);
    }
    t[i] = std::clamp(static_cast<float>(y), 0.0f, 1.0f);
  }
  return t;
}

float output_lookup(const std::vector<float>& t, float x) {
  if (!(x > 0.0f)) x = 0.0f;  // NaN reads as 0
  x = std::min(x, 1.0f);
  const float u = std::sqrt(std::sqrt(x)) * 4095.0f;
  // The cap leaves a right-hand neighbour to read: x = 1 gives u = 4095, index 4094 and a fraction
  // of 1, which is the last entry.
  const std::size_t idx = std::min<std::size_t>(static_cast<std::size_t>(u), 4094);
  return t[idx] + (t[idx + 1] - t[idx]) * (u - static_cast<float>(idx));
}

// Interpolates in an evenly spaced table and, unlike output_lookup, extends the first or last
// segment in a straight line for x outside 0..1. With 4097 entries x = 0.5 hits entry 2048, and x
// = 1.25 gives g = 5120, index 4095 and a fraction of 1025. The table needs at least two entries,
// since n - 2 is unsigned.
float shaper_lookup(const std::vector<float>& t, float x) {
  const std::size_t n = t.size();
  const float g = static_cast<float>(n - 1) * x;
  float f = std::floor(g);
  // The negated test also catches NaN, which must not reach the integer cast. The result is still
  // NaN, because g enters the interpolation.
  if (!(f >= 0.0f)) f = 0.0f;  // negative or NaN
  f = std::min(f, static_cast<float>(n - 2));
  const auto idx = static_cast<std::size_t>(f);
  return t[idx] + (t[idx + 1] - t[idx]) * (g - static_cast<float>(idx));
}

// Reads w.size() samples from v. The comparison has no tolerance: -0.0 matches 0.0, and a NaN
// sample matches nothing.
bool equals_exactly(const float* v, const std::vector<float>& w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!(v[i] == w[i])) return false;
  }
  return true;
}

Stage diagonal_matrix(const Xyz& d, const Xyz& offsets) {
  return Stage::make_matrix(3, 3, {d[0], 0, 0, 0, d[1], 0, 0, 0, d[2]},
                            {offsets[0], offsets[1], offsets[2]});
}

}  // namespace

ShaperTables build_shaper_tables(std::span<const Curve> curves, const Stage* matrix) {
  ShaperTables s;
  for (const Curve& c : curves) {
    std::vector<float> t256(256);
    for (std::size_t i = 0; i < 256; ++i) t256[i] = static_cast<float>(c.eval(i / 255.0));
    std::vector<float> t4097(4097);
    for (std::size_t i = 0; i < 4096; ++i) t4097[i] = static_cast<float>(c.eval(i / 4096.0));
    t4097[4096] = static_cast<float>(c.eval(1.0));
    s.tables_256.push_back(std::move(t256));
    s.tables_4097.push_back(std::move(t4097));
  }
  if (matrix) {
    ShaperMatrix m;
    m.rows = matrix->matrix.rows;
    m.cols = matrix->matrix.cols;
    for (double v : matrix->matrix.coefficients) m.coefficients.push_back(static_cast<float>(v));
    for (double v : matrix->matrix.offsets) m.offsets.push_back(static_cast<float>(v));
    s.matrix = std::move(m);
  }
  return s;
}

// The in and out spans must not overlap: a row is stored before later rows have read their inputs.
// in needs cols values and out needs rows.
void apply_matrix_stage(const ShaperMatrix* matrix, std::span<const float> in,
                        std::span<float> out, std::size_t channels) {
  if (!matrix) {
    std::copy_n(in.begin(), std::min<std::size_t>(channels, 16), out.begin());
    return;
  }
  for (std::uint64_t j = 0; j < matrix->rows; ++j) {
    float acc = matrix->offsets[j];
    for (std::uint64_t k = 0; k < matrix->cols; ++k) {
      acc += matrix->coefficients[j * matrix->cols + k] * in[k];
    }
    out[j] = acc;
  }
}

// For spaces without a known white, build_color_transform leaves out both the white cache and the
// adjustment of the white grid node.
std::optional<std::vector<float>> device_white(const ColorSpace& space) {
  switch (space.kind) {
    case ColorSpace::Kind::Lab: return std::vector<float>{1.0f, 128.0f / 255.0f, 128.0f / 255.0f};
    case ColorSpace::Kind::Rgb: return std::vector<float>{1.0f, 1.0f, 1.0f};
    case ColorSpace::Kind::Gray: return std::vector<float>{1.0f};
    case ColorSpace::Kind::Cmyk: return std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f};
    case ColorSpace::Kind::Cmy: return std::vector<float>{0.0f, 0.0f, 0.0f};
    default: return std::nullopt;
  }
}

// Finds the device colour taken as darkest, runs it through the profile's own device-to-PCS stages
// and returns the resulting Y. An empty result is not an error; the caller reads it as a black of
// 0.
CmsResult<std::optional<double>> detect_black_point(const IccProfile& p, RenderingIntent intent) {
  if (p.color_space.kind == ColorSpace::Kind::Xyz || p.color_space.kind == ColorSpace::Kind::Lab) {
    return std::optional<double>{};
  }
  const bool has_atob = std::any_of(p.a_to_b.begin(), p.a_to_b.end(),
                                    [](const auto& t) { return t.has_value(); });
  // From version 4 on, a profile with any device-to-PCS table gets a fixed black for these two
  // intents, and no stage is evaluated.
  if (p.version_major >= 4 && has_atob &&
      (intent == RenderingIntent::Perceptual || intent == RenderingIntent::Saturation)) {
    return std::optional<double>{kPerceptualBlackY};
  }
  auto d2p = device_to_pcs_stages(p, intent);
  if (!d2p) return std::unexpected(d2p.error());
  const std::size_t n = std::min<std::size_t>(p.color_space.channels(), 16);
  // Zeros are black for RGB and gray and stay in place for them, as they do for profiles without
  // device-to-PCS tables. The size is at least 1 even if the space reports no channels.
  std::vector<float> device(std::max<std::size_t>(n, 1), 0.0f);
  const bool rgb_or_gray =
      p.color_space.kind == ColorSpace::Kind::Rgb || p.color_space.kind == ColorSpace::Kind::Gray;
  // In other spaces, such as CMYK, the darkest colour depends on the device, so the profile's own
  // PCS-to-device side is asked which colour it uses for PCS zeros.
  if (has_atob && !rgb_or_gray) {
    // Only saturation keeps its own table here; perceptual and absolute colorimetric also go back
    // through relative colorimetric.
    const RenderingIntent back = intent == RenderingIntent::Saturation
                                     ? RenderingIntent::Saturation
                                     : RenderingIntent::RelativeColorimetric;
    auto p2d = pcs_to_device_stages(p, back);
    CmsResult<Pipeline> pipe = p2d ? Pipeline::create(3, std::move(p2d->stages))
                                   : CmsResult<Pipeline>(std::unexpected(p2d.error()));
    if (!pipe) {
      // Without a usable way back, every channel is set to its maximum, which is full ink for
      // CMYK. The failure is not passed on.
      std::fill(device.begin(), device.end(), 1.0f);
    } else {
      const std::array<float, 3> black{0.0f, 0.0f, 0.0f};
      std::array<float, 16> out{};
      pipe->evaluate(black, out);
      std::copy_n(out.begin(), device.size(), device.begin());
    }
  }
  auto y = pipeline_black_y(p, std::move(d2p->stages), d2p->pcs_is_lab, device);
  if (!y) return std::unexpected(y.error());
  return std::optional<double>{*y};
}

// Peels inverse curves off the end into output tables, then picks an accelerated form by the shape
// of what remains. A shape that matches nothing leaves accel at Direct. The complete optimized
// pipeline is kept as well, since exact evaluation still runs it.
CmsResult<Transform> Transform::from_pipeline(Pipeline pipeline, TransformOptions options) {
  pipeline.optimize();
  Transform t;
  std::vector<Stage> rest = pipeline.stages;
  // One curve per output is required because apply_pixel pairs table c with output channel c.
  if (!rest.empty() && rest.back().kind == Kind::InverseCurves &&
      rest.back().curves.size() == pipeline.outputs) {
    std::vector<std::vector<float>> tables;
    for (const Curve& c : rest.back().curves) tables.push_back(inverse_table(c));
    t.output_tables = std::move(tables);
    rest.pop_back();
    // A clamp right before the inverse curves can go, as output_lookup limits its argument itself.
    // Dropping it lets a curves-and-matrix pipeline match the shaper forms below.
    if (!rest.empty() && rest.back().kind == Kind::Clamp) rest.pop_back();
  }
  const std::uint64_t inputs = pipeline.inputs;
  auto remaining = Pipeline::create(inputs, rest);
  if (!remaining) return std::unexpected(remaining.error());

  const auto& s = remaining->stages;
  auto curves_for_inputs = [&](const Stage& st) {
    return st.kind == Kind::Curves && st.curves.size() == inputs;
  };
  // Nothing is left when the pipeline was empty or only its output curves remained. An empty
  // Shaper passes the samples on to the output tables, if there are any.
  if (s.empty()) {
    t.accel = Shaper{};
  } else if (s.size() == 1 && curves_for_inputs(s[0])) {
    t.accel = Shaper{build_shaper_tables(s[0].curves, nullptr)};
  } else if (s.size() == 1 && s[0].kind == Kind::Matrix) {
    t.accel = Shaper{build_shaper_tables({}, &s[0])};
  } else if (s.size() == 2 && curves_for_inputs(s[0]) && s[1].kind == Kind::Matrix) {
    t.accel = Shaper{build_shaper_tables(s[0].curves, &s[1])};
  } else if (std::any_of(s.begin(), s.end(), [](const Stage& st) { return st.kind == Kind::Clut; }) &&
             inputs >= 1 && inputs <= 4) {
    // Grid points per dimension, indexed by the number of inputs. The counts fall as dimensions
    // grow to bound the size: 33^3 is 35937 nodes for three inputs and 17^4 is 83521 for four.
    // Entry 0 is only a filler, as inputs is at least 1 here.
    static constexpr std::uint64_t kGrid[5] = {0, 4096, 33, 33, 17};
    const std::vector<std::uint64_t> dims(inputs, kGrid[inputs]);
    // A failed sampling is not reported; accel stays Direct and pixels go through the pipeline.
    if (auto clut = Clut::sample(dims, remaining->outputs, *remaining)) {
      t.accel = SampledClut{std::move(*clut)};
    }
  }
  t.inputs = pipeline.inputs;
  t.outputs = pipeline.outputs;
  // Keeps only the black point compensation and exact bits. Options of 0x00030101 give flags 0x101
  // and intent 3. The stored intent is the raw code, while the stages are chosen with intent(),
  // which maps codes above 3 to 0.
  t.flags = static_cast<std::uint16_t>(options.bits & 0x101u);
  t.intent = options.intent_code();
  t.pipeline = std::move(pipeline);
  return t;
}

CmsResult<Transform> build_color_transform(const IccProfile& source, const IccProfile& destination,
                                           TransformOptions options) {
  if (auto ok = check_class(source); !ok) return std::unexpected(ok.error());
  if (auto ok = check_class(destination); !ok) return std::unexpected(ok.error());
  const RenderingIntent intent = options.intent();
  auto src = device_to_pcs_stages(source, intent);
  if (!src) return std::unexpected(src.error());
  auto dst = pcs_to_device_stages(destination, intent);
  if (!dst) return std::unexpected(dst.error());

  std::vector<Stage> joined = std::move(src->stages);
  const bool src_lab = src->pcs_is_lab;
  const bool dst_lab = dst->pcs_is_lab;
  bool plain = true;
  std::optional<Stage> scaling;
  // Absolute colorimetric rendering scales by the media whites and takes precedence, so the black
  // point compensation option has no effect with it.
  if (intent == RenderingIntent::AbsoluteColorimetric) {
    const Xyz ws = absolute_white(source);
    const Xyz wd = absolute_white(destination);
    for (int i = 0; i < 3; ++i) {
      // Written as a negation so that NaN is refused too. The whites are divided below, so a zero
      // would give an infinite scale.
      if (!(std::isfinite(ws[i]) && ws[i] > 0.0 && std::isfinite(wd[i]) && wd[i] > 0.0)) {
        return std::unexpected(CmsError::invalid(fmt::format(
            "absolute colorimetric needs a positive media white point (source {}, destination {})",
            xyz_text(ws), xyz_text(wd))));
      }
    }
    // Multiplying by the source white makes colours absolute, and dividing by the destination
    // white makes them relative to the new medium. Whites of Y 0.8 and 1.0 give a factor of 0.8.
    const Xyz s{ws[0] / wd[0], ws[1] / wd[1], ws[2] / wd[2]};
    if (!(std::fabs(s[0] - 1.0) < 1e-6 && std::fabs(s[1] - 1.0) < 1e-6 &&
          std::fabs(s[2] - 1.0) < 1e-6)) {
      scaling = diagonal_matrix(s, {0.0, 0.0, 0.0});
    }
  } else if (options.black_point_compensation()) {
    auto bs = detect_black_point(source, intent);
    if (!bs) return std::unexpected(bs.error());
    auto bd = detect_black_point(destination, intent);
    if (!bd) return std::unexpected(bd.error());
    const double ys = bs->value_or(0.0);
    const double yd = bd->value_or(0.0);
    // Nearly equal black points need no matrix, which spares two Lab profiles the detour through
    // XYZ.
    if (!(std::fabs(ys - yd) < 1e-6)) {
      // The scale and offsets map the source black to the destination black and leave D50 white
      // where it is. With ys = 0 and yd = 0.01, k is 0.99 and the Y offset 0.01, so 0 becomes 0.01
      // and 1 stays 1.
      const double k = (1.0 - yd) / (1.0 - ys);
      scaling = diagonal_matrix({k, k, k}, {(1.0 - k) * kD50[0], (1.0 - k) * kD50[1],
                                            (1.0 - k) * kD50[2]});
    }
  }
  // The matrix works on XYZ, so a Lab source is converted before it and a Lab destination after
  // it, even when both sides are Lab.
  if (scaling) {
    plain = false;
    if (src_lab) joined.push_back(Stage::make(Kind::LabToXyz));
    joined.push_back(std::move(*scaling));
    if (dst_lab) joined.push_back(Stage::make(Kind::XyzToLab));
  }
  // Without a matrix a conversion is needed only where the two sides differ; equal connection
  // spaces join directly.
  if (plain) {
    if (src_lab && !dst_lab) joined.push_back(Stage::make(Kind::LabToXyz));
    if (dst_lab && !src_lab) joined.push_back(Stage::make(Kind::XyzToLab));
  }
  for (Stage& st : dst->stages) joined.push_back(std::move(st));

  auto pipeline = Pipeline::create(source_channels(source.color_space), std::move(joined));
  if (!pipeline) return std::unexpected(pipeline.error());
  auto transform = Transform::from_pipeline(std::move(*pipeline), options);
  if (!transform) return std::unexpected(transform.error());

  // Under absolute colorimetric rendering the source white may have to come out tinted or darker,
  // so it is not pinned to the destination's device white.
  if (intent != RenderingIntent::AbsoluteColorimetric) {
    auto ws = device_white(source.color_space);
    auto wd = device_white(destination.color_space);
    // The size check matters because apply_run compares and copies as many samples as these
    // vectors hold.
    if (ws && wd && ws->size() == transform->inputs && wd->size() == transform->outputs) {
      if (auto* sampled = std::get_if<Transform::SampledClut>(&transform->accel)) {
        Clut& clut = sampled->clut;
        // Grid values still pass through the output tables. When such tables exist, the white node
        // is therefore overwritten only if the destination white is all ones.
        const bool ones = std::all_of(wd->begin(), wd->end(), [](float v) { return v == 1.0f; });
        if (clut.inputs == ws->size() && clut.outputs == wd->size() &&
            (!transform->output_tables || ones)) {
          std::uint64_t node = 0;
          bool on_grid = true;
          for (std::size_t d = 0; d < clut.inputs; ++d) {
            // Locates the node holding the source white. On a 33-point grid an RGB 1.0 lands on
            // index 32, while a Lab 128/255 lands at about 16.06, between nodes, and the grid is
            // then left alone.
            const double w = static_cast<double>(clut.dims[d] - 1) * (*ws)[d];
            const double r = std::round(w);
            if (std::fabs(w - r) > 1e-6) on_grid = false;
            node += static_cast<std::uint64_t>(r) * clut.strides[d];
          }
          // With the node itself set to the device white, colours close to white interpolate
          // towards the same value that the white cache returns.
          if (on_grid) std::copy(wd->begin(), wd->end(), clut.values.begin() + static_cast<std::ptrdiff_t>(node));
        }
      }
      transform->white_cache = WhiteCache{std::move(*ws), std::move(*wd)};
    }
  }
  return transform;
}

// Runs one pixel through the accelerated form and the output tables. Needs inputs and outputs of
// at most 16, the size of the scratch arrays. For Direct it would merely copy the input, so
// apply_run sends that form to the pipeline.
void Transform::apply_pixel(const float* in, float* out) const {
  // Only the slots in use are touched: this runs once per pixel of whole images.
  float buf[16];
  float tmp[16];
  std::copy_n(in, inputs, buf);
  const float* result = buf;
  if (const auto* sampled = std::get_if<SampledClut>(&accel)) {
    // The grid spans only 0..1. The shaper form skips this step and extends beyond the range.
    for (std::uint64_t i = 0; i < inputs; ++i) buf[i] = std::clamp(buf[i], 0.0f, 1.0f);
    sampled->clut.eval(std::span<const float>(buf, inputs), std::span<float>(tmp, outputs));
    result = tmp;
  } else if (const auto* shaper = std::get_if<Shaper>(&accel)) {
    const auto& tables = shaper->tables.tables_4097;
    const std::size_t n = std::min<std::size_t>(tables.size(), inputs);
    for (std::size_t i = 0; i < n; ++i) buf[i] = shaper_lookup(tables[i], buf[i]);
    if (const auto& m = shaper->tables.matrix) {
      // A matrix may read more columns than there are inputs; those read 0 as in the pipeline.
      for (std::uint64_t k = inputs; k < m->cols && k < 16; ++k) buf[k] = 0.0f;
      apply_matrix_stage(&*m, std::span<const float>(buf, std::max<std::uint64_t>(inputs, m->cols)),
                         std::span<float>(tmp, outputs), inputs);
      result = tmp;
    }
  }
  std::copy_n(result, outputs, out);
  if (output_tables) {
    const std::size_t n = std::min<std::size_t>(output_tables->size(), outputs);
    for (std::size_t c = 0; c < n; ++c) out[c] = output_lookup((*output_tables)[c], out[c]);
  }
}

// Processes consecutive pixels with no checks of its own; apply has established the strides and
// sizes.
void Transform::apply_run(const float* source, std::size_t source_stride, float* destination,
                          std::size_t destination_stride, std::size_t pixels,
                          std::size_t extra) const {
  const bool full = (flags & 0x100u) != 0 || std::holds_alternative<Direct>(accel);
  // The accelerated shaper form sends white through its tables like any other colour.
  const bool use_white =
      white_cache.has_value() && (full || std::holds_alternative<SampledClut>(accel));
  for (std::size_t p = 0; p < pixels; ++p) {
    const float* in = source + p * source_stride;
    float* out = destination + p * destination_stride;
    if (use_white && equals_exactly(in, white_cache->source)) {
      std::copy(white_cache->destination.begin(), white_cache->destination.end(), out);
    } else if (full) {
      pipeline.evaluate(std::span<const float>(in, inputs), std::span<float>(out, outputs));
    } else {
      apply_pixel(in, out);
    }
    // Extra samples follow the colour channels on each side: from RGBA to CMYK plus alpha, in[3]
    // goes to out[4].
    for (std::size_t e = 0; e < extra; ++e) out[outputs + e] = in[inputs + e];
  }
}

CmsResult<void> Transform::apply(std::span<const float> source, std::size_t source_stride,
                                 std::span<float> destination, std::size_t destination_stride,
                                 bool copy_extra) const {
  if (source_stride < inputs || destination_stride < outputs) {
    return std::unexpected(CmsError::model(
        fmt::format("pixel strides {}/{} are below the channel counts {}/{}", source_stride,
                    destination_stride, inputs, outputs)));
  }
  // Relies on the strides having been compared with the channel counts first. The division below
  // then yields whole pixels.
  if (source.size() % source_stride != 0 || destination.size() % destination_stride != 0) {
    return std::unexpected(CmsError::model(
        fmt::format("buffers of {}/{} samples are not whole pixels of {}/{} samples",
                    source.size(), destination.size(), source_stride, destination_stride)));
  }
  const std::size_t pixels = source.size() / source_stride;
  const std::size_t dest_pixels = destination.size() / destination_stride;
  // A larger destination is accepted, and its surplus pixels are left untouched.
  if (dest_pixels < pixels) {
    return std::unexpected(CmsError::model(
        fmt::format("destination holds {} pixels, source {}", dest_pixels, pixels)));
  }
  // Copies only what both sides have room for. An RGBA source and a five-sample CMYK destination
  // share one extra sample; with a four-sample destination the alpha is dropped. The subtractions
  // cannot wrap after the stride check.
  const std::size_t extra =
      copy_extra ? std::min(source_stride - inputs, destination_stride - outputs) : 0;
  if (pixels < kParallelPixels) {
    apply_run(source.data(), source_stride, destination.data(), destination_stride, pixels, extra);
    return {};
  }
  const std::size_t chunks = (pixels + kChunkPixels - 1) / kChunkPixels;
  // Chunks cover separate pixel ranges of the destination, so they need no locking, and the last
  // one may be shorter.
  base::parallel::for_each(chunks, [&](std::size_t c) {
    const std::size_t first = c * kChunkPixels;
    const std::size_t count = std::min(kChunkPixels, pixels - first);
    apply_run(source.data() + first * source_stride, source_stride,
              destination.data() + first * destination_stride, destination_stride, count, extra);
  });
  return {};
}

}  // namespace tovira_cms
