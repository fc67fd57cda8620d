/*
 * Exercises base::thread from spawning to joining or detaching: names, stack sizes, the lifetime
 * of captures and failures that leave the body. Bodies write to locals of the test through
 * references, and the test reads them after join, which both waits and makes the writes visible.
 * The detached thread reports through a channel instead, since nothing can join it.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/log.h"

namespace {

using namespace std::chrono_literals;

struct NameCase {
  std::string full;
  std::string kernel;
};

TEST(Thread, KernelNameIsCutAtFifteenBytesOnACharacterBoundary) {
  // In the row with ç across the limit, 14 letters and 2 bytes make 16; cutting at 15 would split
  // ç, so the name falls back to 14. The last row gives its length explicitly, or the literal
  // would end at the embedded NUL.
  const std::vector<NameCase> cases = {
      {"", ""},
      {"som", "som"},
      {"abcdefghijklmno", "abcdefghijklmno"},               // exactly 15
      {"dravik-gpu-integrada-dx12", "dravik-gpu-inte"},     // ASCII cut
      {"abcdefghijklmn\xc3\xa7", "abcdefghijklmn"},         // 2-byte ç across the limit
      {"abcdefghijklm\xc3\xa7x", "abcdefghijklm\xc3\xa7"},  // ç ends at 15
      {"abcdefghijklm\xe2\x82\xac", "abcdefghijklm"},       // 3-byte € across the limit
      {"abcdefghijkl\xf0\x9f\x98\x80", "abcdefghijkl"},     // 4-byte emoji across the limit
      {"abcdefghijk\xf0\x9f\x98\x80z", "abcdefghijk\xf0\x9f\x98\x80"},
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    const std::string got = base::thread::kernel_name(c.full);
    EXPECT_EQ(got, c.kernel);
    EXPECT_LE(got.size(), base::thread::kKernelNameBytes);
  }
}

TEST(Thread, KeepsTheFullNameAndGivesTheKernelTheShortOne) {
  const std::string full = "miniaturas-da-pasta-ção";
  // Declared before the handle, so on an early return the handle goes first and joins while these
  // still exist.
  std::string seen_full;
  // pthread_getname_np needs room for at least 16 bytes, the terminating NUL included.
  char seen_kernel[32] = {};
  auto t = base::thread::spawn({.name = full}, [&] {
    seen_full = std::string(base::thread::current_name());
    pthread_getname_np(pthread_self(), seen_kernel, sizeof seen_kernel);
  });
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->name(), full);
  EXPECT_EQ(t->join(), nullptr);
  EXPECT_EQ(seen_full, full);
  EXPECT_EQ(std::string(seen_kernel), base::thread::kernel_name(full));
  EXPECT_EQ(std::string(seen_kernel), "miniaturas-da-p");
  EXPECT_FALSE(t->joinable());
}

TEST(Thread, SetCurrentNameNamesTheCallingThread) {
  std::string seen;
  // A std::thread did not come through spawn, so its name starts out empty.
  std::thread plain([&] {
    EXPECT_EQ(base::thread::current_name(), "");
    base::thread::set_current_name("trabalhador-externo");
    // Copied into a string because the view points at storage that goes with the thread.
    seen = std::string(base::thread::current_name());
  });
  plain.join();
  EXPECT_EQ(seen, "trabalhador-externo");
}

// Asks the running thread for its real stack size. The 0 returned on failure makes the lower bound
// in the caller fail.
std::size_t stack_size_of_this_thread() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(Thread, HonoursTheStackSize) {
  for (const std::size_t wanted :
       {std::size_t{8} << 20, std::size_t{32} << 20, std::size_t{512} << 10, std::size_t{1000}}) {
    SCOPED_TRACE(wanted);
    std::size_t got = 0;
    auto t = base::thread::spawn({.name = "pilha", .stack_size = wanted},
                                 [&] { got = stack_size_of_this_thread(); });
    ASSERT_TRUE(t) << t.error().message;
    t->join();
    EXPECT_GE(got, wanted);
    // 1000 bytes is below the system minimum and gets raised, so only the lower bound applies to
    // it. For the others, staying under 1 MiB of excess shows the request was used: 512 KiB must
    // not come back as a default of several MiB.
    if (wanted >= std::size_t{512} << 10) {
      EXPECT_LT(got, wanted + (std::size_t{1} << 20));
    }
  }
}

TEST(Thread, TheStartUpStackHoldsALargeFrame) {
  // What the 8 MiB start-up context exists for: deep work that a small stack cannot hold.
  std::atomic<unsigned> sum{0};
  auto t = base::thread::spawn({.name = "contexto", .stack_size = std::size_t{8} << 20}, [&] {
    // volatile keeps the compiler from dropping the array. The loops touch one byte in each 4096,
    // 1024 in all, so the whole 4 MiB must be backed by stack.
    volatile unsigned char big[4 << 20];
    for (std::size_t i = 0; i < sizeof big; i += 4096) big[i] = static_cast<unsigned char>(i >> 12);
    unsigned s = 0;
    for (std::size_t i = 0; i < sizeof big; i += 4096) s += big[i];
    sum = s;
  });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_GT(sum, 0u);
}

TEST(Thread, DetachedThreadRunsOnAndItsCapturesGoWhenTheBodyEnds) {
  auto [tx, rx] = base::channel::bounded<std::string>(1);
  auto t = base::thread::spawn({.name = "som"}, [tx = std::move(tx)]() mutable {
    ASSERT_TRUE(tx.send(std::string(base::thread::current_name())));
  });
  ASSERT_TRUE(t);
  t->detach();
  EXPECT_FALSE(t->joinable());
  // The time limit turns a lost message into a failure rather than a hang.
  EXPECT_EQ(rx.recv_for(5s).value(), "som");
  // The sender captured by the body is destroyed on the thread when the body returns.
  EXPECT_EQ(rx.recv_for(5s).error(), base::channel::RecvError::Disconnected);
}

TEST(Thread, DestroyingAHandleJoins) {
  std::atomic<bool> done{false};
  {
    auto t = base::thread::spawn({}, [&] {
      // The sleep makes it likely that the body is still running when the handle leaves its block.
      std::this_thread::sleep_for(20ms);
      done = true;
    });
    ASSERT_TRUE(t);
  }
  EXPECT_TRUE(done);
}

TEST(Thread, AnEscapingExceptionIsLoggedAndHandedToTheJoiner) {
  std::mutex m;
  // The sink runs on the failing thread, hence the mutex around this list.
  std::vector<std::string> lines;
  base::log::set_sink([&](const base::log::Record& r) {
    std::lock_guard lock(m);
    if (r.level == base::log::Level::Error) {
      lines.push_back(std::string(r.target) + " " + std::string(r.message));
    }
  });
  auto t = base::thread::spawn({.name = "lote-monitor"},
                               [] { throw std::runtime_error("falhou no meio"); });
  ASSERT_TRUE(t);
  const std::exception_ptr failure = t->join();
  // The sink refers to locals of this test, so it is removed before the assertions that may return
  // early.
  base::log::set_sink({});
  ASSERT_NE(failure, nullptr);
  EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("base::thread"), std::string::npos);
  EXPECT_NE(lines[0].find("lote-monitor"), std::string::npos);
  EXPECT_NE(lines[0].find("falhou no meio"), std::string::npos);

  // An int is not a std::exception, so this takes the path for unknown types.
  auto other = base::thread::spawn({.name = "x"}, [] { throw 7; });
  ASSERT_TRUE(other);
  EXPECT_NE(other->join(), nullptr);
}

}  // namespace
