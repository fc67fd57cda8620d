#include "engine/cull/bursts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/tests/jpeg_maker.h"

namespace engine::cull::bursts {
namespace {

std::vector<TimeEntry> timed(std::initializer_list<std::int64_t> times, bool subsec,
                             std::uint16_t camera = 0) {
  std::vector<TimeEntry> e;
  for (auto t : times)
    e.push_back({true, t, static_cast<std::uint32_t>(e.size()), camera, subsec});
  return e;
}

std::vector<std::size_t> sizes(const std::vector<Group>& g) {
  std::vector<std::size_t> s;
  for (const auto& x : g) s.push_back(x.size());
  return s;
}

TEST(Group, GapsBySubSecondsAndSpan) {
  const Limits lim;
  EXPECT_EQ(sizes(group(timed({0, 300, 600}, true), {}, lim)), (std::vector<std::size_t>{3}));
  EXPECT_EQ(sizes(group(timed({0, 900, 1800}, false), {}, lim)), (std::vector<std::size_t>{3}));
  EXPECT_EQ(sizes(group(timed({0, 450, 900}, true), {}, lim)), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(sizes(group(timed({0, 1000}, false), {}, lim)), (std::vector<std::size_t>{2}));
  EXPECT_EQ(sizes(group(timed({0, 1001}, false), {}, lim)), (std::vector<std::size_t>{1, 1}));
  // The fifth photo (3,600 ms after the first) joins, the sixth (4,500) starts anew.
  EXPECT_EQ(sizes(group(timed({0, 900, 1800, 2700, 3600, 4500}, false), {}, lim)),
            (std::vector<std::size_t>{5, 1}));
  // One side without sub-seconds: the 1,000 ms gap holds.
  auto mixed = timed({0, 700}, true);
  mixed[1].subsec = false;
  EXPECT_EQ(sizes(group(mixed, {}, lim)), (std::vector<std::size_t>{2}));
}

TEST(Group, CamerasUntimedPhotosAndOrder) {
  // Two cameras at the same instants: two interleaved groups.
  std::vector<TimeEntry> e;
  for (std::uint32_t i = 0; i < 6; ++i)
    e.push_back({true, 1000 + (i / 2) * 200, i, static_cast<std::uint16_t>(i % 2), false});
  // Plus a photo without a time in between and an unreadable one.
  e.insert(e.begin() + 2, TimeEntry{false, 0, 99, 0, false});
  e.push_back(TimeEntry{false, 0, 50, 0, false});
  const auto g = group(e, {}, Limits{});
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0], (Group{0, 2, 4}));
  EXPECT_EQ(g[1], (Group{1, 3, 5}));
  EXPECT_EQ(g[2], (Group{50}));  // untimed groups last, by index
  EXPECT_EQ(g[3], (Group{99}));
  // Groups sort by their first photo's time.
  const auto late_first = group(std::vector<TimeEntry>{{true, 9000, 0, 0, false}, {true, 10, 1, 1, false}},
                                {}, Limits{});
  EXPECT_EQ(late_first[0], (Group{1}));
}

TEST(Group, DescriptorsSplitOnlyWhereBothExist) {
  auto e = timed({0, 100, 200}, true);
  std::vector<std::uint8_t> table(32 * 3, 0);
  // Photo 0 and 1: byte minima summing to 115 (0.451): enough.
  table[0] = 200;
  table[32 + 0] = 115;
  table[32 + 1] = 140;
  // Photo 2: overlap with photo 1 of 114 only.
  table[64 + 0] = 114;
  table[64 + 5] = 141;
  EXPECT_EQ(sizes(group(e, table, Limits{})), (std::vector<std::size_t>{2, 1}));
  // Photo 2 without a descriptor joins on time alone.
  std::fill(table.begin() + 64, table.end(), 0);
  EXPECT_EQ(sizes(group(e, table, Limits{})), (std::vector<std::size_t>{3}));
  EXPECT_FALSE(descriptor_at(table, 2));
  EXPECT_FALSE(descriptor_at(table, 3));
  EXPECT_TRUE(descriptor_at(table, 1));
  // Alike to the previous photo but not to the first: split.
  std::vector<std::uint8_t> drift(32 * 3, 0);
  drift[0] = 255;
  drift[32 + 0] = 130;
  drift[32 + 1] = 125;
  drift[64 + 0] = 60;
  drift[64 + 1] = 125;
  drift[64 + 2] = 70;
  EXPECT_EQ(sizes(group(e, drift, Limits{})), (std::vector<std::size_t>{2, 1}));
}

TEST(Calibration, SegmentsPreferEightPhotos) {
  auto of = [](std::initializer_list<std::size_t> s) {
    std::vector<Group> g;
    for (std::size_t n : s) g.push_back(Group(n, 0));
    return g;
  };
  EXPECT_EQ(calibration_bursts(of({3, 5, 8, 9, 2, 1, 4, 7, 10, 3, 6, 8}), 5),
            (std::vector<std::size_t>{1, 2, 7, 8, 11}));
  EXPECT_EQ(calibration_bursts(of({1, 30, 2}), 5), (std::vector<std::size_t>{0, 1, 2}));
  // Seven groups, none of 3..24 and two of 2: all seven, one per segment (1, 1, 2, 1, 2).
  EXPECT_EQ(calibration_bursts(of({1, 2, 1, 30, 1, 2, 1}), 5),
            (std::vector<std::size_t>{0, 1, 2, 4, 5}));
  EXPECT_TRUE(calibration_bursts({}, 5).empty());
}

TEST(Peak, PhotosWithin999Ms) {
  const auto e = timed({0, 500, 999, 1000}, false);
  EXPECT_EQ(peak_per_second(e, Group{0, 1, 2, 3}), 3u);
  EXPECT_EQ(peak_per_second(e, Group{}), 0u);
}

class PreparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("dravik-cull-bursts-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path photo(const std::string& name, std::optional<std::string> date,
                              std::optional<std::string> subsec, std::optional<std::string> serial) {
    jpeg::ExifFields f;
    f.date = std::move(date);
    f.sub_second = std::move(subsec);
    f.serial = std::move(serial);
    f.model = "EOS R6";
    const auto bytes = testing::make_jpeg(
        testing::JpegFixture{}.size(16, 16).marker(0xE1, testing::exif_payload(jpeg::build_exif(f))));
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(PreparationTest, BurstsFromCaptureTimesWithSubSeconds) {
  std::vector<std::filesystem::path> list = {
      photo("a.jpg", "2024:05:10 14:03:07", "10", "111"),
      photo("b.jpg", "2024:05:10 14:03:07", "35", "111"),
      photo("c.jpg", "2024:05:10 14:03:07", "65", "111"),
      photo("d.jpg", "2024:05:10 14:03:08", "15", "111"),   // 500 ms after c: new burst
      photo("e.jpg", "2024:05:10 14:03:07", "35", "222"),   // another body, same instant
      photo("f.jpg", std::nullopt, std::nullopt, "111"),    // no time
      dir_ / "missing.jpg",                                  // unreadable
      photo("g.jpg", "2024:05:10 14:03:09", std::nullopt, std::nullopt),  // camera by model
      photo("h.jpg", "2024:05:10 14:03:10", std::nullopt, std::nullopt),  // 1,000 ms: joins g
  };
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> progress{0};
  const CullPreparation p = find(list, cancel, progress);
  EXPECT_EQ(progress.load(), 9u);  // the unreadable photo counts as read too
  ASSERT_EQ(p.heads.size(), 9u);
  EXPECT_FALSE(p.heads[6]);
  EXPECT_EQ(p.with_subsec, 5u);
  EXPECT_EQ(p.entries[1].time_ms - p.entries[0].time_ms, 250);
  EXPECT_TRUE(p.entries[0].subsec);
  EXPECT_FALSE(p.entries[7].subsec);
  // Camera keys sorted as bytes: "111" < "222" < "modelo:EOS R6".
  EXPECT_EQ(p.entries[0].camera, 0u);
  EXPECT_EQ(p.entries[4].camera, 1u);
  EXPECT_EQ(p.entries[7].camera, 2u);
  EXPECT_EQ(p.entries[6].camera, 0u);
  EXPECT_FALSE(p.entries[6].has_time);
  const std::vector<Group> want = {{0, 1, 2}, {4}, {3}, {7, 8}, {5}, {6}};
  EXPECT_EQ(p.bursts, want);
  EXPECT_EQ(p.peak_fps, 3u);
  // Fewer than five groups of 3 or more, and of 2 or more: the candidates are all six groups.
  EXPECT_EQ(p.calib.size(), 5u);

  // A cancelled preparation reads nothing and still completes.
  cancel = true;
  progress = 0;
  const CullPreparation none = find(list, cancel, progress);
  EXPECT_EQ(progress.load(), 0u);
  EXPECT_EQ(none.bursts.size(), 9u);
  EXPECT_EQ(none.peak_fps, 0u);
}

}  // namespace
}  // namespace engine::cull::bursts
