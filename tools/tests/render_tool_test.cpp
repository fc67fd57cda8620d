/*
 * Runs the built render command in a shell on a small JPEG and checks its exit status, the headers
 * of the PNGs it writes and the profile lines on standard error. The fixture makes a directory
 * with a photo and a settings file for each test, and run() puts the command together and sends
 * standard error to err.txt. Tests change the rendering through extra arguments, or by rewriting
 * settings.json before the run. Pixels are not compared, just size, depth and colour type.
 */
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/built_paths.h"

namespace {

namespace fs = std::filesystem;

// A small colourful baseline JPEG written with libjpeg.
void write_test_jpeg(const fs::path& path, int w, int h) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager must be in place before jpeg_create_compress, which reports its own failures
  // through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that field has to be set first.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Integer division keeps the ramp below 255: at width 48 the last column gets 47 * 255 / 48
      // = 249.
      row[x * 3] = static_cast<JSAMPLE>(x * 255 / w);
      row[x * 3 + 1] = static_cast<JSAMPLE>(y * 255 / h);
      row[x * 3 + 2] = static_cast<JSAMPLE>(128);
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

struct PngInfo {
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0;
};

// Reads only the header, not the pixels. A file that cannot be opened or parsed gives all zeros,
// so the callers' size checks fail on it.
PngInfo read_png_header(const fs::path& path) {
  PngInfo info;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return info;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop pi = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &pi, nullptr);
    std::fclose(f);
    return {};
  }
  png_init_io(png, f);
  png_read_info(png, pi);
  info.w = png_get_image_width(png, pi);
  info.h = png_get_image_height(png, pi);
  info.depth = png_get_bit_depth(png, pi);
  info.colour = png_get_color_type(png, pi);
  png_destroy_read_struct(&png, &pi, nullptr);
  std::fclose(f);
  return info;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RenderTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("dravik_render_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    write_test_jpeg(dir_ / "photo.jpg", 48, 32);
    std::ofstream(dir_ / "settings.json") << R"({"light": {"exposure": 0.5}})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the raw status from std::system, so callers only compare it with 0. Each run truncates
  // err.txt, which then holds the messages of the last run alone; env goes in front of the command
  // as shell assignments.
  int run(const std::string& args, const std::string& env = "") {
    const std::string cmd =
        env + " " + built_paths::render + (" " + (dir_ / "photo.jpg").string()) + " " +
        (dir_ / "settings.json").string() + " " + args + " 2> " + (dir_ / "err.txt").string();
    return std::system(cmd.c_str());
  }
  fs::path dir_;
};

TEST_F(RenderTool, WritesThePackedPictureAndProfilesItsStages) {
  const fs::path out = dir_ / "out.png";
  ASSERT_EQ(run(out.string(), "SANDREL_PROFILE=1"), 0) << slurp(dir_ / "err.txt");
  const PngInfo info = read_png_header(out);
  EXPECT_EQ(info.w, 48u);
  EXPECT_EQ(info.h, 32u);
  EXPECT_EQ(info.depth, 8);
  EXPECT_EQ(info.colour, PNG_COLOR_TYPE_RGBA);
  const std::string err = slurp(dir_ / "err.txt");
  std::size_t pos = 0;
  for (const char* label : {"  sample: ", "  wb/spots/nr: ", "  prepare: ", "  finish: ", "  histogram: "}) {
    const std::size_t at = err.find(label, pos);
    ASSERT_NE(at, std::string::npos) << label << "\n" << err;
    // The next search starts after this label, so the labels must appear in the listed order.
    pos = at + 1;
  }
}

