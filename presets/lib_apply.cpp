// An imported preset applied to a photo: its local light regions for the CPU light pass, the
// segmentation planes its masks select from, and the develop of an 8-bit sRGB photo on the
// Sandrel engine.
#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "base/parallel.h"
#include "base/progress.h"
#include "presets/lib.h"
#include "sandrel/codecs/space.h"
#include "sandrel/color/color.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/masks/cost.h"
#include "sandrel/pipeline/masks/eval.h"
#include "sandrel/gpu/fallback.h"
#include "sandrel/gpu/lib.h"
#include "sandrel/pipeline/render.h"

namespace presets::lib {

namespace masks = sandrel_pipeline::masks;
using sandrel_raster::Plane8;

namespace {

Plane8 plane8(const Plane& p) { return Plane8{p.bytes, p.width, p.height}; }

float finite_or_zero(double v) { return std::isfinite(v) ? static_cast<float>(v) : 0.0f; }

std::string_view kind_name(const sandrel_develop::MaskShape& shape) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "brush", "linear", "radial", "colorRange", "luminanceRange", "depthRange", "subject",
      "sky",   "background", "object", "prompt", "people", "landscape"};
  return kNames[shape.index()];
}

// Whether a mask's shapes can be evaluated without the photo's pixels.
bool shapes_allowed(const sandrel_develop::Mask& mask, bool cutout_usable, const masks::SegPlanes* planes) {
  for (const sandrel_develop::MaskComponent& component : mask.components) {
    const std::string_view kind = kind_name(component.shape);
    if (kind == "linear" || kind == "radial") continue;
    if ((kind == "subject" || kind == "background") && cutout_usable) continue;
    if (kind == "people" && planes != nullptr) {
      const auto& people = std::get<sandrel_develop::shape::People>(component.shape);
      const bool every_part = !people.parts.empty() && std::ranges::all_of(people.parts, [&](const std::string& part) {
        const auto cls = masks::part_class(part);
        if (!cls) return false;
        const std::uint8_t c = *cls;
        return !planes->planes_of(std::span<const std::uint8_t>(&c, 1)).empty();
      });
      if (every_part) continue;
    }
    return false;
  }
  return true;
}

bool set(double v) { return std::isfinite(v) && v != 0.0; }

constexpr std::array<std::string_view, 6> kLightKeys = {"exposure", "contrast", "highlights",
                                                        "shadows",  "whites",   "blacks"};

std::array<double, 6> light_of(const sandrel_develop::LocalAdjustments& a) {
  return {a.exposure, a.contrast, a.highlights, a.shadows, a.whites, a.blacks};
}

// Which of a mask's six light values go to the CPU light pass.
std::array<bool, 6> light_taken(const sandrel_develop::LocalAdjustments& a, const ImportedPreset::LightTaken& takes) {
  const std::array<double, 6> v = light_of(a);
  std::array<bool, 6> out{};
  for (std::size_t k = 0; k < 6; ++k) out[k] = set(v[k]) && (!takes || takes(k, static_cast<float>(v[k])));
  return out;
}

}  // namespace

// What drawing the regions' planes needs: the frame and size of the photo, its segmentation
// planes and the regions' masks, in order.
struct MaskApplication::Drawing {
  Drawing(const sandrel_pipeline::geometry::Frame& f, std::uint64_t w, std::uint64_t h,
          std::shared_ptr<const masks::SegPlanes> p)
      : frame(f), width(w), height(h), planes(std::move(p)) {}
  sandrel_pipeline::geometry::Frame frame;
  std::uint64_t width;
  std::uint64_t height;
  std::shared_ptr<const masks::SegPlanes> planes;
  std::vector<sandrel_develop::Mask> masks;
};

std::shared_ptr<const masks::SegPlanes> segmentation_planes(const std::optional<Plane>& cutout,
                                                            const std::optional<PersonParts>& parts, bool people) {
  auto planes = std::make_shared<masks::SegPlanes>();
  if (cutout && cutout->valid()) planes->push(masks::kPerson, plane8(*cutout));
  if (people) {
    const std::optional<Plane>* skin = parts ? &parts->skin : nullptr;
    const std::optional<Plane>* teeth = parts ? &parts->teeth : nullptr;
    planes->push(masks::kSkin, skin != nullptr && *skin && (*skin)->valid() ? plane8(**skin) : Plane8{});
    planes->push(masks::kTeeth, teeth != nullptr && *teeth && (*teeth)->valid() ? plane8(**teeth) : Plane8{});
  }
  if (planes->planes.empty()) return nullptr;
  return planes;
}

