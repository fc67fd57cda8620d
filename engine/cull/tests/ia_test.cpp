#include "engine/cull/ia.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "engine/cull/outside_scores.h"
#include "engine/pipeline/pipeline.h"
#include "models/detector.h"
#include "platform/onnx/test_model.h"
#include "platform/onnx/testing.h"

namespace engine::cull {
namespace {

using ia::Detection;

constexpr std::size_t kStride16Start = 52 * 52;
constexpr std::size_t kStride32Start = kStride16Start + 26 * 26;

// One output row as the network writes it.
struct Row {
  std::size_t anchor;
  float dx, dy, log_w, log_h, objectness;
  std::vector<std::pair<int, float>> classes;
};

std::vector<float> output_with(const std::vector<Row>& rows) {
  std::vector<float> out(ia::kAnchors * ia::kRowValues, 0.0f);
  for (const Row& r : rows) {
    float* p = out.data() + r.anchor * ia::kRowValues;
    p[0] = r.dx;
    p[1] = r.dy;
    p[2] = r.log_w;
    p[3] = r.log_h;
    p[4] = r.objectness;
    for (auto [cls, score] : r.classes) p[5 + cls] = score;
  }
  return out;
}

// A network of the detector's interface whose output is always `planted`.
std::vector<std::byte> detector_model(std::vector<float> planted,
                                      std::string input_name = "images") {
  return platform_onnx::test_model::constant_output(
      {std::move(input_name), {1, 3, ia::kSide, ia::kSide}, "output",
       {1, static_cast<std::int64_t>(ia::kAnchors), static_cast<std::int64_t>(ia::kRowValues)},
       std::move(planted)});
}

const float kLn4 = std::log(4.0f);

// Planted rows for an 832 x 624 image (scale 0.5, so network x / 416 and y / 312 are fractions).
std::vector<Row> planted_rows() {
  return {
      // A person, 64 px wide, centred at (168, 136): kept, score 0.81.
      {kStride16Start + 8 * 26 + 10, 0.5f, 0.5f, kLn4, kLn4, 0.9f, {{0, 0.9f}}},
      // Another person overlapping it with IoU 0.78 and a lower score: suppressed.
      {kStride16Start + 8 * 26 + 11, 0.0f, 0.5f, kLn4, kLn4, 0.8f, {{0, 0.9f}}},
      // A car over the person: another kind, kept.
      {kStride16Start + 9 * 26 + 10, 0.5f, 0.0f, kLn4, kLn4, 0.8f, {{2, 0.8f}}},
      // Best class dog although the person score passes: dropped.
      {5, 0.5f, 0.5f, 0.0f, 0.0f, 0.9f, {{0, 0.9f}, {16, 0.95f}}},
      // 0.5 x 0.5 = 0.25 is below the threshold.
      {60, 0.5f, 0.5f, 0.0f, 0.0f, 0.5f, {{0, 0.5f}}},
      // Objectness under the threshold.
      {70, 0.5f, 0.5f, 0.0f, 0.0f, 0.29f, {{0, 1.0f}}},
      // Car and motorcycle tie: the later class wins.
      {kStride32Start + 1 * 13 + 1, 0.0f, 0.0f, 0.0f, 0.0f, 0.9f, {{2, 0.7f}, {3, 0.7f}}},
      // Bus and truck are kinds 4 and 5.
      {kStride32Start + 12 * 13 + 12, 0.0f, 0.0f, 0.0f, 0.0f, 0.8f, {{5, 0.9f}}},
      {kStride32Start + 12 * 13 + 0, 0.0f, 0.0f, 0.0f, 0.0f, 0.8f, {{7, 0.9f}}},
  };
}

void expect_box(const Detection& d, float score, float x0, float y0, float x1, float y1,
                std::uint8_t kind) {
  EXPECT_NEAR(d.score, score, 1e-6);
  EXPECT_NEAR(d.x0, x0, 1e-5);
  EXPECT_NEAR(d.y0, y0, 1e-5);
  EXPECT_NEAR(d.x1, x1, 1e-5);
  EXPECT_NEAR(d.y1, y1, 1e-5);
  EXPECT_EQ(d.kind, kind);
}

// The detections the planted rows must give for an 832 x 624 image, highest score first.
void expect_planted(const std::vector<Detection>& found) {
  ASSERT_EQ(found.size(), 5u);
  expect_box(found[0], 0.81f, 136 / 416.f, 104 / 312.f, 200 / 416.f, 168 / 312.f, ia::kPerson);
  // Equal scores keep the anchor order; boxes below the image clamp to its bottom edge.
  expect_box(found[1], 0.72f, 0.0f, 1.0f, 16 / 416.f, 1.0f, ia::kTruck);
  expect_box(found[2], 0.72f, 368 / 416.f, 1.0f, 400 / 416.f, 1.0f, ia::kBus);
  expect_box(found[3], 0.64f, 136 / 416.f, 112 / 312.f, 200 / 416.f, 176 / 312.f, ia::kCar);
  expect_box(found[4], 0.63f, 16 / 416.f, 16 / 312.f, 48 / 416.f, 48 / 312.f, ia::kMotorcycle);
}

std::vector<std::uint8_t> grey_image(std::uint64_t w, std::uint64_t h, std::uint8_t v = 90) {
  return std::vector<std::uint8_t>(w * h * 3, v);
}

TEST(CullIaLetterbox, ScalesToTheTopLeftAndFillsTheRestWithGrey) {
  // 64 x 64 grows by 6.5 to fill the square; each plane holds its colour (blue first).
  std::vector<std::uint8_t> small(64 * 64 * 3);
  for (std::size_t y = 0; y < 64; ++y) {
    for (std::size_t x = 0; x < 64; ++x) {
      std::uint8_t* p = &small[(y * 64 + x) * 3];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 200;
    }
  }
  const ia::Letterboxed a = ia::letterbox({small, 64, 64});
  EXPECT_EQ(a.scale, 6.5f);
  ASSERT_EQ(a.planes.size(), 3u * 416 * 416);
  const std::size_t plane = 416 * 416;
  for (std::size_t at : {std::size_t{0}, std::size_t{415}, std::size_t{100 * 416 + 300},
                         plane - 1}) {
    const std::size_t x = at % 416, y = at / 416;
    EXPECT_EQ(a.planes[at], 200.0f);                                   // blue
    EXPECT_EQ(a.planes[plane + at], static_cast<float>(y * 64 / 416));  // green
    EXPECT_EQ(a.planes[2 * plane + at], static_cast<float>(x * 64 / 416));  // red
  }

  // 1280 x 960 shrinks to 416 x 312; rows 312 to 415 keep the grey fill.
  const auto big = grey_image(1280, 960, 10);
  const ia::Letterboxed b = ia::letterbox({big, 1280, 960});
  EXPECT_EQ(b.scale, 0.325f);
  for (std::size_t p = 0; p < 3; ++p) {
    const float* pl = b.planes.data() + p * plane;
    EXPECT_EQ(pl[311 * 416 + 415], 10.0f);
    EXPECT_EQ(pl[312 * 416], 114.0f);
    EXPECT_EQ(pl[415 * 416 + 415], 114.0f);
  }
}

TEST(CullIaLetterbox, AveragesASparseSampleOfEachSourceBox) {
  // Boxes of 9 columns are sampled every third column: values 0, 3, 6 of 0..8 give 3, not 4.
  const std::uint64_t w = 416 * 9;
  std::vector<std::uint8_t> row(w * 3);
  for (std::uint64_t x = 0; x < w; ++x) {
    row[x * 3] = static_cast<std::uint8_t>(x % 9);
    row[x * 3 + 1] = static_cast<std::uint8_t>(x % 9 == 0 ? 90 : 0);
    row[x * 3 + 2] = 7;
  }
  const ia::Letterboxed lb = ia::letterbox({row, w, 1});
  const std::size_t plane = 416 * 416;
  EXPECT_EQ(lb.planes[2 * plane + 5], 3.0f);  // red: mean of 0, 3, 6
  EXPECT_EQ(lb.planes[plane + 5], 30.0f);     // green: 90, 0, 0
  EXPECT_EQ(lb.planes[5], 7.0f);
  EXPECT_EQ(lb.planes[416], 114.0f);  // the second row lies below the one-row image

  // A buffer shorter than its size, or a zero size, reads nothing.
  const std::vector<std::uint8_t> few(10, 0);
  const std::vector<std::uint8_t> none;
  for (const ia::RgbView view : {ia::RgbView{few, 64, 64}, ia::RgbView{none, 0, 0},
                                 ia::RgbView{few, std::numeric_limits<std::uint64_t>::max(), 2}}) {
    const ia::Letterboxed grey = ia::letterbox(view);
    EXPECT_EQ(grey.planes.size(), 3 * plane);
    EXPECT_EQ(grey.planes[0], 114.0f);
  }
}

TEST(CullIaDecode, ThresholdsClassesAndBoxes) {
  const std::vector<float> out = output_with(planted_rows());
  expect_planted(ia::decode(out, 0.5f, 832, 624, ia::kThreshold));

  // Log sizes above 12 are capped, and every corner is clamped to the image.
  const std::vector<float> huge =
      output_with({{kStride16Start, 0.0f, 0.0f, 40.0f, std::nanf(""), 0.9f, {{0, 0.9f}}}});
  const auto clamped = ia::decode(huge, 1.0f, 416, 416, ia::kThreshold);
  ASSERT_EQ(clamped.size(), 1u);
  EXPECT_EQ(clamped[0].x0, 0.0f);
  EXPECT_EQ(clamped[0].x1, 1.0f);
  EXPECT_FALSE(std::isnan(clamped[0].y0));

  // Output that ends inside a row stops the walk there: the stride-16 rows are never read.
  std::vector<float> cut = output_with(planted_rows());
  cut.resize(kStride16Start * ia::kRowValues + 40);
  EXPECT_TRUE(ia::decode(cut, 0.5f, 832, 624, ia::kThreshold).empty());
  EXPECT_TRUE(ia::decode({}, 0.5f, 832, 624, ia::kThreshold).empty());
}

TEST(CullIaNms, SuppressesOverlapsOfTheSameKindOnly) {
  const Detection a{0.9f, 0.0f, 0.0f, 1.0f, 1.0f, ia::kPerson};
  const Detection near{0.8f, 0.36f, 0.0f, 1.36f, 1.0f, ia::kPerson};  // IoU 0.64 / 1.36 = 0.47
  const Detection far{0.7f, 0.38f, 0.0f, 1.38f, 1.0f, ia::kPerson};   // IoU 0.62 / 1.38 = 0.449
  const Detection car{0.95f, 0.1f, 0.1f, 0.9f, 0.9f, ia::kCar};
  EXPECT_EQ(ia::nms({near, a}), (std::vector<Detection>{a}));
  EXPECT_EQ(ia::nms({far, a}), (std::vector<Detection>{a, far}));
  EXPECT_EQ(ia::nms({a, car}), (std::vector<Detection>{car, a}));
  // Equal scores keep their order; boxes without area never overlap.
  const Detection dot1{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, ia::kPerson};
  const Detection dot2{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, ia::kPerson};
  const Detection b{0.5f, 0.0f, 0.0f, 0.2f, 0.2f, ia::kBus};
  EXPECT_EQ(ia::nms({b, dot1, dot2}), (std::vector<Detection>{b, dot1, dot2}));
  EXPECT_TRUE(ia::nms({}).empty());
}

TEST(CullIaObstruction, CountsOnlyWhatCoversTheSubjectInFront) {
  const Detection subject{0.9f, 0.4f, 0.2f, 0.6f, 0.8f, ia::kPerson};  // centre x 0.5, area 0.12
  struct Case {
    const char* what;
    Detection other;
    float expected;
  };
  const Case cases[] = {
      {"car over the left half", {0.5f, 0.3f, 0.0f, 0.5f, 1.0f, ia::kCar}, 0.5f},
      {"person behind", {0.5f, 0.45f, 0.1f, 0.7f, 0.805f, ia::kPerson}, 0.0f},
      {"person in front", {0.5f, 0.45f, 0.3f, 0.7f, 0.9f, ia::kPerson}, 0.625f},
      {"not across the centre", {0.5f, 0.3f, 0.0f, 0.49f, 1.0f, ia::kCar}, 0.0f},
      {"covers under 8 percent", {0.5f, 0.45f, 0.75f, 0.9f, 1.0f, ia::kCar}, 0.0f},
      {"smaller than a quarter", {0.5f, 0.48f, 0.3f, 0.6f, 0.5f, ia::kCar}, 0.0f},
      {"covers it all", {0.5f, 0.0f, 0.0f, 1.0f, 1.0f, ia::kTruck}, 1.0f},
  };
  for (const Case& c : cases) {
    const std::vector<Detection> list = {subject, c.other};
    EXPECT_NEAR(ia::obstruction(list, 0), c.expected, 1e-5) << c.what;
  }
  // The largest counted cover wins; odd subjects give 0.
  const std::vector<Detection> several = {cases[0].other, subject, cases[2].other};
  EXPECT_NEAR(ia::obstruction(several, 1), 0.625f, 1e-5);
  EXPECT_EQ(ia::obstruction(several, 3), 0.0f);
  const std::vector<Detection> flat = {{0.9f, 0.4f, 0.2f, 0.4f, 0.8f, ia::kPerson},
                                       cases[6].other};
  EXPECT_EQ(ia::obstruction(flat, 0), 0.0f);
}

TEST(CullIaDetector, PlantedRowsComeBackThroughOnnxRuntime) {
  const auto model = detector_model(output_with(planted_rows()));
  auto detector = ia::probe_detector_from(model, 2);
  ASSERT_TRUE(detector.has_value()) << detector.error();
  // DirectML does not exist here: the processor serves, and says so.
  EXPECT_EQ((*detector)->engine, "processador");
  EXPECT_EQ((*detector)->sessions.size(), 2u);

  const auto image = grey_image(832, 624);
  auto found = ia::detect(**detector, {image, 832, 624});
  ASSERT_TRUE(found.has_value()) << found.error();
  expect_planted(*found);
  // The car covers 87.5 % of the person's box, across its centre.
  EXPECT_NEAR(ia::obstruction(*found, 0), 0.875f, 1e-5);

  EXPECT_TRUE(ia::detect(**detector, {{}, 0, 624})->empty());
  auto short_buffer = ia::detect(**detector, {std::span(image).first(100), 832, 624});
  ASSERT_FALSE(short_buffer.has_value());
  EXPECT_EQ(short_buffer.error(), "RGB image of 832 x 624 holds only 100 bytes");
  EXPECT_EQ((*detector)->sessions.size(), 2u);
}

TEST(CullIaDetector, ThreadsShareThePoolAndEveryRunReturnsItsSession) {
  const auto model = detector_model(output_with(planted_rows()));
  auto detector = ia::probe_detector_from(model, 2);
  ASSERT_TRUE(detector.has_value()) << detector.error();
  const auto image = grey_image(832, 624);
  std::vector<std::vector<Detection>> results(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        auto found = ia::detect(**detector, {image, 832, 624});
        if (found) results[t] = std::move(*found);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) expect_planted(r);
  EXPECT_EQ((*detector)->sessions.size(), 2u);
}

TEST(CullIaDetector, AFailedRunGivesTheRuntimeTextAndKeepsTheSession) {
  // A network whose input has another name opens, but every run fails.
  const auto wrong = detector_model(output_with({}), "pixels");
  auto session = ia::new_session_from(wrong, false, 2);
  ASSERT_TRUE(session.has_value()) << session.error();
  ia::Detector detector;
  detector.engine = "processador";
  detector.sessions.push_back(std::move(*session));
  const auto image = grey_image(64, 64);
  auto found = ia::detect(detector, {image, 64, 64});
  ASSERT_FALSE(found.has_value());
  EXPECT_THAT(found.error(), ::testing::HasSubstr("images"));
  EXPECT_EQ(detector.sessions.size(), 1u);

  // The probe run proves the engine: its failure is the probe's answer.
  auto probe = ia::probe_detector_from(wrong, 1);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), found.error());
}

