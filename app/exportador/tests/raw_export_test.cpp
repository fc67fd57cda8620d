// A folder with a DNG and a JPEG exported by the export worker (`--exportador` in a process of
// its own): the raw is developed and comes out at its default crop's size with its stored
// orientation's tag, beside the JPEG; the folder's thumbnail of the DNG is its camera preview's.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/exportador/job.h"
#include "app/tests/child.h"
#include "base/tests/built_paths.h"
#include "engine/cull/corrida.h"
#include "engine/exif.h"
#include "engine/jpeg/jpeg.h"
#include "engine/tests/jpeg_maker.h"
#include "rawload/camera_preview/tests/tone_preview_fixture.h"
#include "rawload/tests/raw_photo_dng.h"

namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::pair<int, int> jpeg_size(const std::vector<std::uint8_t>& bytes) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  err.error_exit = [](j_common_ptr) { throw 0; };
  std::pair<int, int> size{0, 0};
  try {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    size = {static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
  } catch (int) {
  }
  jpeg_destroy_decompress(&info);
  return size;
}

// The mean colour of a JPEG.
std::array<double, 3> mean_colour(const std::vector<std::uint8_t>& bytes) {
  std::array<double, 3> sum{0, 0, 0};
  auto decoded = engine::jpeg::decode_limited(bytes);
  if (!decoded || decoded->width == 0 || decoded->height == 0) return sum;
  const std::size_t n = std::size_t{decoded->width} * decoded->height;
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) sum[k] += decoded->pixels[i * 3 + k];
  for (double& v : sum) v /= static_cast<double>(n);
  return sum;
}

double colour_distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  double d = 0;
  for (int k = 0; k < 3; ++k) d = std::max(d, std::abs(a[k] - b[k]));
  return d;
}

