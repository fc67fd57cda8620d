// An imported preset applied to a photo: readers, copies, local light regions and the develop.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <numeric>

#include <gtest/gtest.h>

#include "presets/lib.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/masks/eval.h"

namespace presets::lib {
namespace {

using J = Json;

// Builds the preset straight from a JSON patch, with no import step in between, so a test decides
// exactly which keys exist. An absent key and a key holding 0 are different inputs for several of
// the readers and copies below.
ImportedPreset patched(std::string_view patch, bool incremental = false) {
  ImportedPreset p;
  p.name = "P";
  p.preset = SettingsPreset{"dravik.preset", "P", "", J::parse(patch), {false, false}};
  p.incremental_white_balance = incremental;
  return p;
}

TEST(PresetReaders, LightWhiteBalanceAndVignette) {
  // The array has eight slots: the six light values in the order exposure, contrast, highlights,
  // shadows, whites, blacks, and after them slot 7, which is read from the color section's
  // saturation. A key the patch lacks reads as 0, so whites lands in slot 4 with zeros before it.
  const auto light = patched(R"({"light":{"exposure":1.5,"whites":-20.0},"color":{"saturation":10.0}})").light_values();
  EXPECT_EQ(light, (std::array<float, 8>{1.5f, 0, 0, 0, -20.0f, 0, 0, 10.0f}));

  // Each of these three patches gives no sliders for its own reason: a neutral 6500 with tint 0, a
  // preset not marked incremental, and a temperature on the kelvin scale even though the preset is
  // incremental.
  EXPECT_FALSE(patched(R"({"wb":{"mode":"custom","temp":6500.0,"tint":0.0}})", true).white_balance_sliders());
  EXPECT_FALSE(patched(R"({"wb":{"mode":"custom","temp":5000.0,"tint":3.0}})", false).white_balance_sliders());
  EXPECT_FALSE(patched(R"({"wb":{"mode":"custom","temp":5000.0,"scale":"kelvin"}})", true).white_balance_sliders());
  const auto warm = patched(R"({"wb":{"mode":"custom","temp":5000.0,"tint":12.0}})", true).white_balance_sliders();
  ASSERT_TRUE(warm);
  // The slider is a difference of reciprocal temperatures: 1000000/6500 is about 153.85 and
  // 1000000/5000 is 200, so the difference is -46.15 and dividing by 0.8 gives about -57.7. A
  // lower temperature thus gives a negative slider, while tint passes through unscaled.
  EXPECT_NEAR(warm->first, (1000000.0 / 6500.0 - 200.0) / 0.8, 1e-4);
  EXPECT_FLOAT_EQ(warm->second, 12.0f);

  // The amount is handed out only when it describes the vignette by itself. A midpoint of 60 or
  // the paintOverlay style beside it yields nothing, as does a patch with no vignette section.
  EXPECT_FALSE(patched(R"({"vignette":{"amount":-30.0,"midpoint":60.0}})").vignette_amount());
  EXPECT_FALSE(patched(R"({"vignette":{"amount":-30.0,"style":"paintOverlay"}})").vignette_amount());
  EXPECT_FALSE(patched(R"({"light":{"exposure":1.0}})").vignette_amount());
  EXPECT_EQ(patched(R"({"vignette":{"amount":-30.0}})").vignette_amount(), -30.0f);
}

TEST(PresetCopies, ChangeOnlyTheCopy) {
  const ImportedPreset p = patched(R"({"light":{"exposure":1.0},"wb":{"mode":"custom","temp":5000.0},"vignette":{"amount":-20.0}})");
  // The slots follow the order of light_values. An empty slot leaves its key alone, so exposure
  // stays 1.0; NaN is dropped without creating a highlights key; 150 is limited to 100; and slot 5
  // adds a blacks key that the patch did not have.
  const ImportedPreset lit = p.with_light({std::nullopt, 150.0f, std::nanf(""), std::nullopt, std::nullopt, -3.0f,
                                           std::nullopt, std::nullopt});
  EXPECT_EQ(lit.preset.settings["light"], J::parse(R"({"exposure":1.0,"contrast":100.0,"blacks":-3.0})"));
  // Exposure has a narrower range than the other sliders: 8 is limited to 5, where contrast above
  // was limited to 100.
  EXPECT_EQ(p.with_light({8.0f}).preset.settings["light"]["exposure"], 5.0);
  EXPECT_EQ(p.with_clarity(-130.0f).preset.settings["effects"]["clarity"], -100.0);
  // A NaN must not even create an empty effects section, which is why the test looks for the
  // section and not for a value.
  EXPECT_FALSE(p.with_clarity(std::nanf("")).preset.settings.contains("effects"));
  // The two removals work differently: the vignette section stays with its amount set to 0,
  // whereas the wb section is erased as a whole.
  EXPECT_EQ(p.without_vignette().preset.settings["vignette"]["amount"], 0.0);
  EXPECT_FALSE(p.without_white_balance().preset.settings.contains("wb"));
  // Compared last, after every copy above has been made, so a copy that shared its settings with
  // the source would show up here.
  EXPECT_EQ(p.preset.settings, J::parse(R"({"light":{"exposure":1.0},"wb":{"mode":"custom","temp":5000.0},"vignette":{"amount":-20.0}})"));
}

// One visible mask with a single add component. The default exposure of 1.0 matters: apply_masks
// passes over a mask whose adjustments move nothing, so without it a shape would give no region
// whatever its kind.
std::string mask(std::string_view shape, std::string_view adjust = R"({"exposure":1.0})") {
  return R"({"id":1,"name":"M","visible":true,"invert":false,"components":[{"op":"add","invert":false,"shape":)" +
         std::string(shape) + R"(}],"adjust":)" + std::string(adjust) + "}";
}
const char* kRadial = R"({"kind":"radial","center":{"x":0.5,"y":0.5},"rx":0.3,"ry":0.2,"angle":0.0,"feather":50.0,"invert":false})";
const char* kLinear = R"({"kind":"linear","start":{"x":0.5,"y":0.0},"end":{"x":0.5,"y":1.0}})";
const char* kPeople = R"({"kind":"people","person":0,"parts":["skin"]})";

// The extra text is pasted between the light section and the mask list, so it has to begin with
// its own comma and end without one. The light exposure of 0.5 belongs to the whole photo and
// takes no part in the regions.
ImportedPreset with_masks(std::initializer_list<std::string> masks, std::string_view extra = "") {
  std::string list;
  for (const std::string& m : masks) list += (list.empty() ? "" : ",") + m;
  return patched(R"({"light":{"exposure":0.5})" + std::string(extra) + R"(,"masks":[)" + list + "]}");
}

Plane plane(std::uint64_t w, std::uint64_t h, std::uint8_t v) { return Plane{std::vector<std::uint8_t>(w * h, v), w, h}; }

TEST(PresetMasks, RegionsOnlyForShapesWithoutThePhoto) {
  // A brush is not among the kinds that shapes_allowed accepts, so its exposure stays with the
  // engine and no region is left to return.
  EXPECT_FALSE(with_masks({mask(R"({"kind":"brush","strokes":[{"points":[{"x":0.5,"y":0.5}]}]})")}).apply_masks(8, 6, {}, {}, false));
  // Clarity is not one of the six light values, so this mask has nothing for the light pass
  // although its shape is accepted.
  EXPECT_FALSE(with_masks({mask(kRadial, R"({"clarity":30.0})")}).apply_masks(8, 6, {}, {}, false));
  // A mask's temperature counts only when the caller passes wb as true; the same kind of mask
  // gives a region further down, where it does.
  EXPECT_FALSE(with_masks({mask(kRadial, R"({"temp":30.0})")}).apply_masks(8, 6, {}, {}, false));
  // The zero size has to be turned away first, before the aspect is divided out of width and
  // height.
  EXPECT_FALSE(with_masks({mask(kRadial)}).apply_masks(0, 6, {}, {}, false));
  // The mask itself qualifies here. The refusal comes later, from the frame: lens distortion warps
  // it, and apply_masks gives up on a warped or flipped frame as a whole.
  EXPECT_FALSE(with_masks({mask(kRadial)}, R"(,"optics":{"distortion":30.0})").apply_masks(8, 6, {}, {}, false));
  EXPECT_FALSE(with_masks({mask(kRadial)}, R"(,"disabled_sections":["masks"])").apply_masks(8, 6, {}, {}, false));

  const auto radial = with_masks({mask(kRadial, R"({"temp":30.0,"exposure":1.0})")}).apply_masks(8, 6, {}, {}, true);
  ASSERT_TRUE(radial);
  ASSERT_EQ(radial->regions.size(), 1u);
  const std::vector<float> radial_plane = radial->plane(0);
  EXPECT_EQ(radial_plane.size(), 48u);
  // Index 1 is one past the only region; plane answers with an empty vector, which a caller can
  // tell from a drawn plane of 48 zeros.
  EXPECT_TRUE(radial->plane(1).empty());
  EXPECT_FLOAT_EQ(radial->regions[0].exposure, 1.0f);
  EXPECT_FLOAT_EQ(radial->regions[0].temperature, 30.0f);
  // The centre is inside the ellipse, the corner outside.
  EXPECT_GT(radial_plane[3 * 8 + 4], radial_plane[0]);
  // The patch held only temp and exposure, yet eight keys come back. Light values that were taken
  // or unset are both written as 0, and with wb on, temp and tint are written too. The engine then
  // finds nothing left of what the light pass applies.
  EXPECT_EQ(radial->preset.preset.settings["masks"][0]["adjust"],
            J::parse(R"({"exposure":0.0,"contrast":0.0,"highlights":0.0,"shadows":0.0,"whites":0.0,"blacks":0.0,"temp":0.0,"tint":0.0})"));

  // The colour range needs the photo's pixels, but it drops only its own mask; the two gradients
  // beside it still become regions.
  const auto three = with_masks({mask(kRadial), mask(kLinear, R"({"shadows":20.0})"),
                                 mask(R"({"kind":"colorRange","samples":[[0.5,0.0,0.0]],"refine":0.0})")})
                         .apply_masks(8, 6, {}, {}, false);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->regions.size(), 2u);
  EXPECT_FLOAT_EQ(three->regions[1].shadows, 20.0f);
  EXPECT_FLOAT_EQ(three->regions[1].temperature, 0.0f);
  const J& copied = three->preset.preset.settings["masks"];
  EXPECT_EQ(copied[0]["adjust"]["exposure"], 0.0);
  EXPECT_EQ(copied[1]["adjust"]["shadows"], 0.0);
  // With wb off the copy does not touch temperature at all, so the key stays absent and is not set
  // to 0.
  EXPECT_FALSE(copied[1]["adjust"].contains("temp"));
  // The refused mask keeps its exposure in the copy, so the engine still draws it. Zeroing it
  // would lose that light altogether.
  EXPECT_EQ(copied[2]["adjust"]["exposure"], 1.0);
}

TEST(PresetMasks, ARegionComesAsTheBoxItsPlaneWeighs) {
  // A radial off the centre weighs a box inside the frame: every edge of the box holds a weight
  // above 0, nothing outside it does, and the whole plane is the box laid back in place.
  const char* off_centre =
      R"({"kind":"radial","center":{"x":0.3,"y":0.6},"rx":0.15,"ry":0.1,"angle":20.0,"feather":50.0,"invert":false})";
  const auto region = with_masks({mask(off_centre)}).apply_masks(60, 40, {}, {}, false);
  ASSERT_TRUE(region);
  const MaskRows box = region->rows(0);
  ASSERT_TRUE(box.drawn);
  // Besides being expected, a nonzero width is needed by the division on the next line: a region
  // that weighs nothing has zero columns.
  ASSERT_NE(box.columns, 0u);
  const std::size_t rows = box.weights.size() / box.columns;
  EXPECT_GT(box.first_row, 0u);
  EXPECT_GT(box.first_column, 0u);
  EXPECT_LT(box.first_row + rows, 40u);
  EXPECT_LT(box.first_column + box.columns, 60u);
  // The box is stored row by row with its own width as the stride, not the photo's, and its
  // indices start at the box's top left corner.
  const auto at = [&](std::size_t r, std::size_t c) { return box.weights[r * box.columns + c]; };
  const auto any_in_row = [&](std::size_t r) {
    for (std::size_t c = 0; c < box.columns; ++c)
      if (at(r, c) > 0.0f) return true;
    return false;
  };
  const auto any_in_column = [&](std::size_t c) {
    for (std::size_t r = 0; r < rows; ++r)
      if (at(r, c) > 0.0f) return true;
    return false;
  };
  // A weight on each of the four edges shows that the box is tight: one row or column too many
  // would leave an edge holding only zeros.
  EXPECT_TRUE(any_in_row(0) && any_in_row(rows - 1));
  EXPECT_TRUE(any_in_column(0) && any_in_column(box.columns - 1));
  const std::vector<float> whole = region->plane(0);
  ASSERT_EQ(whole.size(), 60u * 40u);
  for (std::size_t y = 0; y < 40; ++y) {
    for (std::size_t x = 0; x < 60; ++x) {
      const bool inside = y >= box.first_row && y < box.first_row + rows && x >= box.first_column &&
                          x < box.first_column + box.columns;
      const float expected = inside ? at(y - box.first_row, x - box.first_column) : 0.0f;
      EXPECT_EQ(whole[y * 60 + x], expected) << x << "," << y;
    }
  }
}

// The plane the mask code itself draws for mask `i` of the preset over a whole w x h photo.
sandrel_raster::Plane32f whole_frame_plane(const ImportedPreset& p, std::size_t i, std::uint64_t w, std::uint64_t h) {
  namespace masks = sandrel_pipeline::masks;
  // Intensity 1 and the plain width over height are what apply_masks uses when it gets no aspect
  // of the photo's own, and the frame is made with the same arguments. A change to either there
  // has to be followed here, or the two planes stop being comparable.
  const DevelopSettings s = p.settings_for_aspect(1.0f, static_cast<double>(w) / static_cast<double>(h));
  const auto frame = sandrel_pipeline::geometry::Frame::make(w, h, s, true, std::nullopt);
  // An empty image, an empty luminance plane and no segmentation planes are enough for gradients
  // only, so this helper must not be given masks of other kinds.
  const sandrel_raster::Rgb32f image;
  const sandrel_raster::Plane32f log_l;
  return masks::render_planes(s.masks.at(i), masks::EvalInput{frame, w, h, image, log_l, 0.0, nullptr});
}

TEST(PresetMasks, ARegionHoldsThePlaneTheMaskCodeDrawsOverTheWholeFrame) {
  // Each region, as a box and row by row, against the mask code's own plane of the whole frame:
  // the box is the bounds of the weights above 0, and every such weight sits at its own place
  // with its own value, bit for bit.
  const char* kCases[] = {
      R"({"kind":"radial","center":{"x":0.7,"y":0.6},"rx":0.15,"ry":0.2,"angle":20.0,"feather":50.0,"invert":false})",
      R"({"kind":"radial","center":{"x":0.4,"y":0.45},"rx":0.2,"ry":0.15,"angle":0.0,"feather":60.0,"invert":true})",
      R"({"kind":"radial","center":{"x":0.95,"y":0.9},"rx":0.3,"ry":0.3,"angle":0.0,"feather":30.0,"invert":false})",
      R"({"kind":"linear","start":{"x":0.3,"y":0.8},"end":{"x":0.7,"y":0.4}})",
  };
  // Two different odd sides, so that swapping width with height, or assuming an even row length,
  // moves weights to visibly wrong places.
  constexpr std::uint64_t kW = 61, kH = 37;
  for (const char* shape : kCases) {
    SCOPED_TRACE(shape);
    const ImportedPreset p = with_masks({mask(shape)});
    const auto region = p.apply_masks(kW, kH, {}, {}, false);
    ASSERT_TRUE(region);
    const sandrel_raster::Plane32f whole = whole_frame_plane(p, 0, kW, kH);
    ASSERT_EQ(whole.data.size(), kW * kH);
    // The bounds start inverted, lows at the far end and highs at 0, and are half open: a single
    // weight at column 5 would leave x0 at 5 and x1 at 6, a width of 1.
    std::size_t x0 = kW, x1 = 0, y0 = kH, y1 = 0;
    for (std::size_t y = 0; y < kH; ++y)
      for (std::size_t x = 0; x < kW; ++x)
        if (whole.data[y * kW + x] > 0.0f) {
          x0 = std::min(x0, x), x1 = std::max(x1, x + 1), y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
        }
    // If no weight were found the bounds would stay inverted, and the unsigned differences used
    // below would wrap to huge numbers.
    ASSERT_LT(x0, x1);

    const MaskRows box = region->rows(0);
    ASSERT_TRUE(box.drawn);
    EXPECT_EQ(box.first_column, x0);
    EXPECT_EQ(box.first_row, y0);
    ASSERT_EQ(box.columns, x1 - x0);
    ASSERT_EQ(box.weights.size(), (y1 - y0) * (x1 - x0));

    // The visitor may run on several threads at once. Each call writes only to its own row in both
    // vectors, so no two calls share an element and no lock is needed.
    std::vector<float> visited(kW * kH, 0.0f);
    std::vector<int> visits(kH, 0);
    ASSERT_TRUE(region->each_row(0, [&](std::size_t y, std::size_t from, std::span<const float> weights) {
      ++visits.at(y);
      std::ranges::copy(weights, visited.begin() + static_cast<std::ptrdiff_t>(y * kW + from));
    }));
    for (std::size_t y = 0; y < kH; ++y) {
      // Rows outside the box must not be visited at all, and those inside exactly once. This
      // relies on the shapes listed above having no weightless row between their first and last
      // weighing rows.
      EXPECT_EQ(visits[y], y >= y0 && y < y1 ? 1 : 0) << "row " << y;
      for (std::size_t x = 0; x < kW; ++x) {
        const float want = whole.data[y * kW + x];
        const bool in_box = y >= y0 && y < y1 && x >= x0 && x < x1;
        const float in = in_box ? box.weights[(y - y0) * box.columns + (x - x0)] : 0.0f;
        if (want > 0.0f) {
          EXPECT_EQ(std::bit_cast<std::uint32_t>(in), std::bit_cast<std::uint32_t>(want)) << x << "," << y;
          EXPECT_EQ(std::bit_cast<std::uint32_t>(visited[y * kW + x]), std::bit_cast<std::uint32_t>(want)) << x << "," << y;
        } else {
          // This asks for not above 0 instead of equal to 0, because a row is handed on whole from
          // its first positive weight to its last and may carry other values in between.
          EXPECT_FALSE(in > 0.0f) << x << "," << y;
          EXPECT_FALSE(visited[y * kW + x] > 0.0f) << x << "," << y;
        }
      }
    }
  }
}

TEST(PresetMasks, RegionsTogetherComeRowByRowAsEachPlaneWeighs) {
  // Three regions visited together: each row where one of them weighs comes once, with each
  // region's own part of that row (none where that region's row weighs nothing).
  const ImportedPreset p = with_masks(
      {mask(R"({"kind":"radial","center":{"x":0.2,"y":0.25},"rx":0.15,"ry":0.1,"angle":0.0,"feather":40.0,"invert":false})"),
       mask(R"({"kind":"linear","start":{"x":0.5,"y":0.75},"end":{"x":0.5,"y":0.55}})"),
       mask(R"({"kind":"radial","center":{"x":0.8,"y":0.7},"rx":0.1,"ry":0.06,"angle":30.0,"feather":40.0,"invert":false})")});
  constexpr std::uint64_t kW = 53, kH = 401;  // tall enough for a thread to take several rows in turn
  const auto regions = p.apply_masks(kW, kH, {}, {}, false);
  ASSERT_TRUE(regions);
  ASSERT_EQ(regions->regions.size(), 3u);
  std::vector<std::vector<float>> seen(3, std::vector<float>(kW * kH, 0.0f));
  // Whole ints, not packed bools: calls for neighbouring rows can run at the same time, and packed
  // bits would make them write to the same byte. The vector of bools further down is filled after
  // the visits, on one thread.
  std::vector<int> visits(kH, 0);
  ASSERT_TRUE(regions->each_row_of(0, 3, [&](std::size_t y, std::span<const MaskApplication::RowWeights> rows) {
    // The span has one entry for each region asked for, including those that weigh nothing on this
    // row. Such an entry is an empty span at column 0, so the copy below does nothing for it. The
    // entries are refilled for the next row and must be copied out during the visit.
    ASSERT_EQ(rows.size(), 3u);
    ++visits.at(y);
    for (std::size_t k = 0; k < 3; ++k)
      std::ranges::copy(rows[k].weights, seen[k].begin() + static_cast<std::ptrdiff_t>(y * kW + rows[k].first_column));
  }));
  std::vector<bool> weighs(kH, false);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const sandrel_raster::Plane32f whole = whole_frame_plane(p, k, kW, kH);
    for (std::size_t i = 0; i < kW * kH; ++i) {
      if (whole.data[i] > 0.0f) {
        weighs[i / kW] = true;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(seen[k][i]), std::bit_cast<std::uint32_t>(whole.data[i])) << i;
      } else {
        EXPECT_FALSE(seen[k][i] > 0.0f) << i;
      }
    }
  }
  // A row counts as one visit however many of the three regions weigh on it, and a row where none
  // does is skipped.
  for (std::size_t y = 0; y < kH; ++y) EXPECT_EQ(visits[y], weighs[y] ? 1 : 0) << "row " << y;
  // Some rows must be weightless, otherwise the expected count of 0 above would go untested.
  EXPECT_NE(std::ranges::count(weighs, false), 0);
}

