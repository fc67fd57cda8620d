// The light-matching pass on the software GPU with a neutral recipe (the develop gives the photo
// back), so the measured light is the light of the test photos themselves. The second build of
// this file runs with the simulated GPU failure switched on and checks only that case.
#include "engine/pipeline/light.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.h"
#include "engine/diag.h"
#include "engine/exif.h"
#include "engine/gpu/params.h"
#include "engine/jpeg/jpeg.h"
#include "engine/model.h"
#include "engine/gpu/tests/fixture.h"
#include "engine/tests/jpeg_maker.h"
#include "engine/xmp/xmp.h"

namespace engine::pipeline {
namespace {

using gpu::test::LogCapture;
using testing::JpegFixture;

// APP1, the JPEG segment that carries Exif.
constexpr int kApp1 = 0xE1;

// A JPEG of one flat colour with, when a date is given, a capture time and a body serial.
std::vector<std::uint8_t> photo(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                                std::uint8_t b, std::optional<std::string> date = std::nullopt,
                                std::optional<std::string> serial = std::nullopt) {
  // Three bytes a pixel. The cast comes first so that the whole product is computed in size_t and
  // not in 32 bits.
  std::vector<std::uint8_t> samples(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < samples.size(); i += 3) {
    samples[i] = r;
    samples[i + 1] = g;
    samples[i + 2] = b;
  }
  JpegFixture f;
  f.size(w, h).with(std::move(samples)).at_quality(95);
  // The serial is written only inside this branch: a photo made without a date carries no Exif at
  // all, even when a serial is passed.
  if (date) {
    const auto tiff = jpeg::build_exif(testing::fields([&](auto& x) {
      x.date = *date;
      x.serial = serial;
    }));
    f.marker(kApp1, testing::exif_payload(tiff));
  }
  return testing::make_jpeg(f);
}

// Every progress record the pass sent, in order.
struct Reports {
  std::mutex lock;
  std::vector<ProgressRecord> records;
  // The sink holds a pointer to this object, so the object must outlive the pass. The lock keeps
  // records whole if they arrive from several threads; the tests read them unlocked, once the pass
  // has returned.
  ProgressSink sink() {
    return [this](const ProgressRecord& r) {
      std::lock_guard hold(lock);
      records.push_back(r);
    };
  }
};

// Gives each test its own folder, log capture, gate, cancel flag and records. Opening the GPU is
// left out of SetUp, so tests that must fail or stop before rendering run on machines without a
// device.
class LightPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's folders.
    dir = std::filesystem::temp_directory_path() /
          ("dravik-light-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Returns false when there is no device, so that the caller can skip; the engine is then left as
  // it was built.
  bool open_gpu() {
    auto e = gpu::open_mode(gpu::test::software_mode(), 3.0f, 12.0f);
    if (!e) return false;
    engine.engine = std::move(*e);
    return true;
  }

  // The stream closes when the function returns, so the file is complete before a caller uses the
  // path.
  std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto p = dir / name;
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  // The outcome has three states: an error when the batch fails, a value holding nothing when it
  // was cancelled, and a value holding one gain per photo, in the order of the photos.
  LightOutcome run(const std::vector<std::filesystem::path>& photos,
                   const luz::LightOptions& options, std::uint32_t workers = 2) {
    LightJob job{photos, *looks::find("padrao"), 1500};
    return measure_light(engine, source, job, options, workers, gate, cancel, reports.sink(),
                         std::chrono::steady_clock::now());
  }

  std::filesystem::path dir;
  LogCapture log;
  gpu::LockedEngine engine;
  LookSource source = RecipeSource{Recipe{}, gpu::kPresetStrengths};
  // A budget of 2^32 bytes with nothing set aside: the small test photos never fill it, so only a
  // test that brings its own gate makes a worker wait.
  Porteiro gate{std::uint64_t{1} << 32, 0};
  std::atomic<bool> cancel{false};
  Reports reports;
};

#ifndef ENGINE_TEST_LIGHT_FAULT

TEST(LightSizes, MeasuredAtMost480OnTheLongSide) {
  struct Case {
    std::uint32_t w, h;
    std::optional<Size> want;
  };
  // The long side becomes 480 and the short side follows in proportion, rounded: 2560 x 1707 gives
  // 1707 * 480 / 2560 = 320.06, so 320. For 10000 x 1 the short side would round to 0 and is held
  // at 1. A photo already within 480, or an empty one, gives no size.
  const Case cases[] = {
      {6000, 4000, Size{480, 320}}, {4000, 6000, Size{320, 480}}, {481, 481, Size{480, 480}},
      {10000, 1, Size{480, 1}},     {1, 10000, Size{1, 480}},     {2560, 1707, Size{480, 320}},
      {480, 300, std::nullopt},     {300, 480, std::nullopt},     {0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(measure_size(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

TEST(LightSizes, MemoryEstimateIsHalfAnExports) {
  const auto jpeg = photo(100, 50, 10, 20, 30);
  // The size comes from the frame header, not from the compressed length: 100 x 50 pixels at 7
  // bytes each are 35,000 bytes.
  EXPECT_EQ(light_memory_estimate(jpeg, 1500), 7u * 100 * 50);
  // Starts like a JPEG but no frame header can be found: 12 bytes per file byte.
  const std::vector<std::uint8_t> cut = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 1, 2, 3, 4};
  EXPECT_EQ(light_memory_estimate(cut, 1500), 120u);
}

TEST_F(LightPassTest, ReferenceModeWithoutAPathReadsNoPhoto) {
  // No GPU is opened: nothing may be rendered.
  const std::vector<std::filesystem::path> photos = {dir / "a.jpg"};
  luz::LightOptions options;
  options.mode = luz::LightMode::Reference;
  const auto r = run(photos, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Escolha a foto de referência para igualar a luz.");
  // The photo does not exist and no device is open; the empty records and log show that the
  // missing path is refused before the pass starts on the photos.
  EXPECT_TRUE(reports.records.empty());
  EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(LightPassTest, UnreadableReferenceFailsTheBatch) {
  luz::LightOptions options;
  options.mode = luz::LightMode::Reference;
  options.reference = (dir / "missing.jpg").string();
  // The batch's own photo is readable, so the error can only come from the reference. It ends the
  // batch before the first progress record, and its text carries the system's phrase without the
  // path.
  const auto r = run({write("a.jpg", photo(64, 48, 90, 90, 90))}, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Não consegui ler a foto de referência: " + base::os_error::phrase(ENOENT));
  EXPECT_TRUE(reports.records.empty());
}

// A reference photo cut short: the batch's failure is Portuguese alone, the decoder's words are
// in the log.
TEST_F(LightPassTest, ACutReferenceFailsTheBatchInThePhotographersWords) {
  auto cut = photo(64, 48, 90, 90, 90);
  cut.resize(cut.size() / 2);
  luz::LightOptions options;
  options.mode = luz::LightMode::Reference;
  options.reference = write("ref.jpg", cut).string();
  // No GPU is opened here: the decoder's failure ends the batch before a device is needed.
  const auto r = run({write("a.jpg", photo(64, 48, 90, 90, 90))}, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("Não consegui medir a luz da foto de referência: {}", jpeg::kDamagedJpeg));
  const auto lines = log.snapshot();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      fmt::format("luz: foto de referência: {}Premature end of JPEG file", jpeg::kIncompleteJpeg)),
            lines.end());
}

TEST_F(LightPassTest, RenderForMeasureReadsTheSceneFacts) {
  if (!open_gpu()) GTEST_SKIP() << "no software Vulkan device";
  const auto file = photo(600, 400, 120, 120, 120, "2024:05:10 14:03:07", "0123");
  const auto light = render_for_measure(engine, source, *looks::find("padrao"), file, 1500);
  ASSERT_TRUE(light) << light.error();
  // The expected time comes from the same parser, so this checks that the date travels from the
  // Exif to the result, not how it is parsed.
  EXPECT_EQ(light->capture_ms, exif::parse_datetime("2024:05:10 14:03:07", std::nullopt));
  EXPECT_EQ(light->camera, "0123");
  ASSERT_TRUE(light->sample.valid);
  // Mid grey 120 in linear light, give or take the JPEG round trip.
  EXPECT_NEAR(light->sample.green, std::pow((120 / 255.0 + 0.055) / 1.055, 2.4), 0.01);

  // Missing Exif is no failure: the capture time is absent and the camera empty, but the light is
  // still measured.
  const auto plain = render_for_measure(engine, source, *looks::find("padrao"),
                                        photo(40, 30, 50, 60, 70), 1500);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->capture_ms);
  EXPECT_EQ(plain->camera, "");
  EXPECT_TRUE(plain->sample.valid);

  const std::vector<std::uint8_t> junk = {1, 2, 3, 4};
  EXPECT_FALSE(render_for_measure(engine, source, *looks::find("padrao"), junk, 1500));

  // A user preset is measured as the batch develops it: brighter here than the grey itself.
  const Recipe bright = xmp::parse_recipe(
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
      "crs:Exposure2012=\"+1.50\"/></rdf:RDF></x:xmpmeta>");
  const auto preset = render_for_measure(engine, source, *looks::find("padrao"), file, 1500, &bright);
  ASSERT_TRUE(preset) << preset.error();
  ASSERT_TRUE(preset->sample.valid);
  // Asking for 1.5 times the light proves that the preset was applied without pinning its exact
  // strength.
  EXPECT_GT(preset->sample.green, light->sample.green * 1.5f);
}

TEST_F(LightPassTest, ScenePullsNeighboursTogetherAndSkipsWhatItCannotMeasure) {
  if (!open_gpu()) GTEST_SKIP() << "no software Vulkan device";
  const std::vector<std::filesystem::path> photos = {
      write("dark.jpg", photo(640, 427, 70, 70, 70, "2024:05:10 14:03:07", "A")),
      write("mid.jpg", photo(64, 48, 100, 100, 100, "2024:05:10 14:03:17", "A")),
      write("bright.jpg", photo(64, 48, 140, 140, 140, "2024:05:10 14:03:27", "A")),
      write("undated.jpg", photo(64, 48, 90, 90, 90)),
      dir / "missing.jpg",
      // Another body in the same seconds: alone in its scene, and out of camera A's median.
      write("other.jpg", photo(64, 48, 200, 200, 200, "2024:05:10 14:03:10", "B")),
  };
  // Default options mean scene mode. The three dated photos of body A, ten seconds apart, form one
  // scene; in linear light their greys are about 0.061, 0.127 and 0.262, so the middle one is the
  // median and keeps a gain near 1 while the others move towards it.
  const auto r = run(photos, {});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->has_value());
  const auto& gains = **r;
  ASSERT_EQ(gains.size(), 6u);
  for (std::size_t i : {0, 1, 2, 5}) EXPECT_TRUE(gains[i].applies) << i;
  EXPECT_GT(gains[0].green, 1.2f);
  EXPECT_NEAR(gains[1].green, 1.0f, 0.01f);
  EXPECT_LT(gains[2].green, 0.8f);
  // Photos that get no gain keep their slot, so indexes still match the input. The undated one
  // cannot be placed in a scene and the missing one cannot be read; only the latter is logged, as
  // the two counts below check.
  EXPECT_FALSE(gains[3].applies);
  EXPECT_FALSE(gains[4].applies);
  EXPECT_FLOAT_EQ(gains[5].green, 1.0f);

  const std::string name = *diag::anon_name("missing.jpg");
  EXPECT_EQ(log.count_prefix("luz: não consegui medir " + name + ": "), 1u);
  EXPECT_EQ(log.count_prefix("luz: "), 1u);

  ASSERT_FALSE(reports.records.empty());
  const ProgressRecord& last = reports.records.back();
  EXPECT_EQ(last.total, 6u);
  EXPECT_EQ(last.measure_total, 6u);
  EXPECT_EQ(last.measured, 6u);  // the unreadable photo counts too
  // Measuring moves only its own counters: the develop and export counts stay at zero, and the
  // last record does not mark the batch as finished.
  EXPECT_EQ(last.imported + last.treated + last.exported + last.failed, 0u);
  EXPECT_FALSE(last.finished);
  EXPECT_FALSE(last.cancelled);
  EXPECT_FALSE(last.eta_s);
  EXPECT_FALSE(last.power_tip);
  EXPECT_EQ(last.speed, 0.0f);
}

TEST_F(LightPassTest, OnePhotoInSceneModeGetsGainsOfOne) {
  if (!open_gpu()) GTEST_SKIP() << "no software Vulkan device";
  // The channels differ on purpose: a photo alone in its scene is its own median, so red, green
  // and blue must each come out at 1, not just green.
  const auto r = run({write("a.jpg", photo(64, 48, 80, 120, 160, "2024:05:10 14:03:07", "A"))},
                     {}, 1);
  ASSERT_TRUE(r.has_value() && r->has_value());
  ASSERT_EQ((*r)->size(), 1u);
  const luz::LightGain g = (**r)[0];
  EXPECT_TRUE(g.applies);
  EXPECT_FLOAT_EQ(g.red, 1.0f);
  EXPECT_FLOAT_EQ(g.green, 1.0f);
  EXPECT_FLOAT_EQ(g.blue, 1.0f);
}

TEST_F(LightPassTest, ReferenceModeAimsEveryPhotoAtTheReference) {
  if (!open_gpu()) GTEST_SKIP() << "no software Vulkan device";
  const auto reference = write("ref.jpg", photo(64, 48, 110, 110, 110));
  const std::vector<std::filesystem::path> photos = {
      write("a.jpg", photo(64, 48, 110, 110, 110, "2024:05:10 14:03:07", "A")),
      write("b.jpg", photo(64, 48, 60, 60, 60, "2024:05:10 18:00:00", "B")),
  };
  luz::LightOptions options;
  options.mode = luz::LightMode::Reference;
  options.reference = reference.string();
  // Scenes play no part here: the second photo has another body and was taken hours later, and the
  // reference has no date, yet both photos are aimed at it. Grey 60 is about 0.045 in linear light
  // against 0.156 for grey 110, far enough apart to clear the bound of 1.2.
  const auto r = run(photos, options);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->has_value());
  const auto& gains = **r;
  ASSERT_EQ(gains.size(), 2u);
  EXPECT_TRUE(gains[0].applies);
  EXPECT_NEAR(gains[0].green, 1.0f, 0.01f);
  EXPECT_TRUE(gains[1].applies);
  EXPECT_GT(gains[1].green, 1.2f);
}

TEST_F(LightPassTest, CancelledBeforeTheStartGivesNothing) {
  const std::vector<std::filesystem::path> photos = {dir / "a.jpg", dir / "b.jpg"};
  cancel = true;
  // Neither file exists, so the empty log shows that no read was tried. Cancelling is not an
  // error: the outcome holds nothing, and a record marked as cancelled is still sent.
  const auto r = run(photos, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  ASSERT_FALSE(reports.records.empty());
  EXPECT_TRUE(reports.records.back().cancelled);
  EXPECT_EQ(reports.records.back().measured, 0u);
  EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(LightPassTest, CancelWhileWaitingAtTheGateIsLogged) {
  // The gate is full (a pass held here, a budget of one byte), so the worker waits there.
  Porteiro full(1, 0);
  // A flag of its own, so that the entry below does not depend on the one the test sets later. The
  // pass must stay held until the measuring returns, or the worker would be let in.
  const std::atomic<bool> never{false};
  auto held = full.enter(1, never);
  ASSERT_TRUE(held);
  const std::vector<std::filesystem::path> photos = {write("a.jpg", photo(64, 48, 1, 2, 3)),
                                                     write("b.jpg", photo(64, 48, 1, 2, 3))};
  std::thread stopper([this] {
    // The delay lets the worker take the first photo and reach the gate. Were the flag set
    // earlier, no photo would be taken and the log line checked below would not appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  LightJob job{photos, *looks::find("padrao"), 0};
  const auto r = measure_light(engine, source, job, {}, 1, full, cancel, reports.sink(),
                               std::chrono::steady_clock::now());
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the process.
  stopper.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(log.has("luz: não consegui medir " + *diag::anon_name("a.jpg") +
                      ": medição cancelada"));
  EXPECT_EQ(log.count_prefix("luz: "), 1u);  // b.jpg is never taken
  // The photo given up at the gate still counts as measured.
  EXPECT_EQ(reports.records.back().measured, 1u);
}

#else

TEST_F(LightPassTest, LostGpuStopsThePass) {
  if (!open_gpu()) GTEST_SKIP() << "no software Vulkan device";
  // The simulated failure sits in the grid develop, so develop with a (zero-weight) model.
  const std::vector<std::byte> zeros(model::kBaseValues * 4);
  auto loaded = model::GridModel::from_bytes(zeros);
  ASSERT_TRUE(loaded) << loaded.error();
  // Replaces the fixture's recipe for this test alone, since gtest builds a new fixture for each
  // test.
  source = std::make_shared<const model::Ensemble>(model::Ensemble{std::move(*loaded)});
  const std::vector<std::filesystem::path> photos = {
      write("a.jpg", photo(64, 48, 100, 100, 100)), write("b.jpg", photo(64, 48, 100, 100, 100)),
      write("c.jpg", photo(64, 48, 100, 100, 100))};
  // One worker makes the count exact: with two, a second photo could already be under way when the
  // first one fails.
  const auto r = run(photos, {}, 1);
  const std::string text = "Placa de vídeo indisponível: falha simulada (DRAVIK_TEST_GPU_FATAL_AFTER)";
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), text);
  // A lost GPU fails the whole batch, unlike an unreadable photo, which only loses its gain. The
  // line therefore names no photo and is logged once.
  EXPECT_TRUE(log.has("luz: " + text));
  EXPECT_EQ(log.count_prefix("luz: "), 1u);
  EXPECT_EQ(reports.records.back().measured, 1u);  // the other photos are never taken
}

#endif

}  // namespace
}  // namespace engine::pipeline
