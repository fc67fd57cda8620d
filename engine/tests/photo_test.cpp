#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/diag.h"
#include "engine/exif.h"
#include "engine/jpeg.h"
#include "engine/pipeline.h"
#include "engine/raw_loader.h"
#include "engine/resize.h"
#include "jpeg_maker.h"

namespace engine {
namespace {

using testing::JpegFixture;
using testing::make_jpeg;

constexpr int kApp1 = 0xE1;

std::vector<std::uint8_t> grey_noise(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> s(static_cast<std::size_t>(w) * h);
  std::uint32_t state = 12345;
  for (auto& v : s) {
    state = state * 1103515245 + 12345;
    v = static_cast<std::uint8_t>(state >> 24);
  }
  return s;
}

TEST(JpegDecode, RgbaAndLimits) {
  const auto small = make_jpeg(JpegFixture().size(5, 3));
  const auto img = pipeline::decode_jpeg(small);
  ASSERT_TRUE(img.has_value()) << img.error();
  EXPECT_EQ(img->width, 5u);
  EXPECT_EQ(img->height, 3u);
  ASSERT_EQ(img->pixels.size(), 5u * 3 * 4);
  EXPECT_EQ(img->pixels[3], 255);
  EXPECT_NEAR(img->pixels[0], 128, 2);

  EXPECT_TRUE(pipeline::decode_jpeg(make_jpeg(JpegFixture().size(16384, 1).grey())));
  const auto wide = pipeline::decode_jpeg(make_jpeg(JpegFixture().size(16385, 1).grey()));
  ASSERT_FALSE(wide.has_value());
  EXPECT_NE(wide.error().find("16384"), std::string::npos) << wide.error();

  const JpegFixture prog = JpegFixture().size(16, 16).grey().with(grey_noise(16, 16));
  JpegFixture simple = prog;
  simple.scans = 10;
  EXPECT_TRUE(pipeline::decode_jpeg(make_jpeg(simple)));
  JpegFixture at_limit = prog;
  at_limit.scans = 100;
  EXPECT_TRUE(pipeline::decode_jpeg(make_jpeg(at_limit)));
  JpegFixture many = prog;
  many.scans = 101;
  const auto refused = pipeline::decode_jpeg(make_jpeg(many));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Progressive JPEG image has more than 100 scans");

  auto broken = small;
  broken.resize(broken.size() / 2);
  broken[broken.size() - 1] = 0xFF;
  const std::uint8_t junk[] = {0xFF, 0xD8, 0xFF, 0x00, 0x01};
  EXPECT_FALSE(pipeline::decode_jpeg(junk).has_value());
  EXPECT_FALSE(pipeline::decode_jpeg(std::span<const std::uint8_t>()).has_value());
}

TEST(JpegSegments, ExifBlocks) {
  const std::vector<std::uint8_t> tiff_a = jpeg::build_exif(testing::fields([](auto& f) { f.orientation = 6; }));
  const std::vector<std::uint8_t> tiff_b = jpeg::build_exif(testing::fields([](auto& f) { f.orientation = 3; }));
  const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>";
  const auto file = make_jpeg(JpegFixture()
                                  .marker(kApp1, testing::exif_payload(tiff_a))
                                  .marker(kApp1, xmp)
                                  .marker(0xE2, std::string("ICC_PROFILE\0\1\1abc", 17))
                                  .marker(kApp1, testing::exif_payload(tiff_b)));
  const auto segs = jpeg::segments(file);
  ASSERT_EQ(segs.size(), 3u);  // the XMP segment is not one of the kinds listed
  EXPECT_EQ(segs[0][0], 0xFF);
  EXPECT_EQ(segs[0][1], 0xE1);
  EXPECT_EQ(segs[1][1], 0xE2);
  const auto blocks = jpeg::exif_blocks(file);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(std::equal(blocks[0].begin(), blocks[0].end(), tiff_a.begin(), tiff_a.end()));
  EXPECT_TRUE(std::equal(blocks[1].begin(), blocks[1].end(), tiff_b.begin(), tiff_b.end()));
  EXPECT_EQ(exif::orientation(file), 6);  // the first block that has the tag decides

  std::vector<std::uint8_t> tiff_file = tiff_a;
  EXPECT_EQ(jpeg::exif_blocks(tiff_file).size(), 1u);
  const std::uint8_t eight[] = {0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0};
  EXPECT_TRUE(jpeg::exif_blocks(eight).empty());
  // A segment that runs past the end stops the walk.
  auto cut = make_jpeg(JpegFixture().marker(kApp1, testing::exif_payload(tiff_a)));
  cut.resize(30);
  EXPECT_TRUE(jpeg::exif_blocks(cut).empty());
}

TEST(ExifReaders, DateParsing) {
  using exif::parse_datetime;
  EXPECT_EQ(parse_datetime("2024:05:10 14:03:07", "5"), 1715349787500);
  EXPECT_EQ(parse_datetime("2024:05:10 14:03:07", "05"), 1715349787050);
  EXPECT_EQ(parse_datetime("2024:05:10 14:03:07", "123456"), 1715349787123);
  EXPECT_EQ(parse_datetime("2024:05:10 14:03:07", "abc"), 1715349787000);
  EXPECT_EQ(parse_datetime("2024:05:10T14:03:07", std::nullopt), 1715349787000);
  EXPECT_EQ(parse_datetime(std::string("2024:05:10 14:03:07\0", 20) + "  ", std::nullopt),
            1715349787000);
  EXPECT_FALSE(parse_datetime("2024-05-10 14:03:07", std::nullopt));
  EXPECT_FALSE(parse_datetime("1989:12:31 23:59:59", std::nullopt));
  EXPECT_FALSE(parse_datetime("2024:13:10 14:03:07", std::nullopt));
  EXPECT_TRUE(parse_datetime("2024:05:10 14:03:60", std::nullopt));
  EXPECT_EQ(parse_datetime("2024:02:31 00:00:00", std::nullopt),
            parse_datetime("2024:03:02 00:00:00", std::nullopt));
  EXPECT_EQ(exif::ascii_field("+12", 0, 3), 12);
  EXPECT_FALSE(exif::ascii_field("1a", 0, 2));
  EXPECT_FALSE(exif::ascii_field("-", 0, 1));
}

TEST(ExifReaders, CaptureTimeIsoAndOrientation) {
  const auto tiff = jpeg::build_exif(testing::fields([](auto& f) {
    f.make = "Canon";
    f.model = "EOS R6";
    f.orientation = 8;
    f.date = "2024:05:10 14:03:07";
    f.sub_second = "25";
    f.serial = "0123";
    f.iso = 100000;
  }));
  const auto file = make_jpeg(JpegFixture().marker(kApp1, testing::exif_payload(tiff)));
  const exif::CaptureStamp stamp = exif::capture_time(file);
  EXPECT_EQ(stamp.time, 1715349787250);
  EXPECT_EQ(stamp.serial, "0123");
  EXPECT_EQ(exif::orientation(file), 8);
  EXPECT_EQ(exif::iso(file), 100000u);
  const auto iso400 = jpeg::build_exif(testing::fields([](auto& f) { f.iso = 400; }));
  EXPECT_EQ(exif::iso(make_jpeg(JpegFixture().marker(kApp1, testing::exif_payload(iso400)))), 400u);

  const auto plain = make_jpeg(JpegFixture());
  EXPECT_FALSE(exif::capture_time(plain).time);
  EXPECT_EQ(exif::orientation(plain), 1);
  EXPECT_FALSE(exif::iso(plain));
  EXPECT_EQ(exif::orientation(jpeg::build_exif(testing::fields([](auto& f) { f.orientation = 9; }))), 1);
  EXPECT_EQ(exif::orientation(jpeg::build_exif(testing::fields([](auto& f) { f.orientation = 0; }))), 1);

  // A TIFF-based source keeps its tags in the exported EXIF; a JPEG source gives none.
  EXPECT_FALSE(jpeg::exif_from_source(file));
  const auto rebuilt = jpeg::exif_from_source(tiff);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(exif::capture_time(*rebuilt).time, 1715349787250);
  EXPECT_EQ(exif::orientation(*rebuilt), 8);
  EXPECT_EQ(exif::iso(*rebuilt), 100000u);
  // Every truncation of the block is read without going out of bounds.
  for (std::size_t n = 0; n < tiff.size(); ++n) {
    const std::span<const std::uint8_t> part(tiff.data(), n);
    (void)exif::capture_time(part);
    (void)exif::orientation(part);
    (void)exif::iso(part);
    (void)jpeg::exif_from_source(part);
  }
}

TEST(PhotoDecoding, PathsAndRoads) {
  for (const char* p : {"IMG_1.ARW", "a.Cr3", "x.NEF", "dir/y.raf", "z.dng"}) {
    EXPECT_TRUE(pipeline::is_raw_path(p)) << p;
  }
  for (const char* p : {"z.cr2", "z.orf", "z.tif", ".arw", "arw", "dir/..", ""}) {
    EXPECT_FALSE(pipeline::is_raw_path(p)) << p;
  }
  EXPECT_TRUE(pipeline::is_jpeg_path("a.JPG"));
  EXPECT_TRUE(pipeline::is_jpeg_path("b.jpeg"));
  EXPECT_FALSE(pipeline::is_jpeg_path("c.jpe"));
  EXPECT_FALSE(pipeline::is_jpeg_path("d.jfif"));

  // Content decides: JPEG bytes decode as JPEG whatever the name.
  const auto jpeg = make_jpeg(JpegFixture().size(4, 2));
  const auto photo = pipeline::decode_photo(jpeg, 2560);
  ASSERT_TRUE(photo.has_value());
  EXPECT_FALSE(photo->raw);
  EXPECT_EQ(photo->image.width, 4u);
  EXPECT_TRUE(pipeline::decode_preview(jpeg, 10).has_value());
  EXPECT_FALSE(pipeline::decode_raw_rgba(jpeg, 1500));

  const std::uint8_t one[] = {0xFF};
  EXPECT_EQ(pipeline::decode_photo(one, 0).error(), raw_loader::kNoRawLoader);
  EXPECT_EQ(pipeline::decode_preview(one, 0).error(), raw_loader::kNoRawLoader);
  EXPECT_FALSE(pipeline::decode_raw_rgba(one, 1500));
}

TEST(Services, ResizeAnonNameMemory) {
  std::vector<std::uint8_t> flat(6 * 4 * 4, 200);
  const auto r = resize::resize_cropped(flat, 6, 4, 3, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->width, 3u);
  EXPECT_EQ(r->pixels, std::vector<std::uint8_t>(3 * 2 * 4, 200));
  EXPECT_EQ(resize::resize_cropped(flat, 6, 5, 3, 2).error(), "Size of buffer is smaller than required");
  EXPECT_FALSE(resize::resize_cropped(flat, 6, 4, 0, 2).has_value());

  const auto a = diag::anon_name("IMG_0001.JPG");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), std::string("foto-0123456789ab.jpg").size());
  EXPECT_TRUE(a->starts_with("foto-"));
  EXPECT_TRUE(a->ends_with(".jpg"));
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 5), 17u);
  EXPECT_EQ(diag::anon_name("IMG_0001.JPG"), a);
  EXPECT_NE(diag::anon_name("IMG_0002.JPG"), a);
  EXPECT_TRUE(diag::anon_name("x.CR3")->ends_with(".cr3"));
  EXPECT_FALSE(diag::anon_name("notes.txt"));
  EXPECT_FALSE(diag::anon_name("README"));

  const auto mem = pipeline::memory_info();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
}

}  // namespace
}  // namespace engine
