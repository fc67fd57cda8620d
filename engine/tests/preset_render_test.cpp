// The faithful road of client presets over small photos and presets written here.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "engine/preset_norvel.h"
#include "engine/xmp/xmp.h"
#include "presets/lib.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/masks/eval.h"
#include "presets/tests/nodes.h"

namespace engine::preset_norvel {
namespace {

using presets::testing::correction;
using presets::testing::group;
using presets::testing::packet;

std::vector<std::uint8_t> photo(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  std::vector<std::uint8_t> px;
  for (std::uint32_t i = 0; i < w * h; ++i) px.insert(px.end(), {v, static_cast<std::uint8_t>(v / 2), v, 255});
  return px;
}

struct Captured {
  std::mutex mutex;
  std::vector<std::string> lines;
  Captured() {
    base::log::set_sink([this](const base::log::Record& r) {
      std::lock_guard lock(mutex);
      lines.emplace_back(r.message);
    });
  }
  ~Captured() { base::log::set_sink({}); }
};

TEST(ClientPresetRender, SwitchOffLeavesEveryPresetToTheFastRoadSilently) {
  Captured log;
  faithful_switch().store(false);
  const Recipe r = xmp::parse_recipe(packet("crs:Exposure2012=\"1\""));
  const auto px = photo(8, 6, 100);
  EXPECT_TRUE(std::holds_alternative<NotTaken>(render_client_preset(px, 8, 6, 1, r, 0)));
  EXPECT_FALSE(uses_engine(r));
  EXPECT_TRUE(log.lines.empty());
}

TEST(ClientPresetRender, AnImportFailureIsLoggedOnceAndTakesTheFastRoad) {
  Captured log;
  const Recipe r = xmp::parse_recipe(packet("crs:Foo=\"1\""));
  const auto px = photo(8, 6, 100);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(std::holds_alternative<NotTaken>(render_client_preset(px, 8, 6, 1, r, 0)));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("preset do cliente: o Norvel não leu o .xmp (")) << log.lines[0];
  EXPECT_TRUE(log.lines[0].ends_with("); fica o caminho da 3.0 [preset " +
                                     fmt::format("{:06x}", preset_tag(*r.xmp_text)) + "]"));
  EXPECT_FALSE(uses_engine(r));
  EXPECT_EQ(mask_count(r), 0u);
  Recipe bare;
  EXPECT_EQ(imported_preset(bare).error(), "ajustes montados sem o texto do .xmp");
}

TEST(ClientPresetRender, AWrongBufferIsAFailedPhoto) {
  const Recipe r = xmp::parse_recipe(packet("crs:Exposure2012=\"1\""));
  const auto px = photo(8, 6, 100);
  for (auto [w, h, len] : {std::tuple{0u, 0u, std::size_t{0}}, {8u, 6u, px.size() - 1}}) {
    const auto out = render_client_preset(std::span(px.data(), len), w, h, 1, r, 0);
    ASSERT_TRUE(std::holds_alternative<Failed>(out));
    EXPECT_EQ(std::get<Failed>(out).text, "foto com tamanho inválido");
  }
}

TEST(ClientPresetRender, DevelopsTurnsBackAndLogsTheRoadOnce) {
  Captured log;
  const Recipe r = xmp::parse_recipe(packet("crs:Exposure2012=\"1\" crs:PostCropVignetteAmount=\"-40\""));
  EXPECT_TRUE(uses_engine(r));
  const auto px = photo(24, 16, 90);
  for (int round = 0; round < 2; ++round) {
    const auto out = render_client_preset(px, 24, 16, 6, r, 0);
    ASSERT_TRUE(std::holds_alternative<ClientImage>(out)) << (std::holds_alternative<Failed>(out) ? std::get<Failed>(out).text : "");
    const auto& img = std::get<ClientImage>(out);
    EXPECT_EQ(img.width, 24u);
    EXPECT_EQ(img.height, 16u);
    ASSERT_EQ(img.rgba.size(), 24u * 16u * 4u);
    EXPECT_GT(img.rgba[(8 * 24 + 12) * 4], 90);  // brighter by the exposure
  }
  std::size_t road = 0;
  for (const auto& l : log.lines)
    if (l.starts_with("preset do cliente pelo Norvel (CPU), Automático do Dravik desligado [preset ")) ++road;
  EXPECT_EQ(road, 1u);
}

// The mean of one channel over the top quarter of an image.
double top_mean(const ClientImage& img, int channel) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < img.height / 4; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x, ++n) sum += img.rgba[(y * img.width + x) * 4 + channel];
  return sum / static_cast<double>(n);
}

