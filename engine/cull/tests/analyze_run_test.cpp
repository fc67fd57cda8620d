/*
 * Writes folders of small synthetic JPEGs, groups them with `bursts::find` and puts them through
 * `run`, comparing facts, bursts, engine names and error texts with what the pictures were built
 * to produce. The fixture owns the paths and the preparation, so a test fills the folder first,
 * then asks for a job, then runs it. A photo's number travels inside its pixels as a corner
 * brightness, which lets a fake detector answer differently for each photo without knowing its
 * path.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/cull/analyze.h"
#include "engine/cull/decide.h"
#include "engine/jpeg/jpeg.h"
#include "engine/tests/jpeg_maker.h"

namespace engine::cull::analyze {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// In each row the capacity is twice the batch. Zero processors with a detector must give the same
// sizes as four, and a single processor still gets two decoding threads.
TEST(Sizing, ThreadsAndBatchesByProcessorCount) {
  struct Case {
    std::size_t p;
    bool detector;
    Sizing want;
  };
  for (const Case& c : {Case{4, true, {2, 2, 8, 16}}, Case{16, true, {14, 4, 8, 16}},
                        Case{1, false, {2, 1, 32, 64}}, Case{0, true, {2, 2, 8, 16}},
                        Case{8, false, {8, 1, 32, 64}}}) {
    const Sizing s = sizing(c.p, c.detector);
    EXPECT_EQ(s.decode_threads, c.want.decode_threads) << c.p;
    EXPECT_EQ(s.analysis_threads, c.want.analysis_threads) << c.p;
    EXPECT_EQ(s.batch, c.want.batch) << c.p;
    EXPECT_EQ(s.capacity, c.want.capacity) << c.p;
  }
}

// Texture with fine detail around a solid patch where the subjects' colours are read (so the
// frames of a burst stay alike in colour), and a solid corner block that tells the fake detector
// which photo it sees; `soft` blurs it all.
Bytes8 photo_pixels(std::uint32_t w, std::uint32_t h, unsigned seed, bool soft, std::uint8_t mark) {
  // The caller passes the burst number as seed, so the frames of one burst share the same texture
  // and differ only in blur and corner mark.
  std::mt19937 rng(seed);
  Bytes8 px(std::size_t{w} * h * 3);
  for (auto& p : px) p = static_cast<std::uint8_t>(30 + rng() % 200);
  // At 160 x 120 the patch covers columns 8 to 111 and rows 30 to 89.
  for (std::uint32_t y = h / 4; y < 3 * h / 4; ++y)
    for (std::uint32_t x = w / 20; x < 7 * w / 10; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 3];
      p[0] = 60; p[1] = 120; p[2] = 200;
    }
  // The block is wider than the blur's reach of 3 pixels, so pixel 0 keeps the exact mark in soft
  // photos too; its first 8 x 8 pixels stay uniform, which JPEG's block coding hardly changes.
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x)
      for (int c = 0; c < 3; ++c) px[(std::size_t{y} * w + x) * 3 + c] = mark;
  if (soft) {
    // The mean reads `px` and writes `out`, so already blurred values never feed their neighbours.
    Bytes8 out = px;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) {
          int s = 0, n = 0;
          for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) {
              // For y = 0 and dy = -3 the unsigned sum wraps, but the conversion to int brings
              // back -3, which clamps to 0. Border pixels are therefore repeated and n always
              // reaches 49.
              const int yy = std::clamp<int>(y + dy, 0, h - 1), xx = std::clamp<int>(x + dx, 0, w - 1);
              s += px[(yy * w + xx) * 3 + c];
              ++n;
            }
          out[(std::size_t{y} * w + x) * 3 + c] = static_cast<std::uint8_t>(s / n);
        }
    px = std::move(out);
  }
  return px;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("dravik-cull-run-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Photos in bursts of four, 100 ms apart, bursts 5 s apart; odd frames are soft.
  void make_folder(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto path = dir_ / fmt_name(i);
      photos_.push_back(path);
      Bytes8 bytes;
      if (i == 7) {
        // The APP0 length of 4 counts its own two bytes, so the segment ends after 'y', and 0x55
        // stands where a marker's 0xFF is due.
        bytes = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'x', 'y', 0x55};  // does not open
      } else {
        jpeg::ExifFields f;
        // Photo 13 is burst 3, frame 1: second 15, sub-second 200.
        const std::size_t burst = i / 4, frame = i % 4;
        const int second = static_cast<int>(burst * 5);
        char date[32];
        std::snprintf(date, sizeof date, "2024:05:10 14:%02d:%02d", second / 60, second % 60);
        f.date = date;
        f.sub_second = std::to_string(100 + frame * 100);
        f.serial = "BODY1";
        // The mark 8 + 6 * i must fit in a byte: photo 39 gives 242, and from photo 42 on it would
        // wrap.
        Bytes8 px = photo_pixels(160, 120, static_cast<unsigned>(burst), frame % 2 == 1,
                                 static_cast<std::uint8_t>(8 + 6 * i));
        // This wipes the corner mark as well, so a detector that reads marks needs a folder of at
        // most 12 photos.
        if (i == 12) std::fill(px.begin(), px.end(), 2);  // dark frame
        bytes = testing::make_jpeg(testing::JpegFixture{}.size(160, 120).with(px).at_quality(95).marker(
            0xE1, testing::exif_payload(jpeg::build_exif(f))));
      }
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> progress{0};
    prep_ = bursts::find(photos_, cancel, progress);
  }

  static std::string fmt_name(std::size_t i) { return "IMG_" + std::to_string(1000 + i) + ".jpg"; }

  CullJob job() const {
    CullJob j;
    j.photos = photos_;
    // The job only points at the fixture's preparation and must not outlive the fixture.
    j.preparation = &prep_;
    return j;
  }

  std::filesystem::path dir_;
  std::vector<std::filesystem::path> photos_;
  bursts::CullPreparation prep_;
};

// NaN stands for a missing score and is unequal to itself, so a plain comparison would reject two
// photos that both lack one.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void expect_same_facts(const CullAnalysis& a, const CullAnalysis& b) {
  // A size mismatch has to stop the helper here, because the loop indexes both lists by the same
  // i.
  ASSERT_EQ(a.facts.size(), b.facts.size());
  for (std::size_t i = 0; i < a.facts.size(); ++i) {
    const CullFacts &x = a.facts[i], &y = b.facts[i];
    EXPECT_EQ(x.time_ms, y.time_ms) << i;
    EXPECT_EQ(x.box, y.box) << i;
    EXPECT_EQ(x.burst, y.burst) << i;
    EXPECT_EQ(x.flags, y.flags) << i;
    EXPECT_EQ(x.camera, y.camera) << i;
    EXPECT_TRUE(same(x.sharpness, y.sharpness)) << i;
    EXPECT_TRUE(same(x.style, y.style)) << i;
    EXPECT_TRUE(same(x.obstruction, y.obstruction)) << i;
  }
  EXPECT_EQ(a.bursts, b.bursts);
  EXPECT_EQ(a.grid_matrix, b.grid_matrix);
  EXPECT_EQ(a.sharp_ref, b.sharp_ref);
  EXPECT_EQ(a.style_threshold, b.style_threshold);
}

TEST_F(RunTest, FortyPhotosWithoutDetector) {
  make_folder(40);
  CullJob j = job();
  j.liked = {0, 4};
  j.shown = {0, 1, 2, 3, 4, 5};
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> progress{0};
  const auto one = run(j, cancel, progress, {1});
  ASSERT_TRUE(one) << one.error();
  // The photo that does not open counts towards progress too.
  EXPECT_EQ(progress.load(), 40u);
  // Only the last argument differs from the first run, and the results must match exactly, without
  // tolerance.
  const auto many = run(j, cancel, progress, {12});
  ASSERT_TRUE(many) << many.error();
  expect_same_facts(*one, *many);

  const CullAnalysis& a = *one;
  EXPECT_EQ(a.detector_engine, "sem detector (assunto pela nitidez)");
  EXPECT_EQ(a.style_engine, "grade de cor e contraste");
  // Equality rather than a bit test: a failed photo carries no other flag.
  EXPECT_EQ(a.facts[7].flags, kFailed);
  EXPECT_EQ(a.facts[7].time_ms, kNoTime);
  EXPECT_NE(a.facts[12].flags & 2, 0);
  EXPECT_NE(a.facts[0].flags & kSubSecond, 0);
  // Both frames have the same texture, so the blur is what separates them.
  EXPECT_GT(a.facts[0].sharpness, a.facts[1].sharpness);
  EXPECT_GT(a.sharp_ref, 0.0f);
  EXPECT_LE(a.sharp_ref, 9.0f);
  EXPECT_TRUE(a.has_style);
  EXPECT_FALSE(std::isnan(a.facts[9].style));
  // Ten bursts, the photo that does not open, and the dark frame, whose colours part it from
  // the rest of its burst.
  EXPECT_EQ(a.bursts.size(), 12u);
  EXPECT_NE(a.facts[12].burst, a.facts[13].burst);
  EXPECT_EQ(a.facts[13].burst, a.facts[15].burst);
  EXPECT_EQ(a.facts[5].burst, a.facts[6].burst);

  const auto review = decide::decide(a, 0, {});
  EXPECT_EQ(decide::label(review.codes[7]), "Não abre");
  EXPECT_EQ(decide::label(review.codes[12]), "Disparo acidental");
  EXPECT_EQ(review.codes[0], decide::kApproved);
  EXPECT_EQ(review.codes[1], decide::kBlurred);
  EXPECT_EQ(review.counts.accident, 2u);
}

TEST_F(RunTest, DetectorSeamSubjectsTrackingAndObstruction) {
  make_folder(12);
  std::atomic<int> calls{0};
  Detector det;
  det.engine = "processador";
  det.detect = [&](const RgbImage& img) -> std::expected<std::vector<Detection>, std::string> {
    ++calls;
    const int mark = img.pixels[0];
    // Inverts 8 + 6 * i. Rounding absorbs JPEG errors below 3 levels: photo 5 has mark 38, and a
    // decoded 36 gives 4.67, still 5.
    const std::size_t i = static_cast<std::size_t>(std::lround((mark - 8) / 6.0));
    if (i == 10) return std::unexpected(std::string("falhou"));
    // A runner at the left edge, a bystander and a car; photo 2 has the bystander larger.
    std::vector<Detection> d = {{0.9f, 0.001f, 0.2f, 0.5f, 0.9f, 0},
                                {0.9f, 0.6f, 0.1f, 0.8f, 0.5f, 0},
                                {0.8f, 0.1f, 0.3f, 0.4f, 0.6f, 2}};
    // The bystander's area becomes about 0.44 against the runner's 0.35.
    if (i == 2) d[1] = {0.9f, 0.55f, 0.0f, 0.99f, 0.99f, 0};
    // The car can carry the number because it is never picked as subject; the obstruction callback
    // relies on it staying at index 2.
    d[2].score = static_cast<float>(i);  // carries the photo's number to the obstruction
    return d;
  };
  // Obstructions 0.2, 0.5, 0.6, 0.3 in the first burst.
  det.obstruction = [](std::span<const Detection> d, std::size_t) {
    const float table[] = {0.2f, 0.5f, 0.6f, 0.3f};
    const auto i = static_cast<std::size_t>(d[2].score);
    return i < 4 ? table[i] : 0.0f;
  };
  CullJob j = job();
  j.detector = &det;
  j.detector_switch = true;
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> progress{0};
  const auto a = run(j, cancel, progress, {4});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->detector_engine, "YOLOX-Nano (processador)");
  // The call for photo 10 counts although it fails, since the counter rises first.
  EXPECT_EQ(calls.load(), 11);  // not for the photo that does not open
  const CullFacts& f0 = a->facts[0];
  EXPECT_EQ(f0.box, (Box16{1, 200, 500, 900}));
  EXPECT_NE(f0.flags & kHasSubject, 0);
  EXPECT_NE(f0.flags & kTouchesEdge, 0);
  // Frame 2 alone would take the large bystander; tracking keeps the runner.
  EXPECT_EQ(a->facts[2].box, (Box16{1, 200, 500, 900}));
  // The burst's median obstruction (0.5 of 0.2, 0.3, 0.5, 0.6) is taken off.
  EXPECT_NEAR(a->facts[0].obstruction, 0.0f, 1e-6f);
  EXPECT_NEAR(a->facts[1].obstruction, 0.0f, 1e-6f);
  // 0.6 less the median 0.5 leaves 0.1, while photo 0's 0.2 - 0.5 is held at zero instead of going
  // negative.
  EXPECT_NEAR(a->facts[2].obstruction, 0.1f, 1e-6f);
  // A detector failure leaves the photo without a subject.
  EXPECT_EQ(a->facts[10].flags & kHasSubject, 0);
  EXPECT_LE(a->sharp_ref, 6.0f);
}

TEST_F(RunTest, FailuresOfTheRun) {
  make_folder(3);
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> progress{0};
  CullJob j = job();
  // The preparation still describes three photos while the job now lists two.
  j.photos.pop_back();
  EXPECT_EQ(run(j, cancel, progress).error(), "Erro interno: a preparação não bate com a lista de fotos.");
  cancel = true;
  EXPECT_EQ(run(job(), cancel, progress).error(), "Seleção cancelada.");

  // Cancelled while the analysis runs: what was collected is dropped and progress stops.
  cancel = false;
  // Reset so that the progress check below sees this run alone.
  progress = 0;
  Detector det;
  det.engine = "processador";
  det.detect = [&](const RgbImage&) -> std::expected<std::vector<Detection>, std::string> {
    // The callback returns a valid empty list, so the cancellation, not a detector error, is what
    // ends the run.
    cancel = true;
    return std::vector<Detection>{};
  };
  CullJob with = job();
  with.detector = &det;
  with.detector_switch = true;
  EXPECT_EQ(run(with, cancel, progress, {4}).error(), "Seleção cancelada.");
  EXPECT_LT(progress.load(), 3u);

  // The flag is still set from the run before and would cancel this one too; an empty job must
  // succeed with a reference of 0.
  cancel = false;
  const bursts::CullPreparation empty;
  CullJob none;
  none.preparation = &empty;
  const auto a = run(none, cancel, progress);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->facts.empty());
  EXPECT_EQ(a->sharp_ref, 0.0f);
}

}  // namespace
}  // namespace engine::cull::analyze