std::optional<MaskApplication> ImportedPreset::apply_masks(std::uint64_t width, std::uint64_t height,
                                                           const std::optional<Plane>& cutout,
                                                           const std::optional<PersonParts>& parts, bool wb,
                                                           const LightTaken& takes,
                                                           std::optional<double> own_aspect) const {
  if (width == 0 || height == 0) return std::nullopt;
  const double aspect = drawn_aspect(width, height, own_aspect);
  const DevelopSettings s = settings_for_aspect(1.0f, aspect);
  const Json& patch = preset.settings;
  const auto patch_masks = patch.is_object() ? patch.find("masks") : patch.end();
  const std::size_t patch_count =
      patch.is_object() && patch_masks != patch.end() && patch_masks->is_array() ? patch_masks->size() : 0;
  if (s.masks.empty() || s.masks.size() != patch_count || !DevelopSettings::section_enabled(s, "masks")) {
    return std::nullopt;
  }
  const auto planes = segmentation_planes(cutout, parts, people_mask());
  const bool cutout_usable = cutout && cutout->valid();

  const auto frame = sandrel_pipeline::geometry::Frame::make(width, height, s, true, std::nullopt);
  // The render leaves out the masks past its work bound; their light is left out here too.
  const std::vector<bool> drawn = masks::masks_within_bound(
      s.masks, own_aspect == aspect ? aspect : frame.ow / frame.oh, counted_light());

  std::vector<std::pair<std::size_t, std::array<bool, 6>>> chosen;
  for (std::size_t i = 0; i < s.masks.size(); ++i) {
    const sandrel_develop::Mask& m = s.masks[i];
    if (!drawn[i] || !m.visible || m.refine != 0.0) continue;
    const std::array<bool, 6> taken = light_taken(m.adjust, takes);
    const bool moves = std::ranges::any_of(taken, [](bool b) { return b; }) ||
                       (wb && (set(m.adjust.temp) || set(m.adjust.tint)));
    if (!moves || !shapes_allowed(m, cutout_usable, planes.get())) continue;
    chosen.emplace_back(i, taken);
  }
  if (chosen.empty()) return std::nullopt;
  if (frame.warp || frame.flip_h || frame.flip_v) return std::nullopt;

  auto drawing = std::make_shared<MaskApplication::Drawing>(frame, width, height, planes);
  MaskApplication out{{}, clone(), {}};
  for (const auto& [i, taken] : chosen) {
    const sandrel_develop::Mask& m = s.masks[i];
    drawing->masks.push_back(m);
    MaskRegion region;
    const std::array<double, 6> v = light_of(m.adjust);
    float* slots[6] = {&region.exposure, &region.contrast, &region.highlights,
                       &region.shadows,  &region.whites,   &region.blacks};
    for (std::size_t k = 0; k < 6; ++k)
      if (taken[k]) *slots[k] = finite_or_zero(v[k]);
    if (wb) {
      region.temperature = finite_or_zero(m.adjust.temp);
      region.tint = finite_or_zero(m.adjust.tint);
    }
    out.regions.push_back(std::move(region));

    Json& element = out.preset.preset.settings["masks"][i];
    if (!element.is_object()) continue;
    const auto adjust = element.find("adjust");
    if (adjust == element.end() || !adjust->is_object()) continue;
    // A value the pass does not take stays for the engine; an unset one is written as 0 as before.
    for (std::size_t k = 0; k < 6; ++k)
      if (taken[k] || !set(v[k])) (*adjust)[std::string(kLightKeys[k])] = 0.0;
    if (wb) {
      (*adjust)["temp"] = 0.0;
      (*adjust)["tint"] = 0.0;
    }
  }
  // The develop counts the bound again on this copy, whose masks no longer carry the light the
  // pass took and so cost less: the masks left out here stay left out there.
  Json& kept = out.preset.preset.settings["masks"];
  for (std::size_t i = 0; i < s.masks.size() && i < kept.size(); ++i)
    if (!drawn[i] && kept[i].is_object()) kept[i]["components"] = Json::array();
  out.drawing = std::move(drawing);
  return out;
}

