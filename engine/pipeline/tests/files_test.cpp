#include "engine/pipeline/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/large_blocks.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "engine/pipeline/gate.h"
#include "engine/tests/raw_fixture.h"

namespace engine::pipeline {
namespace {
namespace fs = std::filesystem;

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("dravik-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0755);
    fs::remove_all(dir_);
  }
  void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(Folder, TakenNamesGetTheNextFreeSuffix) {
  touch(dir_ / "A.jpg", "old");
  touch(dir_ / "A_1.jpg", "old1");
  touch(dir_ / "B.jpg.part", "left over");  // a dead batch's temporary file blocks its name only
  touch(dir_ / "LEIAME");
  const struct {
    std::string name, written;
  } cases[] = {{"A.jpg", "A_2.jpg"}, {"B.jpg", "B_1.jpg"}, {"LEIAME", "LEIAME_1"},
               {"C.jpg", "C.jpg"}, {"x.tar.gz", "x.tar.gz"}};
  for (const auto& c : cases) {
    const auto got = write_file(dir_, c.name, bytes("new " + c.name));
    ASSERT_TRUE(got) << c.name << ": " << got.error().text;
    EXPECT_EQ(got->filename(), c.written);
    EXPECT_EQ(read(*got), "new " + c.name);
  }
  EXPECT_EQ(read(dir_ / "A.jpg"), "old");
  EXPECT_EQ(read(dir_ / "A_1.jpg"), "old1");
  EXPECT_EQ(read(dir_ / "B.jpg.part"), "left over");
  EXPECT_EQ(write_file(dir_, "x.tar.gz", bytes("2"))->filename(), "x.tar_1.gz");
}

TEST_F(Folder, TwoWritersOfOneNameNeverMeet) {
  std::vector<std::thread> threads;
  std::vector<fs::path> written(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto got = write_file(dir_, "same.jpg", bytes(std::string(50000, char('a' + t))));
      if (got) written[t] = *got;
    });
  }
  for (auto& t : threads) t.join();
  std::sort(written.begin(), written.end());
  EXPECT_EQ(std::unique(written.begin(), written.end()), written.end());
  EXPECT_EQ(entries().size(), 8u);  // eight photos, no ".part" left
  for (const auto& p : written) EXPECT_EQ(read(p).size(), 50000u);
}

TEST_F(Folder, FailureNamesNoPath) {
  touch(dir_ / "not-a-folder");
  const struct {
    fs::path folder;
    int code;
  } cases[] = {{dir_ / "gone", ENOENT}, {dir_ / "not-a-folder", ENOTDIR}};
  for (const auto& c : cases) {
    const auto got = write_file(c.folder, "foto.jpg", bytes("x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    // The text reaches the log beside the anonymised name, so it must not carry the path.
    EXPECT_EQ(got.error().text.find("foto"), std::string::npos) << got.error().text;
    EXPECT_EQ(got.error().text, base::os_error::phrase(c.code));
    EXPECT_EQ(got.error().log_text.find("foto"), std::string::npos) << got.error().log_text;
    EXPECT_NE(got.error().log_text.find(fmt::format("os error {})", c.code)), std::string::npos);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"not-a-folder"});
}

// A disk that takes UTF-8 names alone (FAT, exFAT) refuses a name holding other bytes with
// EINVAL: such a name is written as its text, the same refusal of a UTF-8 name stays a failure.
TEST_F(Folder, ANameTheDiskRefusesForItsBytesIsWrittenAsText) {
  on_create_for_tests([](const fs::path& temp) {
    return base::utf8::valid(temp.filename().native()) ? 0 : EINVAL;
  });
  touch(dir_ / "x\xEF\xBF\xBD.jpg", "old");
  const auto latin = write_file(dir_, "x\xE9.jpg", bytes("new"));
  on_create_for_tests([](const fs::path&) { return EINVAL; });
  const auto plain = write_file(dir_, "plain.jpg", bytes("x"));
  on_create_for_tests({});
  ASSERT_TRUE(latin) << latin.error().text;
  EXPECT_EQ(latin->filename(), "x\xEF\xBF\xBD_1.jpg");
  EXPECT_EQ(read(*latin), "new");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, EINVAL);
  EXPECT_EQ(entries(), (std::vector<std::string>{"x\xEF\xBF\xBD.jpg", "x\xEF\xBF\xBD_1.jpg"}));
}