// The callback gets the light value's index and its amount: 0 is exposure and 3 is shadows. The
// sign matters, so shadows of 60 are refused and shadows of -30 are taken.
TEST(PresetMasks, ALightValueThePassRefusesStaysForTheEngine) {
  // The pass here takes exposure and negative shadows only.
  const ImportedPreset::LightTaken takes = [](std::size_t k, float v) { return k == 0 || (k == 3 && v < 0.0f); };
  const char* other_linear = R"({"kind":"linear","start":{"x":0.0,"y":0.5},"end":{"x":1.0,"y":0.5}})";
  const auto mixed = with_masks({mask(kRadial, R"({"exposure":0.6,"highlights":-80.0})"),
                                 mask(kLinear, R"({"highlights":-60.0,"shadows":60.0})"),
                                 mask(other_linear, R"({"shadows":-30.0,"whites":20.0})")})
                         .apply_masks(8, 6, {}, {}, false, takes);
  ASSERT_TRUE(mixed);
  // Both values of the middle mask are refused, so it gives no region and region 1 belongs to the
  // third mask. Region indices follow the chosen masks and not the preset's list.
  ASSERT_EQ(mixed->regions.size(), 2u);
  EXPECT_FLOAT_EQ(mixed->regions[0].exposure, 0.6f);
  EXPECT_FLOAT_EQ(mixed->regions[0].highlights, 0.0f);
  EXPECT_FLOAT_EQ(mixed->regions[1].shadows, -30.0f);
  EXPECT_FLOAT_EQ(mixed->regions[1].whites, 0.0f);
  const J& copied = mixed->preset.preset.settings["masks"];
  EXPECT_EQ(copied[0]["adjust"]["exposure"], 0.0);
  EXPECT_EQ(copied[0]["adjust"]["highlights"], -80.0);
  // A mask that gives no region is copied untouched, without the zeros that a chosen mask gets for
  // its unset values.
  EXPECT_EQ(copied[1]["adjust"], J::parse(R"({"highlights":-60.0,"shadows":60.0})"));
  EXPECT_EQ(copied[2]["adjust"]["shadows"], 0.0);
  EXPECT_EQ(copied[2]["adjust"]["whites"], 20.0);
  // A mask holding only refused values gives no region at all.
  EXPECT_FALSE(with_masks({mask(kLinear, R"({"highlights":-60.0})")}).apply_masks(8, 6, {}, {}, false, takes));
}