// A fresh temporary folder with an empty "fotos" inside; empty when none could be made.
fs::path make_root() {
  std::string pattern = (fs::temp_directory_path() / "raw-export-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const fs::path root = fs::canonical(pattern);
  fs::create_directories(root / "fotos");
  return root;
}

// The export worker run on `files` with a built-in look, as the program starts it: what it said
// on its standard output, how it ended and its standard error.
struct WorkerRun {
  bool started = false;
  std::vector<std::string> lines;
  int status = -1;
  std::string err;
  bool ended_well() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

WorkerRun run_worker(const fs::path& root, std::vector<fs::path> files, const fs::path& out_dir,
                     const std::string& look, const std::vector<std::string>& env = {}) {
  app::exportador::Job job;
  job.files = std::move(files);
  job.out_dir = out_dir;
  job.look_id = look;
  job.log_path = root / "dravik.log";
  const fs::path job_path = root / "exportacao-trabalho.json";
  WorkerRun run;
  if (!app::exportador::write_job_file(job_path, job)) return run;
  app_test::Child child({built_paths::test_program, "--exportador", job_path.string()}, env,
                        root / "stderr.txt");
  if (!child.started()) return run;
  run.started = true;
  run.lines = child.rest();
  run.status = child.wait();
  run.err = app_test::file_text(root / "stderr.txt");
  return run;
}

TEST(RawExport, ADngExportsUprightAtItsCropBesideAJpeg) {
  const fs::path root = make_root();
  ASSERT_FALSE(root.empty());

  rawload_test::RawPhotoDng dng;
  dng.width = 96;
  dng.height = 72;
  dng.iso = 1600;
  dng.orientation = 6;
  dng.crop_origin = {4, 6};
  dng.crop_size = {80, 60};
  dng.sample = [](std::uint32_t x, std::uint32_t y) {
    return static_cast<std::uint16_t>(2000 + 40 * x + 25 * y + ((x * 31 + y * 17) % 97));
  };
  // A camera preview of 1,200 pixels in a colour the raw does not have.
  constexpr std::array<double, 3> kPreviewColour{200, 60, 170};
  engine::testing::JpegFixture preview;
  preview.size(1200, 900);
  preview.samples.resize(std::size_t{1200} * 900 * 3);
  for (std::size_t i = 0; i < preview.samples.size(); ++i)
    preview.samples[i] = static_cast<std::uint8_t>(kPreviewColour[i % 3]);
  dng.preview_jpeg = engine::testing::make_jpeg(preview);
  dng.preview_width = 1200;
  dng.preview_height = 900;
  const auto dng_bytes = dng.write();
  write_bytes(root / "fotos" / "IMG_0001.dng", dng_bytes);
  engine::testing::JpegFixture jpeg;
  jpeg.size(40, 30);
  write_bytes(root / "fotos" / "IMG_0002.jpg", engine::testing::make_jpeg(jpeg));

  const WorkerRun run = run_worker(
      root, {root / "fotos" / "IMG_0001.dng", root / "fotos" / "IMG_0002.jpg"}, root / "saida", "padrao");
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(run.ended_well()) << run.err;
  const auto& lines = run.lines;
  const bool failed_none = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("\"t\":\"done\"") != std::string::npos && l.find("\"failed\":[]") != std::string::npos;
  });
  EXPECT_TRUE(failed_none) << app_test::file_text(root / "dravik.log");

  std::vector<fs::path> outputs;
  for (const auto& e : fs::directory_iterator(root / "saida")) outputs.push_back(e.path());
  std::sort(outputs.begin(), outputs.end());
  ASSERT_EQ(outputs.size(), 2u);
  // The crop's pixels as stored, with the tag that turns them upright (60 x 80), as for a JPEG.
  const auto developed = read_bytes(outputs[0]);
  EXPECT_EQ(jpeg_size(developed), (std::pair{80, 60}));
  EXPECT_EQ(engine::exif::orientation(developed), 6);
  EXPECT_EQ(jpeg_size(read_bytes(outputs[1])), (std::pair{40, 30}));
  // The export is the raw's development, not the preview.
  EXPECT_GT(colour_distance(mean_colour(developed), kPreviewColour), 40.0);

  // The thumbnail shows the camera preview, upright.
  auto thumb = engine::cull::corrida::thumbnail(dng_bytes);
  ASSERT_TRUE(thumb.has_value()) << thumb.error();
  EXPECT_TRUE(thumb->raw);
  EXPECT_EQ(thumb->width, 240u);
  EXPECT_EQ(thumb->height, 320u);
  EXPECT_LT(colour_distance(mean_colour(thumb->jpeg), kPreviewColour), 6.0);
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A raw the raw library refuses as damaged fails in the photographer's Portuguese alone; the
// library's words stay in the log.
TEST(RawExport, ADamagedRawFailsInPortugueseWithTheDetailInTheLog) {
  const fs::path root = make_root();
  ASSERT_FALSE(root.empty());
  rawload_test::RawPhotoDng dng;
  dng.black = 512 | 32768;  // one flipped bit lifts black above the white
  write_bytes(root / "fotos" / "IMG_0001.dng", dng.write());

  const WorkerRun run = run_worker(root, {root / "fotos" / "IMG_0001.dng"}, root / "saida", "padrao");
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(run.ended_well()) << run.err;
  const auto& lines = run.lines;
  const auto done = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("\"t\":\"done\"") != std::string::npos; });
  ASSERT_NE(done, lines.end());
  EXPECT_NE(done->find(R"x("reasons":["arquivo RAW danificado ou incompleto (cópia interrompida?)"])x"), std::string::npos)
      << *done;
  const std::string log = app_test::file_text(root / "dravik.log");
  EXPECT_NE(log.find("black level 33280 is not below the white level 16383"), std::string::npos) << log;
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A DNG whose preview is its raw through another tone curve: with profiling on, the worker's
// development reports the tone check's acceptance.
TEST(RawExport, TheWorkerAcceptsTheToneOfAPreviewMadeFromTheRaw) {
  const fs::path root = make_root();
  ASSERT_FALSE(root.empty());
  const auto known = rawload::camera_preview::look_test::known_preview_tone();
  ASSERT_TRUE(known);
  const auto fixture = rawload::camera_preview::look_test::tone_preview_dng(*known);
  ASSERT_TRUE(fixture);
  write_bytes(root / "fotos" / "IMG_0003.dng", fixture->file);

  const WorkerRun run =
      run_worker(root, {root / "fotos" / "IMG_0003.dng"}, root / "saida", "padrao", {"SANDREL_PROFILE=1"});
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(run.ended_well()) << run.err;
  EXPECT_NE(run.err.find("DNGTONE accepted\n"), std::string::npos) << run.err;
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A DNG whose left half clipped in every channel, exported with each built-in look: the
// clipped half comes out white; "vivo" and "dramatico" warm their highlights (b* +0.8 and +1.2,
// "vivo" also its temperature), which takes a few levels off blue alone.
TEST(RawExport, SensorClippedAreasExportWhiteWithEveryLook) {
  const fs::path root = make_root();
  ASSERT_FALSE(root.empty());
  rawload_test::RawPhotoDng dng;
  dng.width = 96;
  dng.height = 64;
  // Grey 0.18 under the fixture's as-shot white (multipliers 2, 1, 1.5) on the right.
  dng.sample = [](std::uint32_t x, std::uint32_t y) {
    if (x < 48) return std::uint16_t{16383};
    const double multiplier[] = {2.0, 1.0, 1.0, 1.5};
    return static_cast<std::uint16_t>(std::lround(0.18 / multiplier[(y % 2) * 2 + x % 2] * 16383.0));
  };
  write_bytes(root / "fotos" / "IMG_0004.dng", dng.write());

  const std::pair<const char*, int> looks[] = {{"padrao", 3}, {"claro", 3}, {"vivo", 2}, {"dramatico", 2}};
  for (const auto& [look, white_channels] : looks) {
    SCOPED_TRACE(look);
    const WorkerRun run = run_worker(root, {root / "fotos" / "IMG_0004.dng"}, root / look, look);
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.ended_well()) << run.err;
    std::vector<fs::path> outputs;
    for (const auto& e : fs::directory_iterator(root / look)) outputs.push_back(e.path());
    ASSERT_EQ(outputs.size(), 1u);
    auto decoded = engine::jpeg::decode_limited(read_bytes(outputs[0]));
    ASSERT_TRUE(decoded && decoded->width == 96 && decoded->height == 64);
    // Inside the clipped half, away from its edge.
    for (std::uint32_t y = 8; y < 56; y += 8)
      for (std::uint32_t x = 4; x < 40; x += 6)
        for (int c = 0; c < white_channels; ++c)
          ASSERT_GE(decoded->pixels[(std::size_t{y} * 96 + x) * 3 + c], 254) << x << "," << y << " " << c;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