TEST_F(Folder, TheNameSearchEnds) {
  // The system reads this folder path only up to the NUL, as the existing folder "saida": every
  // candidate name then counts as taken. The photo fails instead of the search going on.
  fs::create_directories(dir_ / "saida");
  fs::path folder = dir_ / "saida";
  folder += std::string("\0/../outra", 10);
  const auto got = write_file(folder, "foto.jpg", bytes("x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, EEXIST);
  EXPECT_EQ(got.error().text, kNoFreeName);
  EXPECT_EQ(entries(), std::vector<std::string>{"saida"});
  EXPECT_TRUE(fs::is_empty(dir_ / "saida"));
}

TEST_F(Folder, PartFilesOfAJob) {
  touch(dir_ / "a.jpg.part");
  touch(dir_ / "b.JPG.part");
  touch(dir_ / "c.png.part");
  fs::create_directory(dir_ / "d.jpg.part");
  fs::create_symlink(dir_ / "a.jpg.part", dir_ / "e.jpg.part");
  const std::vector<std::string> names = {"a.jpg", "b.JPG", "c.png", "d.jpg", "e.jpg", "../a.jpg"};
  const auto found = list_part_files(dir_, std::nullopt, {}, names);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], dir_ / "a.jpg.part");
  EXPECT_EQ(found[1], dir_ / "b.JPG.part");

  fs::create_directories(dir_ / "um");
  fs::create_directories(dir_ / "dois");
  touch(dir_ / "um" / "x.jpg.part");
  touch(dir_ / "dois" / "y.jpg.part");
  touch(dir_ / "dois" / "z.jpg.part");
  const std::vector<std::string> split = {"um", "dois"};
  const std::vector<std::uint8_t> index = {0, 7};  // 7 is past the last folder; z has no entry
  const std::vector<std::string> split_names = {"x.jpg", "y.jpg", "z.jpg"};
  const auto in_split = list_part_files(dir_, split, index, split_names);
  ASSERT_EQ(in_split.size(), 2u);
  EXPECT_EQ(in_split[0], dir_ / "um" / "x.jpg.part");
  EXPECT_EQ(in_split[1], dir_ / "dois" / "y.jpg.part");
  for (const std::string& bad :
       std::vector<std::string>{"..", ".", "", "a/b", std::string("a\0b", 3)}) {
    EXPECT_TRUE(list_part_files(dir_, std::vector<std::string>{"um", bad}, index, split_names)
                    .empty());
  }
}

TEST_F(Folder, StaleFiles) {
  using namespace std::chrono_literals;
  const fs::path recent = dir_ / "r.jpg.part";
  const fs::path old = dir_ / "o.jpg.part";
  touch(recent);
  touch(old);
  const auto two_minutes_ago = fs::file_time_type::clock::now() - 120s;
  fs::last_write_time(old, two_minutes_ago);
  EXPECT_EQ(remove_if_stale(recent, 60s), StaleResult::kept);
  EXPECT_EQ(remove_if_stale(old, 60s), StaleResult::removed);
  EXPECT_FALSE(fs::exists(old));
  fs::last_write_time(recent, fs::file_time_type::clock::now() + 3600s);  // clock behind the file
  EXPECT_EQ(remove_if_stale(recent, 0s), StaleResult::kept);
  EXPECT_EQ(remove_if_stale(dir_, 0s), StaleResult::not_plain_file);
  EXPECT_EQ(remove_if_stale(dir_ / "missing", 0s), StaleResult::not_plain_file);
  fs::create_symlink(recent, dir_ / "link");
  EXPECT_EQ(remove_if_stale(dir_ / "link", 0s), StaleResult::not_plain_file);
}

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

TEST(WorkerPlan, WorkersAndBudgets) {
  const MemoryInfo m16{16 * kGiB, 10 * kGiB};
  const struct {
    std::uint32_t cpus;
    std::optional<MemoryInfo> memory;
    std::uint32_t level;
    std::uint32_t workers;
    std::uint64_t budget;
  } cases[] = {
      {8, m16, 0, 6, 4831838208},
      {3, m16, 0, 2, 4831838208},
      {1, m16, 0, 2, 4831838208},
      {16, m16, 0, 6, 4831838208},
      {16, m16, 1, 2, 3221225472},
      {16, m16, 2, 1, 2684354560},
      {16, m16, 9, 1, 2684354560},
      {8, MemoryInfo{2 * kGiB, 2 * kGiB}, 0, 6, 966367641},
      {8, MemoryInfo{8 * kGiB, 400 * kMiB}, 2, 1, 256 * kMiB},
      {8, MemoryInfo{64 * kGiB, 32 * kGiB}, 0, 6, 6 * kGiB},
      {8, MemoryInfo{0, 5 * kGiB}, 0, 6, 1536 * kMiB},
      {8, std::nullopt, 0, 6, 1536 * kMiB},
      {8, std::nullopt, 1, 2, 1024 * kMiB},
      {8, std::nullopt, 2, 1, 700 * kMiB},
  };
  for (const auto& c : cases) {
    const auto plan = plan_workers(c.cpus, c.memory, c.level);
    EXPECT_EQ(plan.workers, c.workers) << c.cpus << " cpus, level " << c.level;
    EXPECT_EQ(plan.budget, c.budget) << c.cpus << " cpus, level " << c.level;
  }
}