TEST(ClientPresetRender, LocalLightTheCpuPassCannotTakeStaysInTheDevelop) {
  // A gradient full at the top. Highlights and positive shadows have no light-table record.
  auto gradient = [](std::string_view local) {
    return packet("crs:Vibrance=\"10\"",
                  group("GradientBasedCorrections", {correction(local, {R"(crs:What="Mask/Gradient")"})}));
  };
  auto develop = [](const std::string& xmp, std::uint8_t v) {
    const auto px = photo(24, 16, v);
    auto out = render_client_preset(px, 24, 16, 1, xmp::parse_recipe(xmp), 0);
    EXPECT_TRUE(std::holds_alternative<ClientImage>(out));
    return std::holds_alternative<ClientImage>(out) ? std::get<ClientImage>(out) : ClientImage{};
  };
  struct Case {
    const char* local;
    const char* reference;  // the local correction it is compared with
    std::uint8_t photo;
    int sign;               // of the change in the top rows
  };
  for (const Case& c : {Case{R"(crs:LocalHighlights2012="-0.6")", "", 220, -1},
                        Case{R"(crs:LocalShadows2012="0.6")", "", 40, +1},
                        Case{R"(crs:LocalExposure2012="0.15" crs:LocalHighlights2012="-0.8")",
                             R"(crs:LocalExposure2012="0.15")", 200, -1}}) {
    const ClientImage with = develop(gradient(c.local), c.photo);
    const ClientImage without =
        develop(*c.reference != 0 ? gradient(c.reference) : packet("crs:Vibrance=\"10\""), c.photo);
    ASSERT_EQ(with.rgba.size(), without.rgba.size());
    const double change = top_mean(with, 0) - top_mean(without, 0);
    EXPECT_GT(change * c.sign, 2.0) << c.local << ": " << change;
  }
}

