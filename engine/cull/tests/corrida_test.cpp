/*
 * Checks the burst pipeline from encoded bytes to the frames that are kept. Photos are read into
 * records with a signature and a sharpness, records are grouped into bursts, and picks, overrides
 * and layouts are then worked out from those bursts. Most cases build their records or bursts by
 * hand, so a single rule can be tested without decoding; the reading cases make real JPEG or DNG
 * bytes in memory or in a temporary folder. Grouping refers to photos by their index and picking
 * works with frame numbers, so the helpers keep those apart from positions within a burst.
 */
#include "engine/cull/corrida.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "engine/diag.h"
#include "engine/exif.h"
#include "engine/jpeg/jpeg.h"
#include "engine/tests/jpeg_maker.h"
#include "engine/tests/raw_fixture.h"

namespace engine::cull::corrida {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// The same seed gives the same pixels on every run, since the output of mt19937 is fixed by the
// standard. Different seeds stand for different pictures, equal seeds for the same one.
Bytes8 noise_rgb(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes8 px(std::size_t{w} * h * 3);
  for (auto& p : px) p = static_cast<std::uint8_t>(rng() % 256);
  return px;
}

TEST(PickBest, NearestTheMiddleAmongTheSharpest) {
  // 0.99 is close enough to 1.0 to count as sharpest, so positions 0, 1 and 3 compete. The middle
  // of four is 1.5, and position 1 is nearest to it.
  EXPECT_EQ(pick_best(std::vector<float>{1.0f, 0.99f, 0.5f, 1.0f}), 1u);
  // Positions 1 and 2 are equally near the middle, and the lower one wins.
  EXPECT_EQ(pick_best(std::vector<float>{2, 2, 2, 2}), 1u);
  EXPECT_EQ(pick_best(std::vector<float>{0.1f, 3, 0.2f}), 1u);
  // A NaN must not win or spoil the comparison, so the 5 at position 0 is chosen.
  EXPECT_EQ(pick_best(std::vector<float>{5, NAN, 0.2f}), 0u);
  // With no sharpness to go by, the middle frame is taken.
  EXPECT_EQ(pick_best(std::vector<float>{0, 0, 0}), 1u);
  // An empty list also answers 0, so a caller has to check for emptiness before using the result
  // as a position.
  EXPECT_EQ(pick_best(std::vector<float>{}), 0u);
}

TEST(Measures, SignatureLikenessAndSharpness) {
  const Bytes8 grey(64 * 48 * 3, 128), grey2(64 * 48 * 3, 30);
  BurstPhoto a, b, c;
  a.signature = signature(grey, 64, 48);
  b.signature = signature(grey2, 64, 48);
  c.signature = signature(noise_rgb(64, 48, 1), 64, 48);
  ASSERT_EQ(a.signature.size(), kSignatureBytes);
  EXPECT_EQ(a.signature[0], 128);
  // Two flat greys of different brightness are fully alike: a uniform change in exposure does not
  // separate photos.
  EXPECT_EQ(likeness(a, b), 1.0f);
  // Flat against noise gives exactly zero, so the result has no negative part here.
  EXPECT_EQ(likeness(a, c), 0.0f);
  EXPECT_NEAR(likeness(c, c), 1.0f, 1e-6f);
  // A photo without a signature resembles nothing, which keeps an unread photo from matching a
  // real one.
  EXPECT_EQ(likeness(BurstPhoto{}, c), 0.0f);

  // Sharpness: a 63-pixel-high image has none; texture beats its blurred copy.
  const Bytes8 tall(200 * 63, 10);
  EXPECT_EQ(sharpness(tall, 200, 63), 0.0f);
  Bytes8 luma(128 * 128), soft(128 * 128);
  std::mt19937 rng(3);
  for (auto& v : luma) v = static_cast<std::uint8_t>(rng() % 256);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x) {
      int s = 0;
      // A horizontal five-pixel mean, with the edge pixels repeated by the clamp. The sum is at
      // most 5 * 255 = 1275, so dividing by 5 fits a byte again.
      for (int d = -2; d <= 2; ++d) s += luma[y * 128 + std::clamp(x + d, 0, 127)];
      soft[y * 128 + x] = static_cast<std::uint8_t>(s / 5);
    }
  EXPECT_GT(sharpness(luma, 128, 128), sharpness(soft, 128, 128));
  EXPECT_GT(sharpness(soft, 128, 128), 0.0f);
}