TEST_F(RenderTool, DeepKindsAreSixteenBitAndRegionsCut) {
  const fs::path out = dir_ / "deep.png";
  ASSERT_EQ(run(out.string() + " --kind 1 --size 24x16"), 0) << slurp(dir_ / "err.txt");
  PngInfo info = read_png_header(out);
  EXPECT_EQ(info.w, 24u);
  EXPECT_EQ(info.h, 16u);
  EXPECT_EQ(info.depth, 16);
  EXPECT_EQ(info.colour, PNG_COLOR_TYPE_RGB);
  // The last two numbers are width and height: 8,8,16,8 gives a 16 x 8 picture.
  ASSERT_EQ(run(out.string() + " --region 8,8,16,8"), 0) << slurp(dir_ / "err.txt");
  info = read_png_header(out);
  EXPECT_EQ(info.w, 16u);
  EXPECT_EQ(info.h, 8u);
  EXPECT_NE(run(out.string() + " --kind 9"), 0);
}

TEST_F(RenderTool, AQuarterTurnKeepsThePhotosOwnSize) {
  const fs::path out = dir_ / "turned.png";
  for (const char* turn : {"Rotate90", "Transpose", "Rotate180"}) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // command reads it.
    std::ofstream(dir_ / "settings.json") << R"({"orientation": ")" << turn << R"("})";
    ASSERT_EQ(run(out.string()), 0) << slurp(dir_ / "err.txt");
    const PngInfo info = read_png_header(out);
    // A quarter turn or a transpose swaps the sides, 48 x 32 to 32 x 48; a half turn keeps them.
    const bool quarter = std::string(turn) != "Rotate180";
    EXPECT_EQ(info.w, quarter ? 32u : 48u) << turn;
    EXPECT_EQ(info.h, quarter ? 48u : 32u) << turn;
  }
}

TEST_F(RenderTool, DeepKindsProfileTheirOwnFinish) {
  const fs::path out = dir_ / "linear.png";
  ASSERT_EQ(run(out.string() + " --kind 2", "SANDREL_PROFILE=1"), 0) << slurp(dir_ / "err.txt");
  const std::string err = slurp(dir_ / "err.txt");
  const std::size_t prepare = err.find("  prepare: ");
  const std::size_t finish = err.find("  finish (deep): ");
  ASSERT_NE(prepare, std::string::npos) << err;
  ASSERT_NE(finish, std::string::npos) << err;
  EXPECT_LT(prepare, finish);
  EXPECT_EQ(err.find("  histogram: "), std::string::npos) << err;
}

TEST_F(RenderTool, RendersTheHeavySettingsWithEveryStepProfiled) {
  fs::copy_file(built_paths::heavy_settings, dir_ / "settings.json",
                fs::copy_options::overwrite_existing);
  const fs::path out = dir_ / "heavy.png";
  ASSERT_EQ(run(out.string(), "SANDREL_PROFILE=1"), 0) << slurp(dir_ / "err.txt");
  EXPECT_EQ(read_png_header(out).w, 48u);
  const std::string err = slurp(dir_ / "err.txt");
  for (const char* label : {"    lens blur focus: ", "    masks: ", "    clarity: ", "    base: ", "  finish: "}) {
    // Each label is searched from the start, so unlike in the first profile test the order is not
    // checked.
    EXPECT_NE(err.find(label), std::string::npos) << label << "\n" << err;
  }
}

TEST_F(RenderTool, StagesWritesTheIntermediateImages) {
  const fs::path out = dir_ / "out.png";
  const fs::path stages = dir_ / "stages";
  ASSERT_EQ(run(out.string() + " --size 24x16 --stages " + stages.string()), 0) << slurp(dir_ / "err.txt");
  for (const char* name : {"sampled.png", "wb_spots_nr.png", "log_l.png"}) {
    const PngInfo info = read_png_header(stages / name);
    EXPECT_EQ(info.w, 24u) << name;
    EXPECT_EQ(info.h, 16u) << name;
    EXPECT_EQ(info.depth, 16) << name;
    EXPECT_EQ(info.colour, PNG_COLOR_TYPE_RGB) << name;
  }
}

}  // namespace