TEST(ClientPresetRender, APhotoWhoseShapeLeavesOutCorrectionsDrawsWithoutThemAndLogsThem) {
  // Counted on a 3:2 photo the import keeps as many of these corrections as the bound takes there;
  // a portrait photo's render leaves out the last of them, on every road that draws the preset,
  // and the log names them once.
  Captured log;
  const auto recipe = [](std::size_t n) {
    return xmp::parse_recipe(packet("crs:Exposure2012=\"0.1\"", presets::testing::diagonal_gradients(static_cast<int>(n))));
  };
  const auto landscape = imported_preset(recipe(32));
  ASSERT_TRUE(landscape);
  const std::size_t count = (*landscape)->preset.settings["masks"].size();
  ASSERT_LT(count, 32u);
  const Recipe all = recipe(count);
  const auto imported = imported_preset(all);
  ASSERT_TRUE(imported);
  ASSERT_EQ((*imported)->preset.settings["masks"].size(), count);
  const std::size_t left_out = (*imported)->left_out_at(2.0 / 3.0).size();
  ASSERT_GT(left_out, 0u);
  ASSERT_LT(left_out, count);
  const Recipe kept = recipe(count - left_out);
  SCOPED_TRACE(::testing::Message() << count << " corrections, " << left_out << " left out on a 2:3 photo");
  EXPECT_TRUE((*imported_preset(kept))->left_out_at(2.0 / 3.0).empty());
  EXPECT_EQ((*imported_preset(kept))->preset.settings["masks"].size(), count - left_out);
  const auto develop = [](const Recipe& r, std::uint32_t w, std::uint32_t h, std::uint16_t orientation) {
    std::vector<std::uint8_t> px;
    for (std::uint32_t i = 0; i < w * h; ++i) {
      px.insert(px.end(), {static_cast<std::uint8_t>(60 + i % w * 2), static_cast<std::uint8_t>(50 + i / w), 120, 255});
    }
    auto out = render_client_preset(px, w, h, orientation, r, 0);
    EXPECT_TRUE(std::holds_alternative<ClientImage>(out));
    return std::holds_alternative<ClientImage>(out) ? std::get<ClientImage>(out).rgba : std::vector<std::uint8_t>{};
  };
  struct Shape {
    std::uint32_t w, h;
    std::uint16_t orientation;
  };
  // Upright, stored turned (orientation 6), and at a preview's smaller size.
  for (const Shape s : {Shape{40, 60, 1}, Shape{60, 40, 6}, Shape{20, 30, 1}}) {
    SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << " orientation " << s.orientation);
    EXPECT_EQ(develop(all, s.w, s.h, s.orientation), develop(kept, s.w, s.h, s.orientation));
  }
  // A landscape photo draws them all.
  EXPECT_NE(develop(all, 60, 40, 1), develop(kept, 60, 40, 1));
  std::vector<std::string> left;
  for (const std::string& line : log.lines) {
    if (line.find("fica de fora") != std::string::npos) left.push_back(line);
  }
  ASSERT_EQ(left.size(), left_out);
  const auto reasons = (*imported)->left_out_at(2.0 / 3.0);
  for (std::size_t i = 0; i < left_out; ++i) {
    EXPECT_EQ(left[i], fmt::format("preset do cliente: numa foto de proporção 0,667 (largura / altura) a correção "
                                   "local “Gradiente {}” fica de fora ({}), embora o relatório "
                                   "do preset a dê como aplicada (contada numa foto 3:2) [preset {:06x}]",
                                   count - left_out + 1 + i, reasons[i].reason, preset_tag(*all.xmp_text)));
    EXPECT_TRUE(reasons[i].reason.starts_with("com ela ")) << reasons[i].reason;
  }
}