// Every shot carries the signature of the same texture, so two shots are always alike unless a
// case replaces the signature. Splits then come from time, serial or size alone.
BurstPhoto shot(std::uint64_t index, std::int64_t t, const std::string& serial = "S1",
                std::uint32_t w = 64, float sharp = 1) {
  static const Bytes8 tex = noise_rgb(64, 64, 11);
  BurstPhoto p;
  p.state = PhotoState::with_time;
  p.index = index;
  p.time_ms = t;
  p.serial = serial;
  p.width = w;
  p.height = 64;
  p.sharpness = sharp;
  p.signature = signature(tex, 64, 64);
  return p;
}

std::vector<std::size_t> sizes(const std::vector<Burst>& b) {
  std::vector<std::size_t> s;
  for (const auto& x : b) s.push_back(x.frames.size());
  return s;
}

TEST(Analyze, GroupingRules) {
  EXPECT_TRUE(analyze({}).empty());
  // A gap of exactly 400 ms still joins; the next line shows that 401 ms does not.
  EXPECT_EQ(sizes(analyze(std::vector{shot(0, 0), shot(1, 400)})), (std::vector<std::size_t>{2}));
  EXPECT_EQ(sizes(analyze(std::vector{shot(0, 0), shot(1, 401)})), (std::vector<std::size_t>{1, 1}));
  std::vector<BurstPhoto> run;
  for (int i = 0; i < 15; ++i) run.push_back(shot(i, i * 100));
  // The gaps of 100 ms would let all fifteen join, yet the thirteenth photo starts a new burst: 12
  // + 3.
  EXPECT_EQ(sizes(analyze(run)), (std::vector<std::size_t>{12, 3}));
  // Two bodies at the same instants never share; bodies without serials can.
  std::vector<BurstPhoto> bodies = {shot(0, 0, "A"), shot(1, 0, "B"), shot(2, 100, "A"),
                                    shot(3, 100, "B")};
  // The photos alternate between bodies in time, so grouping has to follow each body separately: A
  // gets photos 0 and 2, B gets 1 and 3.
  EXPECT_EQ(sizes(analyze(bodies)), (std::vector<std::size_t>{2, 2}));
  std::vector<BurstPhoto> anonymous = {shot(0, 0, ""), shot(1, 50, ""), shot(2, 100, "")};
  EXPECT_EQ(sizes(analyze(anonymous)), (std::vector<std::size_t>{3}));
  // A different decoded size starts a new burst however close and alike.
  EXPECT_EQ(sizes(analyze(std::vector{shot(0, 0), shot(1, 10, "S1", 48)})),
            (std::vector<std::size_t>{1, 1}));
  // A different picture too.
  auto other = shot(1, 10);
  // Time, serial and size would all let this photo join; only the picture differs.
  other.signature = signature(noise_rgb(64, 64, 99), 64, 64);
  EXPECT_EQ(sizes(analyze(std::vector{shot(0, 0), other})), (std::vector<std::size_t>{1, 1}));

  // Failed and untimed photos are bursts of their own, after the timed ones.
  BurstPhoto failed;
  failed.index = 0;
  // A leftover sharpness on a failed photo must not reach the burst, where it is reported as 0.
  failed.sharpness = 7;
  auto untimed = shot(1, 0);
  // The state decides, not time_ms: the time of 0 would otherwise place this photo ahead of the
  // one at 5000.
  untimed.state = PhotoState::without_time;
  const auto b = analyze(std::vector{failed, untimed, shot(2, 5000, "S1", 64, 1.0f),
                                     shot(3, 5100, "S1", 64, 0.99f), shot(4, 5200, "S1", 64, 0.5f),
                                     shot(5, 5300, "S1", 64, 1.0f)});
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].frames, (std::vector<std::uint32_t>{2, 3, 4, 5}));
  // best is a photo index, not a position. Sharpness 1.0, 0.99, 0.5, 1.0 selects position 1, which
  // is photo 3.
  EXPECT_EQ(b[0].best, 3u);
  EXPECT_EQ(b[1].frames, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(b[1].sharp, (std::vector<float>{0.0f}));
  EXPECT_EQ(b[2].frames, (std::vector<std::uint32_t>{1}));
}