TEST(CullIaSession, DirectMlFailsInsteadOfRunningUnlabelledOnTheProcessor) {
  const auto model = detector_model(output_with({}));
  auto dml = ia::new_session_from(model, true, 1);
  ASSERT_FALSE(dml.has_value());
  EXPECT_EQ(dml.error(), "Specified provider is not supported.");
  auto cpu = ia::new_session_from(model, false, 1);
  EXPECT_TRUE(cpu.has_value()) << cpu.error();
  // Not a model at all: the runtime's own text.
  const std::vector<std::byte> junk(32, std::byte{7});
  auto bad = ia::new_session_from(junk, false, 2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().empty());
}

TEST(CullIaSession, WithoutABuiltInNetworkNoSessionOpens) {
  if (!models::detector_model().empty()) GTEST_SKIP() << "this build holds a detector network";
  for (bool dml : {false, true}) {
    auto session = ia::new_session(dml, 2);
    ASSERT_FALSE(session.has_value());
    // With DirectML asked for, the provider fails first.
    EXPECT_EQ(session.error(),
              dml ? "Specified provider is not supported." : std::string(ia::kNoModelText));
  }
  auto probe = ia::probe_detector(4);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), ia::kNoModelText);
}

TEST(CullIaSession, AMissingRuntimeIsTheEnvironmentsKeptFailure) {
  ASSERT_TRUE(platform_onnx::testing::use_library("/nonexistent/dravik/libonnxruntime.so.1"));
  const std::string text =
      "ONNX Runtime library not found (looked for /nonexistent/dravik/libonnxruntime.so.1)";
  const auto model = detector_model(output_with({}));
  for (int i = 0; i < 2; ++i) {
    auto env = pipeline::onnx_env();
    ASSERT_FALSE(env.has_value());
    EXPECT_EQ(env.error(), text);
    auto session = ia::new_session_from(model, false, 2);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), text);
  }
  auto probe = ia::probe_detector_from(model, 2);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), text);
}