TEST(ClientPresetRender, ARoundedCopyOfAPhotoDrawsTheCorrectionsThePhotosOwnShapeKeeps) {
  // A preview or a raw developed small holds the photo at a rounded size, whose shape may choose
  // other corrections than the photo's own near the masks' bound. Told the photo's own shape, the
  // copy draws what the photo itself draws (the light pass and the develop alike), and the log
  // names what that shape leaves out. The bands are made just short of the height at which the
  // photo's own shape leaves out the second (the bound's edge, found on the millionths the preset
  // is written in) and just past it; for each, the first reduction of the photo whose rounded
  // shape alone would choose otherwise.
  faithful_switch().store(true);
  const auto develop = [](const Recipe& r, std::uint32_t w, std::uint32_t h, std::optional<double> own) {
    std::vector<std::uint8_t> px;
    for (std::uint32_t i = 0; i < w * h; ++i) {
      px.insert(px.end(), {static_cast<std::uint8_t>(60 + i % w * 3), static_cast<std::uint8_t>(50 + i / w * 2), 120, 255});
    }
    auto out = render_client_preset(px, w, h, 1, r, 0, own);
    EXPECT_TRUE(std::holds_alternative<ClientImage>(out));
    return std::holds_alternative<ClientImage>(out) ? std::get<ClientImage>(out).rgba : std::vector<std::uint8_t>{};
  };
  // The corrections the import keeps (counted on a 3:2 photo) less those a photo of that shape
  // leaves out.
  const auto drawn_at = [](const std::string& xmp, double aspect) {
    const auto p = presets::lib::parse_crs_preset(xmp);
    EXPECT_TRUE(p);
    return p ? p->preset.settings["masks"].size() - p->left_out_at(aspect).size() : 0u;
  };
  struct Photo {
    std::uint32_t w, h;  // upright
  };
  for (const Photo p : {Photo{60, 40}, Photo{40, 60}}) {
    const double own = static_cast<double>(p.w) / p.h;
    std::int64_t lo = 1, hi = 600000;  // the second band is drawn at lo and not at hi
    const std::size_t every = presets::testing::kFilters + 2;
    ASSERT_EQ(drawn_at(presets::testing::filters_and_bands(lo), own), every);
    ASSERT_LT(drawn_at(presets::testing::filters_and_bands(hi), own), every);
    while (hi - lo > 1) {
      const std::int64_t mid = (lo + hi) / 2;
      (drawn_at(presets::testing::filters_and_bands(mid), own) == every ? lo : hi) = mid;
    }
    for (const std::int64_t band : {lo, hi}) {
      const Recipe all = xmp::parse_recipe(presets::testing::filters_and_bands(band));
      const Recipe one_band = xmp::parse_recipe(presets::testing::filters_and_bands(band, false));
      const auto imported = imported_preset(all);
      ASSERT_TRUE(imported);
      // Past the edge on a 3:2 photo the import itself leaves the band out, as every shape does.
      if ((*imported)->preset.settings["masks"].size() < every) continue;
      const std::size_t own_left_out = (*imported)->left_out_at(own).size();
      const std::uint32_t longer = std::max(p.w, p.h), shorter = std::min(p.w, p.h);
      std::uint32_t w = 0, h = 0;
      for (std::uint32_t side = longer - 1; side >= 8 && w == 0; --side) {
        const auto other = static_cast<std::uint32_t>(std::lround(static_cast<double>(side) * shorter / longer));
        const std::uint32_t sw = p.w >= p.h ? side : other, sh = p.w >= p.h ? other : side;
        if ((*imported)->left_out_at(static_cast<double>(sw) / sh).size() != own_left_out) w = sw, h = sh;
      }
      SCOPED_TRACE(::testing::Message() << p.w << "x" << p.h << " drawn at " << w << "x" << h << ", bands of " << band
                                        << " millionths, " << own_left_out << " left out");
      ASSERT_NE(w, 0u) << "no reduction whose shape chooses other corrections";
      const Recipe& own_choice = own_left_out == 0 ? all : one_band;
      const Recipe& copy_choice = own_left_out == 0 ? one_band : all;
      std::vector<std::uint8_t> drawn;
      std::vector<std::string> left;
      {
        Captured log;
        drawn = develop(all, w, h, own);
        for (const std::string& line : log.lines) {
          if (line.find("fica de fora") != std::string::npos) left.push_back(line);
        }
      }
      EXPECT_EQ(drawn, develop(own_choice, w, h, own));
      // Not told, the copy's own shape decides, and it chooses otherwise.
      const std::vector<std::uint8_t> by_copy = develop(all, w, h, std::nullopt);
      EXPECT_EQ(by_copy, develop(copy_choice, w, h, std::nullopt));
      EXPECT_NE(drawn, by_copy);
      std::string shape = fmt::format("{:.3f}", own);
      std::replace(shape.begin(), shape.end(), '.', ',');
      EXPECT_EQ(left.size(), own_left_out);
      if (own_left_out == 1 && left.size() == 1) {
        EXPECT_TRUE(left[0].starts_with(fmt::format("preset do cliente: numa foto de proporção {} (largura / altura) a "
                                                    "correção local “Faixa 2” fica de fora",
                                                    shape)))
            << left[0];
      }
    }
  }
}