TEST(WorkerPlan, RawEstimateFromTheFileSize) {
  // Files the raw probe cannot read: the file size decides.
  const std::vector<std::uint8_t> forty(40'000'000), thirty(30'000'000);
  EXPECT_EQ(raw_memory_estimate(forty, 0), 3'040'000'000u);
  EXPECT_EQ(raw_memory_estimate(forty, 3500), 1'153'433'600u);
  EXPECT_EQ(raw_memory_estimate(forty, 3501), 3'040'000'000u);
  EXPECT_EQ(raw_memory_estimate(thirty, 0), 2'726'297'600u);
}

TEST(WorkerPlan, RawEstimateFromTheSensorOfADng) {
  // 4000 x 3000 photosites: at full size the file, 12 bytes an output pixel and 36 bytes a pixel
  // of the colour noise reduction's largest band (its 384 MiB / 36 bytes of pixels in whole rows:
  // 2796 rows of 4000, or 3728 of 3000 turned), and the rows its diffusion steps keep beside the
  // band (at most 16 bands of 256 columns on a row of 4000, 826,624 bytes each at the largest
  // stride they take, 32); 41 bytes a photosite when binning by 2 serves the edge (1000:
  // 2000 >= 900; 3500: 2000 < 3150), never below 512 MiB.
  const auto dng = testing::DngWithPreview{.raw_width = 4000, .raw_height = 3000}.write();
  const std::uint64_t full = 144'000'000u + 36u * 11'184'000u + 13'225'984u + dng.size();
  EXPECT_EQ(raw_memory_estimate(dng, 0), full);
  EXPECT_EQ(raw_memory_estimate(dng, 3500), full);
  EXPECT_EQ(raw_memory_estimate(dng, 1000), 512u * 1024 * 1024);
}

TEST(Porteiro, AdmitsWithinTheBudgetAndAlwaysOne) {
  std::atomic<bool> cancel{false};
  Porteiro gate(1000, 100);
  auto first = gate.enter(500, cancel);
  ASSERT_TRUE(first);
  auto fits = gate.enter(400, cancel);  // 500 + 400 + 100 = 1000
  ASSERT_TRUE(fits);
  EXPECT_EQ(gate.in_flight(), 900u);
  fits->drop();
  cancel = true;
  EXPECT_FALSE(gate.enter(401, cancel));  // would wait: the cancel flag ends the wait
  cancel = false;
  first->drop();
  EXPECT_EQ(gate.in_flight(), 0u);
  auto huge = gate.enter(5000, cancel);  // alone at an empty gate
  ASSERT_TRUE(huge);
  EXPECT_EQ(gate.in_flight(), 5000u);
}

TEST(RawTurns, OneDecodeAtATimeAndADroppedTurnLetsAWaiterIn) {
  std::atomic<bool> cancel{false};
  RawTurns turns;
  auto first = turns.enter(cancel);
  ASSERT_TRUE(first);
  EXPECT_FALSE(turns.try_enter());
  EXPECT_EQ(turns.taken(), 1u);
  cancel = true;
  EXPECT_FALSE(turns.enter(cancel));  // would wait: the cancel flag ends the wait
  cancel = false;

  std::atomic<bool> admitted{false};
  std::thread waiter([&] {
    auto turn = turns.enter(cancel);
    admitted = turn.has_value();
  });
  while (turns.waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(admitted);
  RawTurn moved = std::move(*first);
  first.reset();  // a moved-from turn gives nothing back
  EXPECT_EQ(turns.taken(), 1u);
  moved.drop();
  waiter.join();
  EXPECT_TRUE(admitted);
  EXPECT_EQ(turns.taken(), 0u);  // the waiter's turn went with it
  auto again = turns.try_enter();
  EXPECT_TRUE(again);
}

TEST(RawTurns, WaitingDecodesGoInTheOrderTheyCame) {
  std::atomic<bool> cancel{false}, cancel_second{false};
  RawTurns turns;
  auto held = turns.enter(cancel);
  ASSERT_TRUE(held);
  std::atomic<int> first_in{-1};
  std::optional<RawTurn> kept;
  std::mutex kept_mutex;
  const auto waiter = [&](int id, const std::atomic<bool>& flag) {
    return std::thread([&, id] {
      auto turn = turns.enter(flag);
      if (!turn) return;
      int none = -1;
      if (!first_in.compare_exchange_strong(none, id)) return;
      std::lock_guard lock(kept_mutex);
      kept = std::move(turn);  // the first one in keeps its turn
    });
  };
  std::thread a = waiter(0, cancel);
  while (turns.waiting() < 1) std::this_thread::yield();
  std::thread b = waiter(1, cancel_second);
  while (turns.waiting() < 2) std::this_thread::yield();
  std::thread c = waiter(2, cancel);
  while (turns.waiting() < 3) std::this_thread::yield();
  EXPECT_FALSE(turns.try_enter());  // a free turn would still be the waiters'
  held.reset();
  a.join();
  EXPECT_EQ(first_in.load(), 0);
  // The second one gives up waiting: the third is next.
  cancel_second = true;
  b.join();
  EXPECT_EQ(turns.waiting(), 1u);
  {
    std::lock_guard lock(kept_mutex);
    kept.reset();
  }
  c.join();
  EXPECT_EQ(turns.taken(), 0u);
  EXPECT_EQ(turns.waiting(), 0u);
}

// A decode that ends while another waits for the turn keeps its image-sized blocks for it: the
// next decode takes them without fresh pages. With nobody waiting, or once the next decode has
// given its turn back without decoding, nothing stays kept.
TEST(RawTurns, ADecodeEndingWhileAnotherWaitsHandsItsBlocksOver) {
  constexpr std::size_t kBytes = 4 * base::kHugePage;
  struct Case {
    const char* name;
    bool waiter;
    bool next_decodes;  // the waiter's decode runs (else it fails before it starts)
  };
  const Case cases[] = {
      {"nobody waits", false, false},
      {"the next decode takes the blocks", true, true},
      {"the next decode never starts", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::KeepFreedBlocks keep;
    std::atomic<bool> cancel{false};
    RawTurns turns;
    auto first = turns.enter(cancel);
    ASSERT_TRUE(first);
    std::optional<base::LargeBlockTask> decode(std::in_place);
    void* block = base::allocate_large_block(kBytes);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5c, kBytes);

    std::size_t fresh_in_next = 1, kept_after_next = 1, kept_after_turn = 1;
    std::thread next;
    if (c.waiter) {
      next = std::thread([&] {
        auto turn = turns.enter(cancel);
        if (!turn) return;
        if (c.next_decodes) {
          const std::size_t fresh = base::large_block_count().fresh_bytes;
          base::LargeBlockTask own;
          void* again = base::allocate_large_block(kBytes);
          fresh_in_next = base::large_block_count().fresh_bytes - fresh;
          base::release_large_block(again);
          own.end();
          kept_after_next = base::large_block_count().kept_bytes;
        }
        turn.reset();
        kept_after_turn = base::large_block_count().kept_bytes;
      });
      while (turns.waiting() == 0) std::this_thread::yield();
    }
    ASSERT_TRUE(base::release_large_block(block));
    decode.reset();
    EXPECT_EQ(base::large_block_count().kept_bytes, c.waiter ? kBytes : 0u);
    first.reset();
    if (next.joinable()) next.join();
    if (c.next_decodes) {
      EXPECT_EQ(fresh_in_next, 0u);
      EXPECT_EQ(kept_after_next, 0u);  // the last decode gives its blocks back
    }
    if (c.waiter) {
      EXPECT_EQ(kept_after_turn, 0u);
    }
    EXPECT_EQ(base::large_block_count().kept, 0u);
  }
}

TEST(Porteiro, AReleaseLetsAWaiterIn) {
  std::atomic<bool> cancel{false};
  Porteiro gate(1000, 0);
  auto held = gate.enter(800, cancel);
  std::atomic<bool> admitted{false};
  std::thread waiter([&] {
    auto pass = gate.enter(300, cancel);
    admitted = pass.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(admitted);
  held.reset();
  waiter.join();
  EXPECT_TRUE(admitted);
  EXPECT_EQ(gate.in_flight(), 0u);
}

}  // namespace
}  // namespace engine::pipeline