// Frames are numbered from first, 100 by default, so code that mixes up frame numbers and
// positions fails visibly. best is stored as a frame number too.
Burst burst_of(std::vector<float> sharp, std::uint32_t best_position, std::uint32_t first = 100) {
  Burst b;
  for (std::uint32_t i = 0; i < sharp.size(); ++i) b.frames.push_back(first + i);
  // Moved only after the loop, which still needs the size of sharp.
  b.sharp = std::move(sharp);
  b.best = first + best_position;
  return b;
}

// Turns frame numbers back into positions. The subtraction is unsigned, so first must match the
// value given to burst_of.
std::vector<std::uint32_t> positions(const std::vector<std::uint32_t>& picks, std::uint32_t first = 100) {
  std::vector<std::uint32_t> p;
  for (auto v : picks) p.push_back(v - first);
  return p;
}

TEST(Picks, SpreadAcrossTheBurst) {
  const Burst one = burst_of({1}, 0);
  for (std::uint32_t k : {0u, 1u, 3u, 5u}) EXPECT_EQ(positions(burst_picks(one, k, {})), (std::vector<std::uint32_t>{0}));
  // Two frames yield a single pick even when three are asked for.
  EXPECT_EQ(burst_picks(burst_of({1, 2}, 1), 3, {}).size(), 1u);
  // Nine frames, k = 3 (sep 3), best at 4, then by sharpness 5, 3, 7, 0, ...
  const Burst nine = burst_of({0.6f, 0.1f, 0.2f, 0.8f, 1.0f, 0.9f, 0.3f, 0.7f, 0.4f}, 4);
  // From position 4, a distance of 3 leaves 0, 1, 7 and 8. The sharpest of these is 7 (0.7), then
  // 0 (0.6) is still far enough from both. Positions 5 and 3 are sharper but too close. The picks
  // come back in position order, not in order of choice.
  EXPECT_EQ(positions(burst_picks(nine, 3, {})), (std::vector<std::uint32_t>{0, 4, 7}));
  // Asking for five gives the same result as three.
  EXPECT_EQ(positions(burst_picks(nine, 5, {})), (std::vector<std::uint32_t>{0, 4, 7}));
  // First picks at 2 and 6: no remaining position is 3 away from both, so the sharpest is taken.
  const Burst crowded = burst_of({0.1f, 0.2f, 1.0f, 0.3f, 0.5f, 0.4f, 0.9f, 0.35f, 0.15f}, 2);
  EXPECT_EQ(positions(burst_picks(crowded, 3, {})), (std::vector<std::uint32_t>{2, 4, 6}));
  // Four frames, k = 2, best at 1: sep 2 gives position 3 whatever the sharpness.
  const Burst four = burst_of({0.9f, 1.0f, 0.95f, 0.1f}, 1);
  EXPECT_EQ(positions(burst_picks(four, 2, {})), (std::vector<std::uint32_t>{1, 3}));
  // A k of 0 still keeps one frame.
  EXPECT_EQ(positions(burst_picks(four, 0, {})), (std::vector<std::uint32_t>{1}));
  // Equal sharpness: nearer the middle first, then the lower position.
  const Burst flat = burst_of({1, 1, 1, 1, 1, 1}, 0);
  // From position 0 with a distance of 3, positions 3, 4 and 5 remain. The middle is 2.5, so 3 is
  // taken.
  EXPECT_EQ(positions(burst_picks(flat, 2, {})), (std::vector<std::uint32_t>{0, 3}));
  // An override becomes the first pick even when least sharp; outside the burst it is ignored.
  EXPECT_EQ(positions(burst_picks(four, 1, 103u)), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(positions(burst_picks(four, 1, 7u)), (std::vector<std::uint32_t>{1}));
  // A best that is not a frame starts at position 0.
  Burst lost = four;
  // Frames here are 100 to 103, so 5 matches none of them.
  lost.best = 5;
  EXPECT_EQ(positions(burst_picks(lost, 1, {})), (std::vector<std::uint32_t>{0}));
}

TEST(Picks, KeptSetAndLayout) {
  std::vector<Burst> bursts;
  for (std::uint32_t i = 0; i < 10; ++i) bursts.push_back(burst_of({1}, 0, i));
  // A burst of one frame keeps that frame for each k, so no single photo is lost.
  for (std::uint32_t k = 1; k <= 3; ++k) EXPECT_EQ(kept_set(bursts, k, {}).size(), 10u);

  std::vector<Burst> three = {burst_of({1}, 0, 0), burst_of({1}, 0, 1),
                              burst_of({0.5f, 1, 0.2f}, 1, 40)};
  // Each entry pairs a burst number with a frame. Burst 2 holds frames 40 to 42, so 99 is ignored
  // and the last valid entry, 41, wins over 40.
  const std::vector<Override> ov = {{2, 40}, {2, 41}, {2, 99}};
  EXPECT_EQ(override_for(ov, 2, three[2]), 41u);
  EXPECT_EQ(kept_set(three, 1, ov), (std::set<std::uint32_t>{0, 1, 41}));
  const std::vector<Override> to_first = {{2, 42}};
  // Frame 42 replaces the burst's own best, 41, although its sharpness is only 0.2.
  EXPECT_EQ(kept_set(three, 1, to_first), (std::set<std::uint32_t>{0, 1, 42}));

  // Layout: sharpness scaled to the burst's largest, times of day and span.
  Burst b = burst_of({2.0f, 1.0f, 0.0f}, 0, 0);
  // Indexed by frame number. 45,296,000 ms is 12 h 34 min 56 s after midnight, and the last time
  // lies 1,250 ms after the first.
  std::vector<std::optional<std::int64_t>> times = {45'296'000, 45'296'500, 45'297'250};
  // This is burst 3 while the override names burst 2, so nothing is forced.
  BurstLayout l = layout(b, 3, 1, to_first, times);
  EXPECT_EQ(l.n, 3u);
  EXPECT_EQ(l.sharp, (std::vector<float>{1.0f, 0.5f, 0.0f}));
  EXPECT_EQ(l.t0, "12:34:56");
  EXPECT_EQ(l.d0, "1970-01-01");
  EXPECT_DOUBLE_EQ(*l.span_s, 1.25);
  EXPECT_FALSE(l.forced);
  EXPECT_EQ(l.picks, (std::vector<std::uint32_t>{0}));
  const std::vector<Override> forced = {{3, 2}};
  l = layout(b, 3, 1, forced, times);
  EXPECT_EQ(l.forced, 2u);
  EXPECT_EQ(l.picks, (std::vector<std::uint32_t>{2}));
  // All zero sharpness stays zero; a single timed photo spans 0; an untimed one has nulls.
  EXPECT_EQ(layout(burst_of({0, 0}, 0, 0), 0, 1, {}, times).sharp, (std::vector<float>{0, 0}));
  EXPECT_EQ(layout(burst_of({1}, 0, 0), 0, 1, {}, times).span_s, 0.0);
  times[0] = std::nullopt;
  const BurstLayout none = layout(burst_of({1}, 0, 0), 0, 1, {}, times);
  EXPECT_FALSE(none.t0);
  EXPECT_FALSE(none.d0);
  EXPECT_FALSE(none.span_s);
  EXPECT_EQ(layout(Burst{{0}, {0.3333f}, 0}, 0, 1, {}, times).sharp, (std::vector<float>{1.0f}));
  // 1 / 3 is rounded to three decimals, hence the exact comparison with 0.333.
  EXPECT_EQ(layout(Burst{{0, 1}, {3, 1}, 0}, 0, 1, {}, times).sharp[1], 0.333f);
}

TEST(Thumbnails, SizesOrientationAndTimes) {
  // Source size, then the expected thumbnail size. The longer side is limited to 320, smaller
  // images are not enlarged, and a side never falls below one pixel: 2 * 320 / 3000 would round to
  // 0.
  struct Case {
    std::uint32_t w, h, tw, th;
  };
  for (const Case c : {Case{1000, 1000, 320, 320}, Case{3000, 2, 320, 1}, Case{300, 200, 300, 200},
                       Case{400, 250, 320, 200}}) {
    DecodedImage img{Bytes8(std::size_t{c.w} * c.h * 3, 90), c.w, c.h, 1, false};
    const auto t = make_thumbnail(img, {}, 1234);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(t->height, c.th) << c.w << "x" << c.h;
    EXPECT_EQ(t->time, 1234);
    EXPECT_EQ(t->full_width, 0u);
    // The size is read back from the encoded bytes, so the fields and the JPEG cannot disagree
    // unnoticed.
    const auto back = jpeg::frame_size(t->jpeg);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, c.tw);
  }
  EXPECT_EQ(make_thumbnail(DecodedImage{}, {}, std::nullopt).error(), "a foto veio sem tamanho");

  // A JPEG photo with orientation 6 and an ISO: the thumbnail is upright (sides exchanged).
  jpeg::ExifFields f;
  f.orientation = 6;
  f.iso = 800;
  f.date = "2024:05:10 14:03:07";
  const auto file = testing::make_jpeg(testing::JpegFixture{}.size(400, 200).marker(
      0xE1, testing::exif_payload(jpeg::build_exif(f))));
  const auto t = thumbnail(file);
  ASSERT_TRUE(t) << t.error();
  // 400 x 200 shrinks to 320 x 160 and is then turned a quarter.
  EXPECT_EQ(t->width, 160u);
  EXPECT_EQ(t->height, 320u);
  EXPECT_EQ(t->iso, 800u);
  // The camera's clock time is taken as if it were UTC; no time zone is applied.
  EXPECT_EQ(t->time, 1'715'349'787'000);
  EXPECT_FALSE(t->raw);

  // A broken JPEG fails with the JPEG decoder's text (no raw route is tried).
  Bytes8 broken = {0xFF, 0xD8, 0xFF, 0xE0, 0, 2, 1};
  const auto bad = decode(broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), jpeg::decode_limited(broken).error());
  EXPECT_FALSE(decode(Bytes8{0x12}));

  // A raw photo's thumbnail is its embedded preview, turned upright, with the sensor's
  // developed size beside it.
  Bytes8 colour(std::size_t{1200} * 800 * 3);
  // The three channels differ clearly, so exchanged channels would show up in the pixel checks
  // below.
  for (std::size_t i = 0; i < colour.size(); i += 3) colour[i] = 200, colour[i + 1] = 60, colour[i + 2] = 30;
  const auto dng = testing::DngWithPreview{
      .preview_jpeg = testing::make_jpeg(testing::JpegFixture{}.size(1200, 800).with(colour)),
      .preview_width = 1200,
      .preview_height = 800,
      .raw_width = 96,
      .raw_height = 64,
      .crop_width = 90,
      .crop_height = 60,
      .orientation = 6}.write();
  const auto raw = thumbnail(dng);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_TRUE(raw->raw);
  // 1200 x 800 scales to 320 x 213, and orientation 6 exchanges the sides.
  EXPECT_EQ(raw->width, 213u);
  EXPECT_EQ(raw->height, 320u);
  // The full size is the crop, 90 x 60, not the 96 x 64 raw area. Unlike the thumbnail's sides, it
  // is not exchanged for the orientation.
  EXPECT_EQ(raw->full_width, 90u);
  EXPECT_EQ(raw->full_height, 60u);
  const auto shown = jpeg::decode_limited(raw->jpeg);
  ASSERT_TRUE(shown);
  // The colour has been through lossy JPEG coding twice, in the preview and in the thumbnail, so
  // it is only compared within 6 levels.
  EXPECT_NEAR(shown->pixels[0], 200, 6);
  EXPECT_NEAR(shown->pixels[1], 60, 6);
  EXPECT_NEAR(shown->pixels[2], 30, 6);

  EXPECT_EQ(time_of_day(0), "00:00:00");
  // Times before 1970 round down, so -1 ms belongs to the last second of the previous day instead
  // of giving a negative time.
  EXPECT_EQ(time_of_day(-1), "23:59:59");
  EXPECT_EQ(time_of_day(86'400'000), "00:00:00");
  EXPECT_EQ(time_of_day(45'296'999), "12:34:56");
}