TEST(PresetMasks, SubjectAndPeopleNeedTheirPlanes) {
  const ImportedPreset subject = with_masks({mask(R"({"kind":"subject"})")});
  EXPECT_FALSE(subject.apply_masks(4, 2, {}, {}, false));
  // Three bytes cannot fill a 4 x 2 plane, so the cutout is not valid and counts as if none had
  // been given.
  EXPECT_FALSE(subject.apply_masks(4, 2, Plane{{1, 2, 3}, 4, 2}, {}, false));
  EXPECT_TRUE(subject.apply_masks(4, 2, plane(4, 2, 255), {}, false));

  const ImportedPreset people = with_masks({mask(kPeople)});
  EXPECT_TRUE(people.people_mask());
  EXPECT_FALSE(subject.people_mask());
  // Without a skin plane the engine keeps the mask (it estimates skin from the photo).
  EXPECT_FALSE(people.apply_masks(4, 2, {}, {}, false));
  // Only the teeth have a plane here, and the mask asks for skin. Every part a people mask names
  // needs its own plane.
  EXPECT_FALSE(people.apply_masks(4, 2, {}, PersonParts{std::nullopt, plane(4, 2, 255)}, false));
  // In both rows the left two columns are 0 and the right two 255, so the drawn region has to
  // weigh less at column 0 than at column 2.
  Plane skin{{0, 0, 255, 255, 0, 0, 255, 255}, 4, 2};
  const auto region = people.apply_masks(4, 2, {}, PersonParts{skin, std::nullopt}, false);
  ASSERT_TRUE(region);
  ASSERT_EQ(region->regions.size(), 1u);
  const std::vector<float> skin_plane = region->plane(0);
  EXPECT_LT(skin_plane[0], skin_plane[2]);
}