TEST(ClientPresetRender, CorrectionsWhoseLightThePassLeavesAreKeptAndDrawn) {
  // The import counts the light pass's work only for the values the pass takes: corrections whose
  // light it leaves to the develop (temperature and tint; positive whites beside the exposure it
  // takes) are kept where counting every value left them out, the report leaves out no more than
  // the import, and the render draws every one kept, the last too, with nothing logged as left out.
  Captured log;
  for (const std::string sliders : {R"(crs:LocalTemperature="0.5" crs:LocalTint="-0.3")",
                                    R"(crs:LocalExposure2012="0.05" crs:LocalWhites2012="0.1")"}) {
    SCOPED_TRACE(sliders);
    const auto text = [&](std::size_t n) {
      return packet("crs:Exposure2012=\"0.1\"", presets::testing::radial_corrections(
                                                   "CircularGradientBasedCorrections", static_cast<int>(n), 1, sliders));
    };
    const auto every = presets::lib::parse_crs_preset(text(32));
    const auto told = imported_preset(xmp::parse_recipe(text(32)));
    ASSERT_TRUE(every && told);
    const std::size_t kept = (*told)->preset.settings["masks"].size();
    ASSERT_GT(kept, every->preset.settings["masks"].size());
    const auto report = field_report(text(32), true);
    ASSERT_TRUE(report);
    std::string left_out;
    for (const FieldItem& item : report->ignorados)
      if (item.campo == "CircularGradientBasedCorrections") left_out += item.nota;
    EXPECT_EQ(left_out.find("“Máscara " + std::to_string(kept) + "”"), std::string::npos) << left_out;
    EXPECT_EQ(left_out.find("“Máscara " + std::to_string(kept + 1) + "”") != std::string::npos, kept < 32) << left_out;
    const auto develop = [](const std::string& t) {
      std::vector<std::uint8_t> px;
      for (std::uint32_t i = 0; i < 60 * 40; ++i) {
        px.insert(px.end(), {static_cast<std::uint8_t>(60 + i % 60 * 2), static_cast<std::uint8_t>(50 + i / 60), 120, 255});
      }
      auto out = render_client_preset(px, 60, 40, 1, xmp::parse_recipe(t), 0);
      EXPECT_TRUE(std::holds_alternative<ClientImage>(out));
      return std::holds_alternative<ClientImage>(out) ? std::get<ClientImage>(out).rgba : std::vector<std::uint8_t>{};
    };
    EXPECT_NE(develop(text(kept)), develop(text(kept - 1)));
  }
  for (const std::string& line : log.lines) EXPECT_EQ(line.find("fica de fora"), std::string::npos) << line;
}

