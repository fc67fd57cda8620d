/*
 * Checks the process-wide log sink: when records reach it, what they carry, and how it behaves
 * under reentry, exceptions and concurrent replacement. The tests share that one sink, so each
 * installs its own and ends by setting an empty one. The first test relies on this, since it
 * expects logging to be disabled when it starts.
 */
#include "base/log.h"

#include "base/format.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Seen {
  base::log::Level level;
  std::string target;
  std::string message;
  bool operator==(const Seen&) const = default;
};

// The installed sink holds a pointer to this object, so the sink must be removed before the object
// goes out of scope. Target and message are copied into strings that outlive the call.
struct Capture {
  std::mutex m;
  std::vector<Seen> records;
  void install() {
    base::log::set_sink([this](const base::log::Record& r) {
      std::lock_guard lock(m);
      records.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
};

// Counts how often its value is formatted.
struct Costly {
  std::atomic<int>* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Costly> : fmt::formatter<int> {
  auto format(const Costly& c, fmt::format_context& ctx) const {
    // Increments through the pointer, so copies of a Costly share one count, and prints the new
    // count: the first formatting yields "valor 1".
    return fmt::formatter<int>::format(++*c.formatted, ctx);
  }
};

namespace {

using base::log::Level;

TEST(Log, RecordsBeforeASinkAreDroppedAndNothingIsFormatted) {
  std::atomic<int> formatted{0};
  EXPECT_FALSE(base::log::enabled());
  base::log::info("base::test", "antes do destino");
  base::log::error("base::test", "valor {}", Costly{&formatted});
  EXPECT_EQ(formatted, 0);

  Capture capture;
  capture.install();
  EXPECT_TRUE(base::log::enabled());
  EXPECT_TRUE(capture.records.empty()) << "earlier records must not be replayed";
  base::log::warning("sandrel_gpu::ctx", "valor {}", Costly{&formatted});
  EXPECT_EQ(formatted, 1);
  base::log::set_sink({});
  EXPECT_FALSE(base::log::enabled());
  base::log::error("base::test", "depois");
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0], (Seen{Level::Warning, "sandrel_gpu::ctx", "valor 1"}));
}

TEST(Log, RoutesLevelTargetAndMessage) {
  Capture capture;
  capture.install();
  base::log::error("a", "um");
  base::log::warning("b", "dois {} {}", 2, "x");
  base::log::info("c", std::string("chaves {} literais"));  // a runtime text is not a format
  base::log::write(Level::Info, "d", "quatro");
  base::log::set_sink({});
  const std::vector<Seen> want = {{Level::Error, "a", "um"},
                                  {Level::Warning, "b", "dois 2 x"},
                                  {Level::Info, "c", "chaves {} literais"},
                                  {Level::Info, "d", "quatro"}};
  EXPECT_EQ(capture.records, want);
}

TEST(Log, ASinkThatLogsOrThrowsDoesNotRecurseOrFail) {
  int calls = 0;
  // Each outer call enters the sink once; the nested info call must not enter it again, so two
  // outer calls give exactly 2.
  base::log::set_sink([&](const base::log::Record&) {
    ++calls;
    base::log::info("inner", "from inside the sink");
    throw std::runtime_error("sink broke");
  });
  EXPECT_NO_THROW(base::log::info("outer", "x"));
  EXPECT_NO_THROW(base::log::info("outer", "y"));
  base::log::set_sink({});
  EXPECT_EQ(calls, 2);
}

TEST(Log, ManyThreadsLogWhileTheSinkIsReplaced) {
  std::atomic<int> first{0}, second{0};
  base::log::set_sink([&](const base::log::Record&) { ++first; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) base::log::info("base::test", "linha {}", i);
    });
  }
  base::log::set_sink([&](const base::log::Record&) { ++second; });
  // Joining before the sink is removed keeps late records from being dropped. How the 8000 records
  // split between the counters depends on timing, so only their sum is checked.
  for (auto& t : threads) t.join();
  base::log::set_sink({});
  EXPECT_EQ(first + second, 4 * 2000);
}

}  // namespace