TEST(PresetMasks, SegmentationPlanes) {
  // People are asked for but there is neither cutout nor parts: the empty skin and teeth planes
  // add nothing to the list, and an empty list is returned as null.
  EXPECT_EQ(segmentation_planes({}, {}, true), nullptr);
  EXPECT_EQ(segmentation_planes(plane(2, 2, 1), PersonParts{plane(2, 2, 9), std::nullopt}, false)->planes.size(), 1u);
  // The teeth plane claims 3 x 3 with a single byte, so it is left out. The cutout and skin
  // remain, with the person plane first.
  const auto all = segmentation_planes(plane(2, 2, 1), PersonParts{plane(2, 2, 9), Plane{{1}, 3, 3}}, true);
  ASSERT_EQ(all->planes.size(), 2u);
  EXPECT_EQ(all->planes[0].class_id, sandrel_pipeline::masks::kPerson);
  EXPECT_EQ(all->planes[1].class_id, sandrel_pipeline::masks::kSkin);
}

TEST(PresetDevelop, TheShapeDrawnIsThePhotosOwnOnlyForACopyOfIt) {
  // A photo's own shape stands for pixels that are a rounded reduction or a straightened crop of
  // it; pixels of any other shape are drawn for their own, so that the masks' work bound counted
  // on the shape given is the work done on them.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint32_t w, h;
    std::optional<double> own;
    double want;
  };
  // The shape given is kept when it fits the pixels with each side off by up to 3.5. For 2560 x
  // 1707 that allows about 1.495 to 1.505, so 1.5 is kept although the pixels divide to 1.4997.
  // For 60 x 40 the upper limit is 63.5 / 36.5, about 1.74, so 1.8 is dropped for the pixels' own
  // 1.5.
  for (const Case& c : {Case{2560, 1707, 1.5, 1.5}, Case{1707, 2560, 2.0 / 3.0, 2.0 / 3.0}, Case{58, 39, 1.5, 1.5},
                        Case{2560, 171, 15.0, 15.0},
                        // 6000 x 4000 straightened by 5 degrees: 5322 x 3547.
                        Case{5322, 3547, 1.5, 1.5}, Case{64, 96, 1.5, 64.0 / 96}, Case{96, 64, 2.0 / 3.0, 1.5},
                        Case{60, 40, 1.8, 1.5}, Case{60, 40, std::nullopt, 1.5}, Case{60, 40, nan, 1.5},
                        Case{60, 40, inf, 1.5}, Case{60, 40, 0.0, 1.5}, Case{60, 40, -1.5, 1.5}}) {
    EXPECT_EQ(drawn_aspect(c.w, c.h, c.own), c.want) << c.w << "x" << c.h << " " << c.own.value_or(-99);
  }
}

