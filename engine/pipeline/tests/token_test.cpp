// A run's right to write: once revoked, the batch writer neither starts a file nor finishes one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/pipeline/files.h"
#include "engine/pipeline/run.h"

namespace {

namespace fs = std::filesystem;
using namespace engine::pipeline;

// Checks that revoking a write token takes effect at the next write, first with direct write_file
// calls, then with the photo writer draining a channel. Each test gets its own directory and
// compares every name left in it, so a stray partial file fails the test too.
struct TokenDir {
  fs::path path;
  TokenDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path = fs::temp_directory_path() / fmt::format("dravik-token-{}-{}", ::getpid(), info->name());
    // Process ids get reused, so a directory left by a run that died before its destructor is
    // cleared first.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TokenDir() { fs::remove_all(path); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
    // Directory iteration has no set order; sorting makes the comparisons stable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(WriteToken, ARevokedTokenWritesNothing) {
  TokenDir dir;
  WriteToken token;
  const std::vector<std::uint8_t> bytes(16, 7);
  ASSERT_TRUE(write_file(dir.path, "a.jpg", bytes, &token));
  token.revoke();
  const auto refused = write_file(dir.path, "b.jpg", bytes, &token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kWriteRevoked);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.jpg"})) << "no file, no .part";
}

TEST(WriteToken, TheWriterStopsAtTheFirstPhotoAfterTheRevocation) {
  TokenDir dir;
  WriteToken token;
  RunShared shared;
  // Stands for the one writer run below, which must bring it back to 0.
  shared.live = 1;
  std::vector<std::uint64_t> written;
  // The program gives up on the run right after its first photo.
  const WrittenHook hook = [&](std::uint64_t i) {
    written.push_back(i);
    token.revoke();
  };
  // Room for 4 holds all 3 photos, so no send waits for the writer, which starts later on this
  // same thread.
  auto [tx, rx] = base::channel::bounded<PhotoOutput>(4);
  for (std::uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(tx.send(PhotoOutput{fmt::format("f{}.jpg", i), {1, 2, 3}, i, 0, fmt::format("s{}.jpg", i)}));
  }
  { auto sender = std::move(tx); }
  run_photo_writer_with_token(std::make_shared<OutputReceiver>(std::move(rx)), dir.path,
                              std::nullopt, shared, hook, &token);
  // Photo 0 is written and its hook revokes the token; photos 1 and 2, already queued, never reach
  // the hook.
  EXPECT_EQ(written, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"f0.jpg"}));
  EXPECT_EQ(shared.exported.load(), 1u);
  EXPECT_EQ(shared.failed.count.load(), 0u) << "a revoked run's photos are not failures";
  EXPECT_EQ(shared.live.load(), 0u);
}

}  // namespace