TEST(Thumbnails, CaptureDaysOnTheClockOfTheTimeOfDay) {
  struct Case {
    std::int64_t ms;
    const char* day;
  };
  // The day turns where the time of day passes 23:59:59; leap days of 2000 and 2024, none in 1900.
  for (const Case& c : {Case{0, "1970-01-01"}, Case{-1, "1969-12-31"},
                        Case{86'399'999, "1970-01-01"}, Case{86'400'000, "1970-01-02"},
                        Case{-2'208'988'800'000, "1900-01-01"},
                        Case{-2'203'891'200'001, "1900-02-28"}, Case{-2'203'891'200'000, "1900-03-01"},
                        Case{951'782'400'000, "2000-02-29"}, Case{951'868'799'999, "2000-02-29"},
                        Case{951'868'800'000, "2000-03-01"}, Case{1'167'609'599'000, "2006-12-31"},
                        Case{1'709'164'800'000, "2024-02-29"}, Case{1'735'689'599'999, "2024-12-31"}}) {
    EXPECT_EQ(capture_day(c.ms), c.day) << c.ms;
  }
  // A photo's capture stamp and its day, as a thumbnail and a burst carry them.
  const auto t = engine::exif::parse_datetime("2007:03:14 23:59:59", "999");
  ASSERT_TRUE(t);
  EXPECT_EQ(capture_day(*t), "2007-03-14");
  EXPECT_EQ(time_of_day(*t), "23:59:59");
  // The stamp ends in .999, so one more millisecond crosses midnight.
  EXPECT_EQ(capture_day(*t + 1), "2007-03-15");
}

TEST(ReadPhoto, ReducesLargePhotosBeforeMeasuring) {
  // 2100 x 64 is reduced by 3 to 700 x 21: too low for a sharpness.
  const auto file = testing::make_jpeg(
      testing::JpegFixture{}.size(2100, 64).with(noise_rgb(2100, 64, 5)));
  const auto r = read_photo(file, 3, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->photo.sharpness, 0.0f);
  // The record keeps the size from before the reduction.
  EXPECT_EQ(r->photo.width, 2100u);
  EXPECT_EQ(r->photo.state, PhotoState::without_time);
  EXPECT_FALSE(r->thumb);
  const auto small = testing::make_jpeg(testing::JpegFixture{}.size(700, 64).with(noise_rgb(700, 64, 5)));
  // At 700 pixels wide the 64 rows survive, which is just enough height for a sharpness.
  EXPECT_GT(read_photo(small, 0, true)->photo.sharpness, 0.0f);

  // A cut photo keeps its thumbnail but is not read: it stands alone, with why.
  auto cut = testing::make_jpeg(testing::JpegFixture{}.size(256, 256).with(noise_rgb(256, 256, 9)));
  // The headers stay intact and the image data ends early.
  cut.resize(cut.size() / 2);
  const auto r_cut = read_photo(cut, 4, true);
  // The call itself succeeds for a cut photo; the failure is carried in the record's state, which
  // callers must check.
  ASSERT_TRUE(r_cut);
  EXPECT_EQ(r_cut->photo.state, PhotoState::failed);
  EXPECT_EQ(r_cut->photo.index, 4u);
  EXPECT_TRUE(r_cut->photo.failure.starts_with(jpeg::kIncompleteJpeg)) << r_cut->photo.failure;
  EXPECT_TRUE(r_cut->thumb);
}

TEST(ReadAll, AFolderWithThumbnailsAndAFailure) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("dravik-corrida-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::filesystem::path> list;
  const auto tex = noise_rgb(96, 64, 21);
  for (int i = 0; i < 6; ++i) {
    jpeg::ExifFields f;
    f.date = "2024:05:10 14:03:07";
    // Capture times run from .100 to .600 of the same second, so each gap is 100 ms and all six
    // can form one burst.
    f.sub_second = std::to_string(100 + i * 100);
    f.serial = "CAM";
    const auto bytes = testing::make_jpeg(testing::JpegFixture{}.size(96, 64).with(tex).marker(
        0xE1, testing::exif_payload(jpeg::build_exif(f))));
    list.push_back(dir / ("p" + std::to_string(i) + ".jpg"));
    std::ofstream(list.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  list.push_back(dir / "broken.jpg");
  std::ofstream(list.back(), std::ios::binary) << "\xFF\xD8 not a jpeg";
  list.push_back(dir / "gone.jpg");

  std::mutex m;
  std::vector<std::uint64_t> got;
  // The mutex lets the sink be called from several threads at once. Arrival order is not relied
  // on, so the indices are sorted before they are compared.
  const ThumbnailSink sink = [&](std::uint64_t i, BurstThumb t) {
    std::lock_guard lock(m);
    EXPECT_FALSE(t.jpeg.empty());
    got.push_back(i);
  };
  DecodeGate gate;
  gate.set_limit(2);
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> progress{0};
  const auto records = read_all(list, 3, cancel, progress, &sink, &gate);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 8u);
  // The broken and the absent photo count towards progress too, so it reaches the full list
  // length.
  EXPECT_EQ(progress.load(), 8u);
  // Every place taken in the gate has been given back, including those used for photos that
  // failed.
  EXPECT_EQ(gate.in_use(), 0u);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ((*records)[6].state, PhotoState::failed);
  EXPECT_FALSE((*records)[6].failure.empty());
  EXPECT_EQ((*records)[7].state, PhotoState::failed);
  for (int i = 0; i < 6; ++i) EXPECT_EQ((*records)[i].index, static_cast<std::uint64_t>(i));
  const auto bursts = analyze(*records);
  // The six good photos form one burst, and each of the two failures stands alone.
  ASSERT_EQ(bursts.size(), 3u);
  EXPECT_EQ(bursts[0].frames, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(bursts[1].frames, (std::vector<std::uint32_t>{6}));

  cancel = true;
  // Cancelling gives an error instead of partial records. The sink and the gate are optional and
  // may be null.
  const auto cancelled = read_all(list, 2, cancel, progress, nullptr, nullptr);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Análise cancelada.");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace engine::cull::corrida