TEST(PresetDevelop, OutputSizes) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::uint32_t> n;
    std::uint32_t ow, oh;
  };
  // 4000 x 3000 at 1500 gives 1500 / 4000 * 3000 = 1125 for the short side. A long side of 5000, 0
  // or none leaves the size as it is, so nothing is enlarged. For 1 x 1000 at 10 the short side
  // comes to 0.01 and rounds to 0, which is raised to 1.
  for (const Case& c : {Case{4000, 3000, 1500, 1500, 1125}, Case{4000, 3000, 5000, 4000, 3000}, Case{4000, 3000, 0, 4000, 3000},
                        Case{4000, 3000, std::nullopt, 4000, 3000}, Case{3000, 4000, 1500, 1125, 1500},
                        Case{1, 1000, 10, 1, 10}, Case{3, 2, 1, 1, 1}}) {
    EXPECT_EQ(output_size(c.w, c.h, c.n), std::pair(c.ow, c.oh)) << c.w << "x" << c.h;
  }
}

TEST(PresetDevelop, ColourConversionIntoTheWorkingSpace) {
  // White, black and pure sRGB red; alpha is dropped.
  const std::vector<std::uint8_t> pixels = {255, 255, 255, 7, 0, 0, 0, 255, 255, 0, 0, 0};
  const auto image = rgba8_to_working(pixels, 3, 1);
  ASSERT_EQ(image->data.size(), 9u);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(image->data[c], 1.0f, 2e-4f) << c;
  // Black is compared exactly, since a zero input stays zero through the matrix, while white picks
  // up small rounding errors from it and needs a tolerance.
  for (int c = 3; c < 6; ++c) EXPECT_EQ(image->data[c], 0.0f);
  // sRGB red in Rec.2020 (BT.2087's matrix, first column).
  EXPECT_NEAR(image->data[6], 0.6274f, 1e-3f);
  // With green and blue at 0, a pure red pixel comes out as the first column of the matrix, one
  // entry per output channel. Reading the matrix by columns instead of rows would fail here.
  EXPECT_NEAR(image->data[7], 0.0691f, 1e-3f);
  EXPECT_NEAR(image->data[8], 0.0164f, 1e-3f);
}