TEST(CullIaSwitch, OnlyATrimmedOneForcesTheProcessor) {
  struct Case {
    const char* value;
    bool cpu;
  };
  for (const Case& c : {Case{" 1 ", true}, Case{"1", true}, Case{"true", false},
                        Case{"0", false}, Case{"", false}, Case{"11", false}}) {
    ASSERT_EQ(setenv("DRAVIK_CULL_CPU", c.value, 1), 0);
    EXPECT_EQ(ia::cpu_only(), c.cpu) << '"' << c.value << '"';
  }
  ASSERT_EQ(unsetenv("DRAVIK_CULL_CPU"), 0);
  EXPECT_FALSE(ia::cpu_only());

  // Forced to the processor, the probe opens there directly.
  ASSERT_EQ(setenv("DRAVIK_CULL_CPU", " 1 ", 1), 0);
  auto detector = ia::probe_detector_from(detector_model(output_with({})), 1);
  ASSERT_TRUE(detector.has_value()) << detector.error();
  EXPECT_EQ((*detector)->engine, "processador");
}

TEST(CullOutsideScores, ListOrderSkippingExcludedUnscoredAndUnknownPhotos) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> styles = {0.1f, 0.2f, nan, 0.4f, 0.5f};
  const auto all = [](analyze::OutsideScores<float> it) {
    std::vector<float> got;
    while (auto s = it.next()) got.push_back(*s);
    EXPECT_FALSE(it.next().has_value());  // the end stays the end
    return got;
  };
  const std::vector<std::uint32_t> shown = {4, 5, 0, 2, 0, 3, 1};
  EXPECT_EQ(all(analyze::outside_scores<float>(shown, styles, {})),
            (std::vector<float>{0.5f, 0.1f, 0.1f, 0.4f, 0.2f}));
  const std::vector<std::uint32_t> liked = {3, 0};
  EXPECT_EQ(all(analyze::outside_scores<float>(shown, styles, liked)),
            (std::vector<float>{0.5f, 0.2f}));

  // Long exclusion lists: a hit inside a block of sixteen and one in the tail.
  std::vector<std::uint32_t> many;
  for (std::uint32_t i = 100; i < 135; ++i) many.push_back(i);
  many[7] = 1;
  many.back() = 4;
  EXPECT_EQ(all(analyze::outside_scores<float>(shown, styles, many)),
            (std::vector<float>{0.1f, 0.1f, 0.4f}));

  // Records with a style field work the same way.
  struct Facts {
    float style;
  };
  const std::vector<Facts> facts = {{0.7f}, {nan}};
  const std::vector<std::uint32_t> two = {1, 0, 2};
  auto it = analyze::outside_scores<Facts>(two, facts, {});
  EXPECT_EQ(it.next(), 0.7f);
  EXPECT_FALSE(it.next().has_value());
}

}  // namespace
}  // namespace engine::cull