bool MaskApplication::folded(std::size_t i) const {
  if (!drawing || i >= drawing->masks.size()) return false;
  return std::ranges::all_of(drawing->masks[i].components, [](const sandrel_develop::MaskComponent& c) {
    const std::string_view kind = kind_name(c.shape);
    return kind == "linear" || kind == "radial";
  });
}

bool MaskApplication::each_row_of(std::size_t first, std::size_t last, const RowsVisit& visit) const {
  if (!drawing) return true;
  last = std::min<std::size_t>(last, drawing->masks.size());
  if (first >= last) return true;
  // Linear and radial gradients, and segmentation planes, never read the photo's pixels.
  const sandrel_raster::Rgb32f no_image;
  const sandrel_raster::Plane32f no_log_l;
  const masks::EvalInput input{drawing->frame, drawing->width, drawing->height, no_image, no_log_l,
                               0.0,            drawing->planes.get()};
  const std::uint64_t width = drawing->width, height = drawing->height;
  // Each mask as the render's finish reads it: gradients folded again row by row, any other shape
  // as its plane cut to the rows above 0; a row at or below 0 everywhere weighs nothing.
  std::vector<std::optional<masks::MaskAlpha>> alphas;
  for (std::size_t i = first; i < last; ++i) {
    std::vector<masks::PreparedMask> prepared = masks::prepare_masks(std::span(&drawing->masks[i], 1), input);
    base::progress::step();
    if (prepared.empty()) {
      alphas.emplace_back();
      continue;
    }
    if (!prepared.front().alpha.covers(width, height)) return false;
    alphas.emplace_back(std::move(prepared.front().alpha));
  }
  // Each row of each mask is folded once and handed on from its first weight above 0 to its last.
  base::parallel::for_range(height, [&](std::size_t top, std::size_t bottom) {
    std::vector<masks::MaskAlpha::Scratch> scratch(alphas.size());
    std::vector<RowWeights> weights(alphas.size());
    for (std::size_t y = top; y < bottom; ++y) {
      bool any = false;
      for (std::size_t k = 0; k < alphas.size(); ++k) {
        weights[k] = {};
        const float* row = alphas[k] ? alphas[k]->row(y, width, scratch[k]) : nullptr;
        if (row == nullptr) continue;
        std::size_t from = 0, to = width;
        while (from < width && !(row[from] > 0.0f)) ++from;
        if (from == width) continue;
        while (!(row[to - 1] > 0.0f)) --to;
        weights[k] = {from, std::span<const float>(row + from, to - from)};
        any = true;
      }
      if (any) visit(y, weights);
    }
  });
  return true;
}

bool MaskApplication::each_row(std::size_t i, const RowVisit& visit) const {
  return each_row_of(i, i + 1, [&](std::size_t y, std::span<const RowWeights> weights) {
    visit(y, weights[0].first_column, weights[0].weights);
  });
}

MaskRows MaskApplication::rows(std::size_t i) const {
  if (!drawing || i >= drawing->masks.size()) return {};
  // The rows that weigh are kept as they come, then the box that holds them all is laid out.
  struct Row {
    std::vector<float> values;
    std::size_t from = 0, to = 0;
  };
  const std::uint64_t width = drawing->width, height = drawing->height;
  std::vector<Row> weighing(height);
  const bool drawn = each_row(i, [&](std::size_t y, std::size_t from, std::span<const float> weights) {
    weighing[y] = {std::vector<float>(weights.begin(), weights.end()), from, from + weights.size()};
  });
  MaskRows out;
  if (!drawn) return {{}, 0, 0, 0, false};
  const auto weighs = [](const Row& row) { return row.from < row.to; };
  const auto top = std::ranges::find_if(weighing, weighs);
  if (top == weighing.end()) return out;
  const auto bottom = std::ranges::find_if(weighing.rbegin(), weighing.rend(), weighs).base();
  std::size_t x0 = width, x1 = 0;
  for (auto it = top; it != bottom; ++it) {
    if (!weighs(*it)) continue;
    x0 = std::min(x0, it->from);
    x1 = std::max(x1, it->to);
  }
  out.first_row = static_cast<std::size_t>(top - weighing.begin());
  out.first_column = x0;
  out.columns = x1 - x0;
  const std::size_t rows = static_cast<std::size_t>(bottom - top);
  out.weights.assign(rows * out.columns, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    const Row& row = weighing[out.first_row + r];
    if (weighs(row)) {
      std::ranges::copy(row.values, out.weights.begin() + static_cast<std::ptrdiff_t>(r * out.columns + row.from - x0));
    }
  }
  return out;
}