TEST(PresetDevelop, RefusalsAndCpuRender) {
  const ImportedPreset bright = patched(R"({"light":{"exposure":1.0}})");
  // One byte short of 4000 * 3000 * 4 = 48000000, which is the 47999999 quoted in the message. The
  // size is checked before any pixel is read.
  const std::vector<std::uint8_t> short_buffer(4000u * 3000u * 4u - 1u);
  const auto wrong = apply_preset_to_rgba(short_buffer, 4000, 3000, bright, {});
  EXPECT_EQ(wrong.error(), "a foto deveria ter 4000×3000×4 bytes e tem 47999999");
  std::vector<std::uint8_t> grey(16 * 12 * 4, 100);
  EXPECT_EQ(apply_preset_to_rgba(grey, 0, 12, bright, {}).error(), "a foto deveria ter 0×12×4 bytes e tem 768");
  PresetRenderOptions nan;
  nan.intensity = std::nanf("");
  EXPECT_EQ(apply_preset_to_rgba(grey, 16, 12, bright, nan).error(), "intensidade inválida");

  PresetRenderOptions options;
  // The long side goes from 16 to 8, so the short one becomes 8 / 16 * 12 = 6.
  options.long_side = 8;
  options.gpu = true;
  const auto lit = apply_preset_to_rgba(grey, 16, 12, bright, options);
  ASSERT_TRUE(lit) << lit.error();
  EXPECT_EQ(lit->width, 8u);
  EXPECT_EQ(lit->height, 6u);
  EXPECT_EQ(lit->rgba.size(), 8u * 6u * 4u);
  // The GPU is asked for but expected to give no picture in this test, so the CPU render supplies
  // it and the reason is kept beside the successful result.
  EXPECT_FALSE(lit->on_gpu);
  ASSERT_TRUE(lit->gpu_reason);
  EXPECT_FALSE(lit->gpu_reason->empty());
  options.gpu = false;
  const auto flat = apply_preset_to_rgba(grey, 16, 12, patched(R"({"light":{"exposure":0.0}})"), options);
  ASSERT_TRUE(flat) << flat.error();
  // No reason is recorded when the GPU was not asked for, so a reason present means that it was
  // tried and gave nothing.
  EXPECT_FALSE(flat->gpu_reason);
  EXPECT_GT(lit->rgba[0], flat->rgba[0] + 20);
  // A neutral preset keeps a grey photo close to its grey.
  EXPECT_NEAR(flat->rgba[0], 100, 8);
  EXPECT_EQ(flat->rgba[0], flat->rgba[1]);
}

}  // namespace
}  // namespace presets::lib
