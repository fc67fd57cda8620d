// The faithful road of client presets: the preset imported into the develop settings, its light,
// white balance, clarity and vignette handed to the CPU passes where those have tables, local
// light regions blended over the photo, the develop, and the finish.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "base/parallel.h"
#include "base/progress.h"
#include "engine/auto_expo.h"
#include "engine/clar_lr.h"
#include "engine/looks/looks.h"
#include "engine/luz_lr.h"
#include "engine/partes.h"
#include "engine/pipeline/pipeline.h"
#include "engine/preset_norvel.h"
#include "engine/process.h"
#include "engine/vig_lr.h"
#include "engine/wb_lr.h"
#include "engine/xmp/xmp.h"
#include "presets/lib.h"

namespace engine::preset_norvel {
namespace {

using presets::lib::ImportedPreset;

std::optional<std::string_view> xmp_of(const Recipe& r) {
  if (!r.xmp_text) return std::nullopt;
  return std::string_view(*r.xmp_text);
}

std::array<float, 8> tone_values(const Recipe& r) {
  return {r.exposure, r.contrast, r.highlights, r.shadows, r.whites, r.blacks, r.vibrance, r.saturation};
}

std::string json_pointer(std::string_view path) {
  std::string p = "/";
  for (char c : path) p += c == '.' ? '/' : c;
  return p;
}

presets::lib::Plane plane_of(std::vector<std::uint8_t> bytes, std::uint32_t w, std::uint32_t h) {
  return {std::move(bytes), w, h};
}

std::uint16_t inverse_orientation(std::uint16_t o) { return o == 6 ? 8 : o == 8 ? 6 : o; }

}  // namespace

bool apply_light_regions(std::vector<std::uint8_t>& px, std::uint32_t ww, std::uint32_t wh,
                         const presets::lib::MaskApplication& regions, const luz_lr::LightSliders& light,
                         bool light_due) {
  const std::size_t bytes = static_cast<std::size_t>(ww) * wh * 4;
  if (px.size() != bytes) return false;
  // Two copies of the photo for all regions: before the light (what every region's light is
  // worked from) and under the global light (what a region's weight moves away from).
  const auto copy_of = [&](const std::vector<std::uint8_t>& from) {
    std::vector<std::uint8_t> out(from.size());
    base::parallel::for_range(wh, [&](std::size_t y0, std::size_t y1) {
      std::copy(from.begin() + static_cast<std::ptrdiff_t>(y0 * ww * 4),
                from.begin() + static_cast<std::ptrdiff_t>(y1 * ww * 4),
                out.begin() + static_cast<std::ptrdiff_t>(y0 * ww * 4));
    });
    return out;
  };
  const std::vector<std::uint8_t> orig = copy_of(px);
  // The whites and blacks are measured once, on the whole photo before the light.
  std::optional<luz_lr::Statistics> measured;
  const std::function<luz_lr::Statistics()> statistics = [&] {
    if (!measured) measured = luz_lr::measure(orig);
    return *measured;
  };
  const auto& tables = luz_lr::built_in();
  if (light_due) luz_lr::Pass(tables, light, statistics).apply(px);
  std::vector<std::uint8_t> lit;
  if (light_due) lit = copy_of(px);
  const std::vector<std::uint8_t>& base = light_due ? lit : orig;

  // The regions in order, in one pass over the rows they weigh: where a region's weight is above
  // 0 the pixel's own light under its sliders moves it from the base by that weight; nothing else
  // is touched. Regions of gradients alone, which hold no plane, go through the rows together
  // (each row of the photo read once for all of them); a region that holds its plane goes alone.
  struct Light {
    std::optional<wb_lr::ByteTables> wb;
    luz_lr::Pass pass;
  };
  bool drawn = true;
  try {
    for (std::size_t first = 0; first < regions.regions.size() && drawn;) {
      std::size_t last = first + 1;
      if (regions.folded(first))
        while (last < regions.regions.size() && regions.folded(last)) ++last;
      std::vector<Light> lights;
      for (std::size_t k = first; k < last; ++k) {
        const presets::lib::MaskRegion& r = regions.regions[k];
        lights.push_back({wb_lr::pair_tables(r.temperature, r.tint, wb_lr::local_temperature_table(),
                                             wb_lr::local_tint_table()),
                          luz_lr::Pass(tables,
                                       {light.exposure + kLocalLightScale[0] * r.exposure,
                                        light.contrast + kLocalLightScale[1] * r.contrast,
                                        light.highlights + kLocalLightScale[2] * r.highlights,
                                        light.shadows + kLocalLightScale[3] * r.shadows,
                                        light.whites + kLocalLightScale[4] * r.whites,
                                        light.blacks + kLocalLightScale[5] * r.blacks},
                                       statistics)});
      }
      std::atomic<bool> outside{false};
      // Each thread's memories of the run's gains, made afresh for each run.
      static std::atomic<std::uint64_t> runs{0};
      const std::uint64_t run = runs.fetch_add(1) + 1;
      drawn = regions.each_row_of(
          first, last, [&](std::size_t y, std::span<const presets::lib::MaskApplication::RowWeights> rows) {
            if (y >= wh) {
              outside.store(true, std::memory_order_relaxed);
              return;
            }
            thread_local std::vector<std::unique_ptr<luz_lr::Pass::Memo>> memos;
            thread_local std::uint64_t memos_run = 0;
            if (memos_run != run) {
              memos.resize(lights.size());
              for (std::size_t k = 0; k < lights.size(); ++k) {
                if (!lights[k].pass.per_pixel()) {
                  memos[k].reset();
                } else if (memos[k]) {
                  *memos[k] = luz_lr::Pass::Memo{};
                } else {
                  memos[k] = std::make_unique<luz_lr::Pass::Memo>();
                }
              }
              memos_run = run;
            }
            for (std::size_t k = 0; k < rows.size(); ++k) {
              const std::size_t x0 = rows[k].first_column;
              const std::span<const float> weights = rows[k].weights;
              if (weights.empty()) continue;
              if (x0 > ww || weights.size() > ww - x0) {
                outside.store(true, std::memory_order_relaxed);
                return;
              }
              const Light& l = lights[k];
              const std::size_t at = (y * ww + x0) * 4;
              std::uint8_t* p = px.data() + at;
              const std::uint8_t* o = orig.data() + at;
              const std::uint8_t* b = base.data() + at;
              for (std::size_t j = 0; j < weights.size(); ++j, p += 4, o += 4, b += 4) {
                const float w = weights[j];
                if (!(w == w) || w == 0.0f) continue;
                const float m = std::clamp(w, 0.0f, 1.0f);
                if (m == 0.0f) continue;
                std::uint8_t c[3] = {o[0], o[1], o[2]};
                if (l.wb)
                  for (int ch = 0; ch < 3; ++ch) c[ch] = (*l.wb)[ch][c[ch]];
                l.pass.rgb(c, c, memos[k].get());
                blend_pixel(p, c, b, m);
              }
            }
          });
      drawn = drawn && !outside.load();
      for (std::size_t k = first; k < last; ++k) base::progress::step();
      first = last;
    }
  } catch (const std::exception&) {
    drawn = false;
  }
  if (!drawn) {
    // A plane that could not be drawn leaves every mask to the develop, as if no region were taken.
    px = orig;
    if (light_due) luz_lr::Pass(tables, light, statistics).apply(px);
  }
  return drawn;
}

ClientResult render_client_preset(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                  std::uint32_t height, std::uint16_t orientation, const Recipe& caller,
                                  std::uint32_t long_side, std::optional<double> own_aspect) {
  const Switches& sw = switches();
  if (!faithful_switch().load() || !sw.norvel || matches_vireo(caller)) return NotTaken{};
  const auto imported = imported_preset(caller);
  if (!imported) {
    log_once(xmp_of(caller),
             fmt::format("preset do cliente: o Norvel não leu o .xmp ({}); fica o caminho da 3.0", imported.error()));
    return NotTaken{};
  }
  if (width == 0 || height == 0 || pixels.size() != static_cast<std::size_t>(width) * height * 4)
    return Failed{"foto com tamanho inválido"};
  ImportedPreset preset = (*imported)->clone();

  // The flags of the keys the import really kept.
  std::array<bool, 8> has{};
  for (std::size_t i = 0; i < 8; ++i)
    has[i] = caller.keys_present[i] &&
             preset.preset.settings.contains(presets::lib::Json::json_pointer(json_pointer(presets::lib::kToneKeys[i])));
  std::optional<Recipe> adjusted;
  if (has != caller.keys_present) {
    adjusted = caller.clone();
    adjusted->keys_present = has;
  }
  const Recipe& recipe = adjusted ? *adjusted : caller;

  std::optional<std::array<float, 8>> automatic;
  if (recipe.auto_tone && !std::all_of(has.begin(), has.end(), [](bool b) { return b; })) {
    const auto measured = auto_expo::apply_if_enabled(pixels, width, height, true);
    automatic = tone_values(auto_expo::auto_tone(recipe, measured));
  }

  // Light overrides: automatic values for unset keys, offsets on the preset's own values.
  std::array<std::optional<float>, 8> overrides{};
  const bool any_offset = std::any_of(recipe.auto_offsets.begin(), recipe.auto_offsets.end(),
                                      [](float o) { return o != 0.0f; });
  const std::array<float, 8> own = any_offset ? preset.light_values() : std::array<float, 8>{};
  for (std::size_t i = 0; i < 8; ++i) {
    const float o = recipe.auto_offsets[i];
    if (automatic && !has[i]) {
      overrides[i] = (*automatic)[i];
    } else if (o != 0.0f) {  // a NaN offset counts as not 0
      overrides[i] = own[i] + o;
    }
  }
  if (std::any_of(overrides.begin(), overrides.end(), [](const auto& v) { return v.has_value(); }))
    preset = preset.with_light(overrides);

  // Light to the CPU: only the sliders whose sign the tables cover; the others stay in the develop.
  luz_lr::LightSliders light;
  bool light_due = false;
  if (sw.luz) {
    const auto values = preset.light_values();
    float* slots[6] = {&light.exposure, &light.contrast, &light.highlights, &light.shadows, &light.whites,
                       &light.blacks};
    std::array<std::optional<float>, 8> zeroed{};
    for (std::size_t i = 0; i < 6; ++i) {
      if (takes_global_light(i, values[i])) {
        *slots[i] = values[i];
        zeroed[i] = 0.0f;
        light_due = true;
      }
    }
    if (light_due) preset = preset.with_light(zeroed);
  }

  std::optional<std::pair<float, float>> wb;
  if (sw.wb) {
    wb = preset.white_balance_sliders();
    if (wb) preset = preset.without_white_balance();
  }

  std::optional<float> clarity;
  if (sw.clar && !clar_lr::built_in().empty()) {
    const float c = preset.clarity();
    if (std::isfinite(c) && c != 0.0f) {
      preset = preset.with_clarity(0.0f);
      clarity = c;
    }
  }

  std::optional<float> vignette;
  if (sw.vig) {
    const auto v = preset.vignette_amount();
    if (v && *v <= 50.0f) {
      preset = preset.without_vignette();
      vignette = *v;
    }
  }

  // The upright working pixels, copied at the first pass that writes.
  const bool turned = orientation >= 2 && orientation <= 8;
  std::vector<std::uint8_t> work;
  std::uint32_t ww = width, wh = height;
  if (turned) {
    auto upright = looks::orient(pixels, width, height, orientation);
    work = std::move(upright.pixels);
    ww = upright.width;
    wh = upright.height;
  }
  bool owned = turned;
  auto writable = [&]() -> std::vector<std::uint8_t>& {
    if (!owned) {
      work.assign(pixels.begin(), pixels.end());
      owned = true;
    }
    return work;
  };
  auto current = [&]() -> std::span<const std::uint8_t> { return owned ? std::span<const std::uint8_t>(work) : pixels; };

  // The import counts the masks' bound on a 3:2 photo; on this photo's shape the render may
  // leave out a correction the import report calls applied, and the log says which. Every size
  // of the photo is drawn for its own shape.
  const double aspect = presets::lib::drawn_aspect(ww, wh, own_aspect);
  // Only a shape other than the pixels' own goes on to the passes below.
  own_aspect = aspect != static_cast<double>(ww) / wh ? std::optional(aspect) : std::nullopt;
  for (const presets::lib::LeftOutCorrection& c : preset.left_out_at(aspect)) {
    std::string shape = fmt::format("{:.3f}", aspect);
    std::replace(shape.begin(), shape.end(), '.', ',');
    log_once(xmp_of(caller), fmt::format("preset do cliente: numa foto de proporção {} (largura / altura) a "
                                         "correção local “{}” fica de fora ({}), embora o relatório do preset "
                                         "a dê como aplicada (contada numa foto 3:2)",
                                         shape, c.name, c.reason));
  }

  std::optional<presets::lib::Plane> cutout;
  std::optional<presets::lib::PersonParts> parts;
  if (preset.people_mask()) {
    if (auto seg = partes::segment(current(), ww, wh)) {
      parts = presets::lib::PersonParts{plane_of(std::move(seg->skin), seg->width, seg->height),
                                        plane_of(std::move(seg->teeth), seg->width, seg->height)};
      cutout = plane_of(std::move(seg->person), seg->width, seg->height);
    }
  }

  if (wb) wb_lr::apply(writable(), wb->first, wb->second);
  if (clarity) clar_lr::apply(writable(), ww, wh, *clarity);

  if (sw.luz) {
    // The local regions are measured and blended on the processor; however many a preset holds,
    // each is a step that shows the develop goes on.
    const base::progress::CpuWork on_cpu;
    std::optional<presets::lib::MaskApplication> regions;
    if (sw.luz_local) {
      try {
        // Local white balance has no tables in this build and stays in the develop; so does a
        // local light value whose sign the light tables have no record of.
        regions = preset.apply_masks(ww, wh, cutout, parts, false, takes_local_light, own_aspect);
      } catch (const std::exception&) {
        regions.reset();
      }
      base::progress::step();
      if (regions && regions->regions.empty()) regions.reset();
    }
    if (!regions) {
      if (light_due) luz_lr::apply(writable(), light);
    } else if (apply_light_regions(writable(), ww, wh, *regions, light, light_due)) {
      preset = regions->preset;
    }
  }

  presets::lib::PresetRenderOptions options;
  options.cutout = std::move(cutout);
  options.parts = std::move(parts);
  if (long_side != 0) options.long_side = long_side;
  options.intensity = 1.0f;
  options.gpu = sw.gpu && process::safe_level() == 0;
  options.own_aspect = own_aspect;
  auto developed = presets::lib::apply_preset_to_rgba(current(), ww, wh, preset, options);
  if (!developed) return Failed{fmt::format("preset do cliente (Norvel): {}", developed.error())};
  ClientImage out{std::move(developed->rgba), developed->width, developed->height};

  if (vignette) vig_lr::apply(out.rgba, out.width, out.height, *vignette);
  if (developed->gpu_reason)
    log_once(xmp_of(caller), fmt::format("preset do cliente: placa de vídeo do Norvel pedida e não usada ({}); "
                                         "revelando na CPU",
                                         *developed->gpu_reason));
  log_once(xmp_of(caller), fmt::format("preset do cliente pelo Norvel ({}), Automático do Dravik {}",
                                       developed->on_gpu ? "placa de vídeo" : "CPU",
                                       caller.auto_tone ? "ligado" : "desligado"));
  if (caller.hdr_edit) apply_hdr(out.rgba);
  sharpen(out.rgba, out.width, out.height);
  if (turned) {
    auto back = looks::orient(out.rgba, out.width, out.height, inverse_orientation(orientation));
    out = {std::move(back.pixels), back.width, back.height};
  }
  return out;
}

}  // namespace engine::preset_norvel