TEST(ClientPresetRender, AnOffCentreRegionMovesJustThePixelsItsPlaneWeighs) {
  // A textured photo and a radial of feather 0 off the centre (its box far from row and column 0)
  // with exposure and whites: where the mask code's own plane of the whole frame is 1, the render
  // matches the same photo with that light set globally (the whites measured on the whole
  // photo); where it is 0, the globals alone. Pixels next to the edge are left out (sharpening).
  faithful_switch().store(true);
  constexpr std::uint32_t kW = 60, kH = 40;
  std::vector<std::uint8_t> px;
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x)
      px.insert(px.end(), {static_cast<std::uint8_t>(20 + (x * 37 + y * 11) % 200),
                           static_cast<std::uint8_t>(30 + (x * 13 + y * 29) % 180),
                           static_cast<std::uint8_t>(40 + (x * y) % 160), 255});
  const std::string radial =
      R"(crs:What="Mask/CircularGradient" crs:Flipped="true" crs:Left="0.55" crs:Top="0.35" crs:Right="0.9" )"
      R"(crs:Bottom="0.85" crs:Angle="0" crs:Feather="0")";
  const std::string local = packet(R"(crs:Exposure2012="0.4" crs:Contrast2012="20")",
                                   group("CircularGradientBasedCorrections",
                                         {correction(R"(crs:LocalExposure2012="0.1" crs:LocalWhites2012="-0.2")", {radial})}));
  // The region's light over the globals (exposure 4 x 0.1 EV; whites 1.5 x -20), the same mask
  // left with no light for the develop as the light pass leaves it.
  const std::string lit = packet(R"(crs:Exposure2012="0.8" crs:Contrast2012="20" crs:Whites2012="-30")",
                                 group("CircularGradientBasedCorrections",
                                       {correction(R"(crs:LocalExposure2012="0")", {radial})}));
  const std::string plain = packet(R"(crs:Exposure2012="0.4" crs:Contrast2012="20")");
  const auto develop = [&](const std::string& xmp) {
    auto out = render_client_preset(px, kW, kH, 1, xmp::parse_recipe(xmp), 0);
    EXPECT_TRUE(std::holds_alternative<ClientImage>(out));
    return std::holds_alternative<ClientImage>(out) ? std::get<ClientImage>(out).rgba : std::vector<std::uint8_t>{};
  };
  const std::vector<std::uint8_t> with = develop(local), inside = develop(lit), outside = develop(plain);
  ASSERT_EQ(with.size(), px.size());
  ASSERT_EQ(inside.size(), px.size());
  ASSERT_EQ(outside.size(), px.size());

  const auto imported = presets::lib::parse_crs_preset(local);
  ASSERT_TRUE(imported);
  const auto s = imported->settings_for_aspect(1.0f, double(kW) / kH);
  ASSERT_EQ(s.masks.size(), 1u);
  const auto frame = sandrel_pipeline::geometry::Frame::make(kW, kH, s, true, std::nullopt);
  const sandrel_raster::Rgb32f image;
  const sandrel_raster::Plane32f log_l;
  const auto plane = sandrel_pipeline::masks::render_planes(
      s.masks[0], sandrel_pipeline::masks::EvalInput{frame, kW, kH, image, log_l, 0.0, nullptr});
  ASSERT_EQ(plane.data.size(), std::size_t{kW} * kH);
  // Each pixel whose 3 x 3 neighbourhood is all at `w`.
  const auto all_at = [&](std::uint32_t x, std::uint32_t y, float w) {
    for (std::uint32_t yy = y == 0 ? 0 : y - 1; yy <= std::min(y + 1, kH - 1); ++yy)
      for (std::uint32_t xx = x == 0 ? 0 : x - 1; xx <= std::min(x + 1, kW - 1); ++xx)
        if (plane.data[yy * kW + xx] != w) return false;
    return true;
  };
  std::size_t in = 0, out = 0, left = kW, top = kH, bad_in = 0, bad_out = 0;
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      if (plane.data[y * kW + x] > 0.0f) left = std::min<std::size_t>(left, x), top = std::min<std::size_t>(top, y);
      const std::vector<std::uint8_t>* want = all_at(x, y, 1.0f) ? &inside : all_at(x, y, 0.0f) ? &outside : nullptr;
      if (want == nullptr) continue;
      ++(want == &inside ? in : out);
      for (int ch = 0; ch < 4; ++ch) {
        const std::size_t i = (y * kW + x) * 4 + ch;
        if (with[i] != (*want)[i]) ++(want == &inside ? bad_in : bad_out);
      }
    }
  EXPECT_EQ(bad_in, 0u) << "bytes unlike the light set globally where the plane is 1";
  EXPECT_EQ(bad_out, 0u) << "bytes unlike the globals alone where the plane is 0";
  EXPECT_GT(left, 20u);
  EXPECT_GT(top, 8u);
  EXPECT_GT(in, 200u);
  EXPECT_GT(out, 1000u);
  EXPECT_NE(inside, outside);
}

TEST(ClientPresetRender, HdrEditPullsWhiteTo226) {
  const Recipe plain = xmp::parse_recipe(packet("crs:Exposure2012=\"2\""));
  const Recipe hdr = xmp::parse_recipe(packet("crs:Exposure2012=\"2\" crs:HDREditMode=\"1\""));
  const auto px = photo(16, 16, 250);
  const auto a = render_client_preset(px, 16, 16, 1, plain, 0);
  const auto b = render_client_preset(px, 16, 16, 1, hdr, 0);
  ASSERT_TRUE(std::holds_alternative<ClientImage>(a));
  ASSERT_TRUE(std::holds_alternative<ClientImage>(b));
  const auto& pa = std::get<ClientImage>(a).rgba;
  const auto& pb = std::get<ClientImage>(b).rgba;
  for (std::size_t i = 0; i < pa.size(); i += 4) {
    ASSERT_EQ(pb[i], hdr_table()[pa[i]]) << i;
    ASSERT_EQ(pb[i + 3], pa[i + 3]);
  }
}

}  // namespace
}  // namespace engine::preset_norvel
