/*
 * Checks that the adapter passes a real detector session through to the culling analysis unchanged
 * and keeps it alive. A constant-output network supplies known boxes, so the expected numbers
 * follow from the planted rows and not from the picture content. The first test calls the adapted
 * functions directly and follows ownership with a weak pointer; the second writes JPEGs to a
 * temporary folder, prepares bursts from them and runs the whole analysis.
 */
#include "engine/cull/detector_adapter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "engine/cull/bursts.h"
#include "engine/tests/jpeg_maker.h"
#include "platform/onnx/test_model.h"

namespace engine::cull {
namespace {

// The 52 x 52 cells of the finest grid come first in the output, so this is the index of the first
// cell of the 26 x 26 grid, whose cells are 16 px wide.
constexpr std::size_t kStride16 = 52 * 52;
constexpr std::uint64_t kW = 832;
constexpr std::uint64_t kH = 624;

// A network that always finds one person (64 px square at (168, 136) of the 416 side) and a car
// covering the lower 87.5 % of it; for a 832 x 624 image the scale is 0.5.
std::vector<std::byte> person_and_car_model() {
  std::vector<float> out(ia::kAnchors * ia::kRowValues, 0.0f);
  const float ln4 = std::log(4.0f);
  const auto plant = [&](std::size_t anchor, float dx, float dy, int cls, float score) {
    float* p = out.data() + anchor * ia::kRowValues;
    p[0] = dx;
    p[1] = dy;
    p[2] = ln4;
    p[3] = ln4;
    p[4] = 0.9f;
    p[5 + cls] = score;
  };
  // Row 8, column 10 with offsets of 0.5 puts the centre at (10.5 x 16, 8.5 x 16) = (168, 136);
  // exp(ln 4) x 16 gives the 64 px side. The score is 0.9 x 0.9 = 0.81.
  plant(kStride16 + 8 * 26 + 10, 0.5f, 0.5f, 0, 0.9f);
  // One row lower without the half-cell offset, the car spans y 112 to 176 against the person's
  // 104 to 168. They share 56 of 64 px, hence 0.875; its score of 0.72 sorts it after the person.
  plant(kStride16 + 9 * 26 + 10, 0.5f, 0.0f, 2, 0.8f);
  return platform_onnx::test_model::constant_output(
      {"images", {1, 3, ia::kSide, ia::kSide}, "output",
       {1, static_cast<std::int64_t>(ia::kAnchors), static_cast<std::int64_t>(ia::kRowValues)},
       std::move(out)});
}

std::vector<std::uint8_t> textured(std::uint64_t w, std::uint64_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(w * h * 3);
  // Values stay within 40 to 209, and the seed makes each picture repeatable yet different from
  // the others.
  for (auto& p : px) p = static_cast<std::uint8_t>(40 + rng() % 170);
  return px;
}

TEST(CullDetectorAdapter, CallsTheOpenedDetectorAndKeepsItAlive) {
  auto opened = ia::probe_detector_from(person_and_car_model(), 2);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // A weak pointer observes the detector without adding an owner, so expiry shows exactly when the
  // last owner has gone.
  std::weak_ptr<ia::Detector> watch = *opened;
  analyze::Detector adapted = detector_adapter::adapt(std::move(*opened));
  opened = std::unexpected(std::string("dropped"));
  // The analysis owns only the adapted copy: the sessions must still be there.
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(adapted.engine, "processador");

  analyze::RgbImage image{textured(kW, kH, 1), kW, kH};
  auto found = adapted.detect(image);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ(found->size(), 2u);
  const analyze::Detection& person = (*found)[0];
  EXPECT_EQ(person.kind, ia::kPerson);
  EXPECT_NEAR(person.x0, 136 / 416.f, 1e-5);
  EXPECT_NEAR(person.y0, 104 / 312.f, 1e-5);
  // The zero tolerance demands the same result as the direct call, not merely a close one.
  EXPECT_NEAR(adapted.obstruction(*found, 0), ia::obstruction(*found, 0), 0);
  EXPECT_NEAR(adapted.obstruction(*found, 0), 0.875f, 1e-5);

  // A buffer shorter than its size is the detector's own failure, not a crash.
  image.pixels.resize(100);
  auto short_image = adapted.detect(image);
  ASSERT_FALSE(short_image.has_value());
  EXPECT_EQ(short_image.error(), "RGB image of 832 x 624 holds only 100 bytes");

  { auto gone = std::move(adapted); }
  // The adapted detector was moved into a scope that has ended, so an unexpired pointer here would
  // mean that some other owner keeps the sessions open.
  EXPECT_TRUE(watch.expired());
}

class CullDetectorAdapterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the final
    // name is known only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "adapter-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

TEST_F(CullDetectorAdapterRun, TheAnalysisFindsTheSubjectThroughTheAdapter) {
  std::vector<std::filesystem::path> photos;
  for (unsigned i = 0; i < 2; ++i) {
    const auto bytes = testing::make_jpeg(
        testing::JpegFixture{}.size(kW, kH).with(textured(kW, kH, 7 + i)).at_quality(92));
    photos.push_back(dir_ / ("p" + std::to_string(i) + ".jpg"));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the burst search reads it.
    std::ofstream(photos.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> progress{0};
  const bursts::CullPreparation prep = bursts::find(photos, cancel, progress);

  auto opened = ia::probe_detector_from(person_and_car_model(), 2);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const analyze::Detector detector = detector_adapter::adapt(*opened);
  analyze::CullJob job;
  job.photos = photos;
  // The job keeps plain pointers to the preparation and the detector, so both must outlive the
  // run.
  job.preparation = &prep;
  job.detector = &detector;
  job.detector_switch = true;
  std::atomic<std::uint64_t> done{0};
  auto result = analyze::run(job, cancel, done, {4});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->detector_engine, "YOLOX-Nano (processador)");
  ASSERT_EQ(result->facts.size(), 2u);
  for (const analyze::CullFacts& f : result->facts) {
    EXPECT_TRUE(f.flags & analyze::kHasSubject) << f.index;
    // Corners are rounded thousandths of the image sides: 136 / 416 gives 327, 104 / 312 gives
    // 333, 200 / 416 gives 481 and 168 / 312 gives 538.
    EXPECT_EQ(f.box, (analyze::Box16{327, 333, 481, 538})) << f.index;
    // Each photo is a burst of its own, so the cover is not made relative to others.
    EXPECT_NEAR(f.obstruction, 0.875f, 1e-5) << f.index;
  }
  EXPECT_EQ(done.load(), 2u);
}

}  // namespace
}  // namespace engine::cull