std::vector<float> MaskApplication::plane(std::size_t i) const {
  if (!drawing || i >= drawing->masks.size()) return {};
  MaskRows band = rows(i);
  if (!band.drawn) return {};
  std::vector<float> out(drawing->width * drawing->height, 0.0f);
  for (std::size_t r = 0; band.columns != 0 && r < band.weights.size() / band.columns; ++r) {
    std::copy_n(band.weights.begin() + static_cast<std::ptrdiff_t>(r * band.columns), band.columns,
                out.begin() + static_cast<std::ptrdiff_t>((band.first_row + r) * drawing->width + band.first_column));
  }
  return out;
}

double drawn_aspect(std::uint64_t width, std::uint64_t height, std::optional<double> own_aspect) {
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  if (!own_aspect || !std::isfinite(*own_aspect) || !(*own_aspect > 0.0)) return w / h;
  // The work the masks' bound counts on the photo's own shape is the work done on these pixels
  // only when they are that shape give or take their rounding: a reduction rounds each side to
  // the nearest pixel (half a pixel off), and the straightening's crop, which may follow it,
  // takes each side to 2 to 3 pixels short of its share (floor, less 2). Any other shape is not
  // this photo's, and the pixels' own counts.
  constexpr double kSidePixels = 3.5;
  const double a = *own_aspect;
  if (a < (w - kSidePixels) / (h + kSidePixels)) return w / h;
  if (h > kSidePixels && a > (w + kSidePixels) / (h - kSidePixels)) return w / h;
  return a;
}

std::pair<std::uint32_t, std::uint32_t> output_size(std::uint32_t w, std::uint32_t h,
                                                    std::optional<std::uint32_t> long_side) {
  const std::uint32_t m = std::max(w, h);
  if (!long_side || *long_side == 0 || *long_side >= m) return {w, h};
  const double n = *long_side;
  auto side = [&](std::uint32_t v) {
    const auto r = static_cast<std::uint32_t>(std::round(n / m * v));
    return std::max<std::uint32_t>(r, 1);
  };
  if (w < h) return {side(w), *long_side};
  return {*long_side, side(h)};
}

namespace {

using Clock = std::chrono::steady_clock;

// Linear sRGB with the D50-adapted colorants to linear Rec.2020, as the engine works.
std::array<float, 9> srgb_to_working() {
  using sandrel_color::RgbSpace;
  const sandrel_color::Mat3 xyz = sandrel_color::rgb_to_xyz(RgbSpace::SRGB);
  const sandrel_color::Mat3 d50 =
      sandrel_color::Mat3::mul(sandrel_color::bradford({0.3127, 0.329}, {0.3457, 0.3585}), xyz);
  sandrel_codecs::ImageColorSpace cs;
  const auto srgb = sandrel_codecs::Transfer::srgb();
  cs.transfers = std::array{srgb, srgb, srgb};
  cs.matrix = d50;
  cs.primaries = sandrel_codecs::PrimariesKind::IccMatrix;
  return sandrel_codecs::matrix_to(cs, RgbSpace::REC2020).to_f32();
}

// The Sandrel GPU render of the photo, or why it gave none (the caller then renders on the CPU).
std::expected<sandrel_pipeline::RenderOutput, std::string> render_on_gpu(
    const sandrel_raster::Rgb32f& image, const sandrel_pipeline::SourceMeta& source,
    const DevelopSettings& settings, const sandrel_pipeline::RenderRequest& request) {
  std::optional<std::string> reason;
  try {
    sandrel_gpu::RenderResult gpu = sandrel_gpu::render_with_fallback(image, source, settings, request, nullptr, false);
    if (gpu && !gpu->picture.data.empty()) return std::move(*gpu);
    if (!gpu) reason = std::move(gpu.error());
  } catch (const std::exception&) {
    // A failure of the GPU road leaves the reason to the GPU's own record.
  }
  if (reason) return std::unexpected(std::move(*reason));
  return std::unexpected(sandrel_gpu::unavailable_reason().value_or("a placa de vídeo não foi usada"));
}

}  // namespace

