/*
 * Checks how a single photo becomes a preview and how typical photos are picked out of a list.
 * Photos are built as JPEG bytes in memory, written to a folder that lives as long as its test,
 * and handed over by path, so reading, decoding, turning and reducing are exercised together. Log
 * messages are caught by a sink and compared with the expected Portuguese text. The focus, detail
 * and candidate functions get plain RGBA arrays or bare counts, so their results can be worked out
 * by hand.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/log.h"
#include "base/os_error.h"
#include "engine/jpeg/jpeg.h"
#include "engine/looks/looks.h"
#include "engine/looks/preview.h"
#include "jpeg_maker.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::JpegFixture;
using testing::make_jpeg;

// The process id and the test's name form the path, so parallel processes and differently named
// tests do not share files. It must be created inside a running test, since current_test_info() is
// null elsewhere.
class Folder {
 public:
  Folder() {
    path_ = fs::temp_directory_path() / ("dravik-engine-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of a crashed run with the same process id would otherwise mix with this test's
    // files.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const fs::path p = path_ / name;
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // path is returned. An existing file of that name is replaced.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

 private:
  fs::path path_;
};

// Repeatable grey samples from lo to hi, both included; hi must not be below lo. The upper bits
// are used because the low bits of such a generator repeat quickly. With seed 1 and the range 100
// to 156, the first state is 1103527590, its upper half 16838, and 16838 % 57 = 23 gives 123.
std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h, int lo, int hi, std::uint32_t seed) {
  std::vector<std::uint8_t> s(static_cast<std::size_t>(w) * h);
  for (auto& v : s) {
    seed = seed * 1103515245 + 12345;
    v = static_cast<std::uint8_t>(lo + static_cast<int>((seed >> 16) % static_cast<std::uint32_t>(hi - lo + 1)));
  }
  return s;
}

// The sink holds this object's address, so the destructor takes it down before the lines and the
// mutex go. Tests read the lines without the lock, hence only after the logging call has returned.
struct LogCapture {
  LogCapture() {
    base::log::set_sink([this](const base::log::Record& r) {
      std::lock_guard lock(m);
      lines.emplace_back(r.message);
    });
  }
  ~LogCapture() { base::log::set_sink({}); }
  std::mutex m;
  std::vector<std::string> lines;
};

TEST(LookPreview, ReducesLogsAndFocuses) {
  Folder dir;
  LogCapture log;
  const fs::path big = dir.write("IMG_1.JPG", make_jpeg(JpegFixture().size(3000, 200).grey()));
  // Reduced to the long side, the other side rounded: 200 x 2560 / 3000 = 170.7.
  const auto p = looks::preview(big, 2560, "prévia");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->width, 2560u);
  EXPECT_EQ(p->height, 171u);
  EXPECT_EQ(p->pixels.size(), 2560u * 171 * 4);
  EXPECT_EQ(p->source_width, 3000u);
  EXPECT_EQ(p->source_long, 3000u);
  // The result keeps the file's own name, while the log line below shows a "foto-" label with a
  // lower-case extension instead.
  EXPECT_EQ(p->name, "IMG_1.JPG");
  EXPECT_FALSE(p->raw);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(log.lines[0].starts_with("prévia: foto foto-")) << log.lines[0];
  EXPECT_TRUE(log.lines[0].ends_with(".jpg (3000x200, 0.6 megapixels)")) << log.lines[0];
  EXPECT_EQ(log.lines[1], "prévia: prévia redimensionada para 2560x171");

  const fs::path mid = dir.write("b.jpg", make_jpeg(JpegFixture().size(2000, 1000).grey()));
  const auto q = looks::preview(mid, 2560, "prévia");
  ASSERT_TRUE(q.has_value());
  // Already within the 2560 limit, so the photo keeps its size: a preview is not enlarged.
  EXPECT_EQ(q->width, 2000u);
  // A uniform photo: the first cell wins and the window is clamped into the image.
  EXPECT_FLOAT_EQ(q->focus[0], 0.25f);
  EXPECT_FLOAT_EQ(q->focus[1], 0.375f);

  // Orientation 6 is a quarter turn: 400x300 stands upright as 300x400, and 300 x 256 / 400 = 192
  // becomes the width. The source width stays the stored 400.
  const auto tiff = jpeg::build_exif(testing::fields([](auto& f) {
    f.orientation = 6;
    f.iso = 3200;
  }));
  const fs::path turned =
      dir.write("c.jpg", make_jpeg(JpegFixture().size(400, 300).marker(0xE1, testing::exif_payload(tiff))));
  const auto t = looks::preview(turned, 256, "prévia");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->width, 192u);
  EXPECT_EQ(t->height, 256u);
  EXPECT_EQ(t->source_width, 400u);
  EXPECT_EQ(t->iso, 3200u);

  // The content decides the road: JPEG bytes under a raw name are previewed as a JPEG.
  const auto dng = looks::preview(dir.write("photo.dng", make_jpeg(JpegFixture().size(40, 30))), 2560,
                                  "prévia");
  ASSERT_TRUE(dng.has_value()) << dng.error();
  EXPECT_FALSE(dng->raw);
  EXPECT_EQ(dng->width, 40u);

  // The empty d.jpg is written only to learn the folder's path; nada.jpg beside it does not exist.
  const auto missing = looks::preview(dir.write("d.jpg", {}).parent_path() / "nada.jpg", 2560, "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Não consegui ler a foto: " + base::os_error::phrase(ENOENT));

  // A photo the decoder refuses in its own English: the page gets the photographer's words, the
  // log the decoder's.
  auto empty = make_jpeg(JpegFixture().size(40, 30));
  // Walks the segments after the two-byte start marker. A segment's big-endian length counts
  // itself but not its marker, hence the 2 added to each step. The walk ends at the scan (0xDA),
  // where entropy-coded data follows. In the 0xC0 frame header the height comes after marker,
  // length and precision, at offsets 5 and 6.
  for (std::size_t pos = 2; pos + 9 <= empty.size() && empty[pos] == 0xFF && empty[pos + 1] != 0xDA;
       pos += 2 + ((std::size_t{empty[pos + 2]} << 8) | empty[pos + 3])) {
    if (empty[pos + 1] == 0xC0) empty[pos + 5] = empty[pos + 6] = 0;  // height 0
  }
  // Drops the lines of the previews above, so the count below covers the refused photo alone.
  log.lines.clear();
  const auto refused = looks::preview(dir.write("e.jpg", empty), 2560, "prévia");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), jpeg::kDamagedJpeg);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("prévia: foto foto-")) << log.lines[0];
  EXPECT_TRUE(log.lines[0].ends_with(fmt::format(".jpg: erro ao decodificar o JPEG: {}: Empty JPEG image (DNL not supported)",
                                                 jpeg::kDamagedJpeg)))
      << log.lines[0];
}

TEST(LookPreview, TellsThePhotosOwnUprightShape) {
  // The preview's size is a rounding of the photo's, turned upright; the photo's own shape is its
  // stored size, turned with it.
  Folder dir;
  struct Case {
    std::uint32_t w, h;
    std::uint16_t orientation;  // 0: no EXIF
    std::uint32_t long_side;
    std::uint32_t preview_w, preview_h;
    std::optional<double> own;
  };
  // Second case: 401x300 turned is 300x401, and 300 x 256 / 401 = 191.5 rounds to 192. The
  // preview's own ratio would be 0.75, the photo's is 0.748. Last case: 200 x 100 / 201 = 99.5
  // rounds to 100, which makes the preview square.
  for (const Case& c : {Case{3000, 200, 0, 2560, 2560, 171, 15.0}, Case{401, 300, 6, 256, 192, 256, 300.0 / 401},
                        Case{301, 400, 8, 256, 256, 193, 400.0 / 301}, Case{40, 30, 0, 2560, 40, 30, 40.0 / 30},
                        // Square at the preview's size: which way the photo lies cannot be told.
                        Case{201, 200, 6, 100, 100, 100, std::nullopt}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " orientation " << c.orientation);
    JpegFixture fixture = JpegFixture().size(c.w, c.h);
    if (c.orientation != 0) {
      const auto tiff = jpeg::build_exif(testing::fields([&](auto& f) { f.orientation = c.orientation; }));
      fixture.marker(0xE1, testing::exif_payload(tiff));
    }
    const auto p = looks::preview(dir.write("p.jpg", make_jpeg(fixture)), c.long_side, "prévia");
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->width, c.preview_w);
    EXPECT_EQ(p->height, c.preview_h);
    // Compared exactly, so the ratio has to come from one division of the stored sides, not from
    // the rounded preview.
    EXPECT_EQ(looks::own_aspect(*p), c.own);
  }
}

TEST(LookPreview, FocusFollowsDetail) {
  auto grey = [](std::uint32_t w, std::uint32_t h) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 128);
  };
  // An image no larger than the window is centred. At 1500 rows the window's centre stops at 375,
  // and 375 / 1500 = 0.25.
  EXPECT_EQ(looks::focus_point(grey(8, 750), 8, 750), (std::array<float, 2>{0.5f, 0.5f}));
  EXPECT_EQ(looks::focus_point(grey(8, 1500), 8, 1500), (std::array<float, 2>{0.5f, 0.25f}));
  std::vector<std::uint8_t> img = grey(1800, 1200);
  std::uint32_t seed = 7;
  // Noise goes into the red channel of the bottom right 600x400 only. The window cannot centre on
  // it without leaving the image, so it stops at 1800 - 500 = 1300 and 1200 - 375 = 825.
  for (std::size_t y = 800; y < 1200; ++y) {
    for (std::size_t x = 1200; x < 1800; ++x) {
      seed = seed * 1103515245 + 12345;
      img[(y * 1800 + x) * 4] = static_cast<std::uint8_t>(seed >> 24);
    }
  }
  const auto f = looks::focus_point(img, 1800, 1200);
  EXPECT_FLOAT_EQ(f[0], 1300.0f / 1800.0f);
  EXPECT_FLOAT_EQ(f[1], 825.0f / 1200.0f);

  EXPECT_EQ(looks::detail_score(grey(20, 8), 20, 8), 0);
  std::vector<std::uint8_t> nine = grey(9, 9);
  nine[(4 * 9 + 5) * 4] = 228;  // right neighbour of the one centre (4, 4)
  // The step is 228 - 128 = 100 in red alone, so it counts with red's luma weight, 0.2126.
  EXPECT_NEAR(looks::detail_score(nine, 9, 9), 100 * 0.2126f, 1e-3);
}

TEST(TypicalPhoto, Candidates) {
  EXPECT_EQ(looks::typical_candidates(3), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(looks::typical_candidates(4), (std::vector<std::size_t>{0, 1, 2, 3}));
  // Eight places from a fifth of the list onwards, 7.5 apart for 100 photos and cut to whole
  // numbers: 27.5 gives 27, 42.5 gives 42. Short lists are taken whole.
  EXPECT_EQ(looks::typical_candidates(100),
            (std::vector<std::size_t>{20, 27, 35, 42, 50, 57, 65, 72}));
  EXPECT_EQ(looks::typical_candidates(1000),
            (std::vector<std::size_t>{200, 275, 350, 425, 500, 575, 650, 725}));
  const std::vector<fs::path> three = {"a.jpg", "b.jpg", "c.jpg"};
  // No files are written under these names: three photos come back in order without having to be
  // readable.
  EXPECT_EQ(looks::typical_photos(three), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(TypicalPhoto, MedianSpreadAndWeakDetailLast) {
  Folder dir;
  const std::uint32_t w = 96, h = 64;
  std::vector<fs::path> photos;
  // Photos 0 and 5 lie outside the candidates for a list of six, so they only make up the length.
  photos.push_back(dir.write("0.jpg", make_jpeg(JpegFixture().size(w, h).grey())));
  photos.push_back(dir.write("1.jpg", make_jpeg(JpegFixture().size(w, h).grey())));
  photos.push_back(dir.write("2.jpg", make_jpeg(JpegFixture().size(w, h).grey().with(noise(w, h, 100, 156, 1)).at_quality(95))));
  photos.push_back(dir.write("3.jpg", {0xFF, 0xD8, 0x00}));
  photos.push_back(dir.write("4.jpg", make_jpeg(JpegFixture().size(w, h).grey().with(noise(w, h, 0, 255, 2)).at_quality(95))));
  photos.push_back(dir.write("5.jpg", make_jpeg(JpegFixture().size(w, h).grey())));
  // Candidates 1, 2, 3, 4: the flat photo 1 has no detail and goes last, the broken 3 is left out.
  EXPECT_EQ(looks::typical_photos(photos), (std::vector<std::size_t>{2, 4, 1}));

  std::vector<fs::path> broken;
  for (int i = 0; i < 6; ++i) broken.push_back(dir.write(std::to_string(i) + "x.jpg", {0xFF, 0xD8}));
  // With no candidate readable, the candidates themselves come back in list order rather than an
  // empty result.
  EXPECT_EQ(looks::typical_photos(broken), (std::vector<std::size_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace engine
