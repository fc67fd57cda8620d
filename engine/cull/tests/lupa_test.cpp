#include "engine/cull/lupa.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/cull/analyze.h"
#include "engine/jpeg/jpeg.h"
#include "engine/pipeline/pipeline.h"
#include "engine/tests/jpeg_maker.h"
#include "engine/tests/raw_fixture.h"

namespace engine::cull::lupa {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

class LoupeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("dravik-lupa-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const Bytes8& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  static Bytes8 jpeg_of(std::uint32_t w, std::uint32_t h, std::uint16_t orientation = 1) {
    testing::JpegFixture fx;
    fx.size(w, h);
    if (orientation != 1) {
      jpeg::ExifFields f;
      f.orientation = orientation;
      fx.marker(0xE1, testing::exif_payload(jpeg::build_exif(f)));
    }
    return testing::make_jpeg(fx);
  }

  std::filesystem::path dir_;
};

TEST(CropRect, WindowsStayInsideThePhoto) {
  EXPECT_EQ(crop_rect(6000, 4000, 0, 0, 1600, 1000), (Rect{0, 0, 1600, 1000}));
  EXPECT_EQ(crop_rect(6000, 4000, 1, 1, 1600, 1000), (Rect{4400, 3000, 1600, 1000}));
  EXPECT_EQ(crop_rect(6000, 4000, 0.5f, 0.5f, 1600, 1000), (Rect{2200, 1500, 1600, 1000}));
  EXPECT_EQ(crop_rect(300, 200, 0.7f, -2, 1600, 1000), (Rect{0, 0, 300, 200}));
}

TEST_F(LoupeTest, WholePhotoAndZoom) {
  const auto path = write("a.jpg", jpeg_of(600, 400));
  // A wanted long side of 100 gives 256.
  auto whole = open_for_loupe(path, nullptr, 100);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->width, 256u);
  EXPECT_EQ(whole->height, 170u);
  EXPECT_EQ(jpeg::frame_size(whole->jpeg), (std::pair<std::uint32_t, std::uint32_t>{256, 170}));
  whole = open_for_loupe(path, nullptr, 10'000);  // 4096 is more than the photo: kept at 600
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 600u);

  // A 50 x 50 window is 200 x 200, at full resolution.
  auto zoom = loupe_view(path, nullptr, 1, 1, 50, 50);
  ASSERT_TRUE(zoom) << zoom.error();
  EXPECT_EQ(zoom->width, 200u);
  EXPECT_EQ(zoom->height, 200u);
  EXPECT_EQ(zoom->full_width, 600u);
  EXPECT_EQ(jpeg::frame_size(zoom->jpeg), (std::pair<std::uint32_t, std::uint32_t>{200, 200}));
  // A window larger than the photo is the whole photo.
  zoom = loupe_view(path, nullptr, 0.5f, 0.5f, 5000, 5000);
  ASSERT_TRUE(zoom);
  EXPECT_EQ(zoom->width, 600u);
  EXPECT_EQ(zoom->height, 400u);

  EXPECT_FALSE(open_for_loupe(dir_ / "missing.jpg", nullptr, 800));
  metrics::RgbImage img{Bytes8(30, 1), 5, 2};
  EXPECT_EQ(encode_region(img, {0, 0, 0, 2}, 90).error(), "foto vazia");
}

TEST_F(LoupeTest, PhotoInputPrefersALargePreviewAndTurnsUpright) {
  // A 200 x 100 photo carrying a 1,000 x 500 preview after its end.
  const Bytes8 main = jpeg_of(200, 100);
  const Bytes8 preview = jpeg_of(1000, 500);
  Bytes8 file = main;
  file.insert(file.end(), preview.begin(), preview.end());
  const auto path = write("mpf.jpg", file);
  exif::PhotoHead head;
  head.preview = exif::FilePart{main.size(), static_cast<std::uint32_t>(preview.size())};
  head.orientation = 1;

  auto img = analyze::load_photo(path, &head, 1280);  // 0.6 x 1280 = 768 <= 1,000
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 1000u);
  img = analyze::load_photo(path, &head, 2048);  // 1,228.8 > 1,000: the file itself
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 200u);
  // The head's orientation turns the preview.
  head.orientation = 6;
  img = analyze::load_photo(path, &head, 800);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 400u);
  EXPECT_EQ(img->height, 800u);
  // A range past the end, or one that is not a JPEG, falls back to the file.
  head.orientation = 1;
  head.preview = exif::FilePart{main.size() + 10, static_cast<std::uint32_t>(preview.size())};
  EXPECT_EQ(analyze::load_photo(path, &head, 1280)->width, 200u);
  head.preview = exif::FilePart{1, static_cast<std::uint32_t>(preview.size())};
  EXPECT_EQ(analyze::load_photo(path, &head, 1280)->width, 200u);
  EXPECT_FALSE(analyze::read_preview(path, UINT64_MAX, 10));

  // The file route reads the orientation from the file: 400 x 300 at orientation 6 -> 96 x 128.
  const auto turned = write("six.jpg", jpeg_of(400, 300, 6));
  img = analyze::load_photo(turned, nullptr, 128);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 96u);
  EXPECT_EQ(img->height, 128u);

  // A file that is neither a JPEG nor a raw says so; an empty one says it is empty.
  const auto raw = write("x.dng", Bytes8(64, 7));
  EXPECT_EQ(analyze::load_photo(raw, nullptr, 640).error(), pipeline::kNotAPhoto);
  EXPECT_EQ(analyze::load_photo(write("vazio.jpg", Bytes8{}), nullptr, 640).error(), pipeline::kEmptyFile);

  // A DNG is measured on its embedded preview, upright, fitted to the edge: 1200 x 800 stored,
  // orientation 8 -> 426 x 640.
  const auto dng = write("y.dng", testing::DngWithPreview{
                                      .preview_jpeg = testing::make_jpeg(
                                          testing::JpegFixture{}.size(1200, 800)),
                                      .preview_width = 1200,
                                      .preview_height = 800,
                                      .orientation = 8}
                                      .write());
  img = analyze::load_photo(dng, nullptr, 640);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 426u);
  EXPECT_EQ(img->height, 640u);
}

}  // namespace
}  // namespace engine::cull::lupa