std::shared_ptr<sandrel_raster::Rgb32f> rgba8_to_working(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                         std::uint32_t height) {
  std::array<float, 256> decode{};
  const auto srgb = sandrel_codecs::Transfer::srgb();
  for (std::size_t i = 0; i < decode.size(); ++i) decode[i] = srgb.to_linear(static_cast<float>(i) / 255.0f);
  const std::array<float, 9> m = srgb_to_working();
  auto image = std::make_shared<sandrel_raster::Rgb32f>();
  image->width = width;
  image->height = height;
  image->data.resize(static_cast<std::size_t>(width) * height * 3);
  base::parallel::for_range(height, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* src = pixels.data() + y * width * 4;
      float* dst = image->data.data() + y * width * 3;
      for (std::size_t x = 0; x < width; ++x, src += 4, dst += 3) {
        const float r = decode[src[0]], g = decode[src[1]], b = decode[src[2]];
        dst[0] = m[0] * r + m[1] * g + m[2] * b;
        dst[1] = m[3] * r + m[4] * g + m[5] * b;
        dst[2] = m[6] * r + m[7] * g + m[8] * b;
      }
    }
  });
  return image;
}

std::expected<PresetRender, std::string> apply_preset_to_rgba(std::span<const std::uint8_t> pixels,
                                                              std::uint32_t width, std::uint32_t height,
                                                              const ImportedPreset& preset,
                                                              const PresetRenderOptions& options) {
  const auto start = Clock::now();
  if (width == 0 || height == 0 ||
      pixels.size() != static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4) {
    return std::unexpected(fmt::format("a foto deveria ter {}×{}×4 bytes e tem {}", width, height, pixels.size()));
  }
  if (!std::isfinite(options.intensity)) return std::unexpected(std::string("intensidade inválida"));

  PresetRender out;
  auto image = rgba8_to_working(pixels, width, height);
  const auto converted = Clock::now();
  out.convert = converted - start;

  const double aspect = drawn_aspect(width, height, options.own_aspect);
  const DevelopSettings settings = preset.settings_for_aspect(options.intensity, aspect);
  sandrel_pipeline::SourceMeta source;
  source.shot_temp = 6500.0;
  if (options.own_aspect == aspect) source.own_aspect = aspect;
  source.seg_planes = segmentation_planes(options.cutout, options.parts, preset.people_mask());
  const auto [ow, oh] = output_size(width, height, options.long_side);
  sandrel_pipeline::RenderRequest request;
  request.width = ow;
  request.height = oh;
  request.kind = sandrel_pipeline::OutputKind::Rgba8;
  request.keep_size = true;
  request.full_quality = true;
  request.apply_crop = true;
  request.hq_downscale = true;
  const auto built = Clock::now();
  out.build_settings = built - converted;

  std::optional<sandrel_pipeline::RenderOutput> rendered;
  if (options.gpu) {
    auto gpu = render_on_gpu(*image, source, settings, request);
    if (gpu) {
      rendered = std::move(*gpu);
      out.on_gpu = true;
    } else {
      out.gpu_reason = std::move(gpu.error());
    }
  }
  if (!rendered) {
    try {
      rendered = sandrel_pipeline::render(image, source, settings, request, nullptr);
    } catch (const std::exception& e) {
      // A fault inside the CPU render fails this photo only.
      return std::unexpected(std::string(e.what()));
    }
  }
  out.width = static_cast<std::uint32_t>(rendered->picture.width);
  out.height = static_cast<std::uint32_t>(rendered->picture.height);
  out.rgba = std::move(rendered->picture.data);
  const auto done = Clock::now();
  out.render = done - built;
  out.total = done - start;
  return out;
}

}  // namespace presets::lib
