/*
 * Exercises the two thread pools of the runtime and the thread that builds the start-up context.
 * Blocking jobs hand back a Joined value, which holds either the result or the message of what the
 * job threw; spawned tasks hand back nothing. Pools are kept as small as one thread so that a held
 * or dead thread shows up as a failed wait. Promises fix the order of events between the threads,
 * and most waits on them are bounded so that a fault fails the test instead of hanging it.
 */
#include "platform/shell/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/thread.h"
#include "platform/shell/shell.h"

namespace {

using platform_shell::runtime::Joined;
using platform_shell::runtime::Runtime;

TEST(Runtime, BlockingJobsRunAwayFromTheCallerAndHandBackTheirValue) {
  Runtime rt({.workers = 2, .blocking_threads = 4});
  EXPECT_EQ(rt.workers(), 2u);
  const auto caller = std::this_thread::get_id();
  auto pending = rt.blocking([caller] {
    // Checks inside jobs use EXPECT, since a failed ASSERT would have to return from a lambda that
    // yields an int.
    EXPECT_NE(std::this_thread::get_id(), caller);
    EXPECT_TRUE(std::string(base::thread::current_name()).starts_with("bloqueio-"));
    return 41 + 1;
  });
  const Joined<int> r = pending.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
}

TEST(Runtime, AThrowingJobIsAPanicValueAndThePoolGoesOn) {
  // With one thread in each pool, the later job and task can run only if the throwing ones left
  // their thread alive.
  Runtime rt({.workers = 1, .blocking_threads = 1});
  auto bad = rt.blocking([]() -> int { throw std::runtime_error("disco sumiu"); });
  const auto r = bad.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "disco sumiu");
  auto v = rt.blocking([] {});
  EXPECT_TRUE(v.wait().has_value());
  // A failing task is logged and the task thread survives it.
  std::promise<void> ran;
  rt.spawn([] { throw std::runtime_error("x"); });
  rt.spawn([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Runtime, BlockingThenContinuesOnATaskThreadWithoutHoldingOneWhileItWaits) {
  // One task thread only: if the waiting job held it, the second task could not run.
  Runtime rt({.workers = 1, .blocking_threads = 2});
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<Joined<int>> done;
  rt.spawn([&] {
    // The first callable runs on a blocking thread and waits at the gate; the second gets its
    // result back on a task thread, as the thread name shows.
    rt.blocking_then(
        [gate] {
          gate.wait();
          return 7;
        },
        [&done](Joined<int> r) {
          EXPECT_TRUE(std::string(base::thread::current_name()).starts_with("tarefa-"));
          done.set_value(std::move(r));
        });
  });
  std::promise<void> other;
  rt.spawn([&other] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The gate opens only after the second task was waited for, so that task had to run while the
  // first job was still blocked.
  release.set_value();
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto r = f.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

TEST(Runtime, JobsDroppedAtShutdownAreReportedNotLost) {
  auto rt = std::make_unique<Runtime>(
      platform_shell::runtime::Options{.workers = 1, .blocking_threads = 1});
  // Fills the single blocking thread with a job that has surely started, so that the next one can
  // do nothing but queue.
  std::promise<void> started;
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto first = rt->blocking([&started, gate] {
    started.set_value();
    gate.wait();
  });
  started.get_future().wait();
  auto queued = rt->blocking([] { return 1; });
  std::atomic<bool> stopping{false};
  // The reset runs on its own thread because it is expected to wait for the running job, which
  // this thread must still release.
  std::thread stopper([&rt, &stopping] {
    stopping = true;
    rt.reset();
  });
  // The stop comes right after the flag; the running job is let go once it has had its time.
  while (!stopping) std::this_thread::yield();
  // The flag is set just before the reset, so this pause gives the shutdown time to begin before
  // the running job ends and frees its thread for the queued one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  stopper.join();
  // Both handles are read after the runtime is gone: the running job finished normally, and the
  // queued one answers with an error instead of leaving its waiter stuck.
  EXPECT_TRUE(first.wait().has_value());
  const auto r = queued.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "the runtime stopped before the job ran");
}

TEST(Context, IsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::thread::id where;
  auto made = platform_shell::make_context([&] {
    pthread_attr_t attr;
    // Reads the attributes of the running thread itself, so the size checked is that of the thread
    // that executes this callback.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    where = std::this_thread::get_id();
    platform_shell::Context c;
    c.identifier = "com.ostrel.dravik";
    c.version = "6.0.0";
    return c;
  });
  ASSERT_TRUE(made.has_value()) << made.error().message;
  // 8u << 20 is 8388608 bytes. It is a lower bound, as the system may grant more.
  EXPECT_GE(stack, 8u << 20);
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_EQ(made->version, "6.0.0");
  // The callback set just the identifier and the version; the window values and the policy are the
  // defaults of Context.
  EXPECT_EQ(made->window.label, "main");
  EXPECT_EQ(made->window.width, 1180);
  EXPECT_EQ(made->window.min_height, 640);
  EXPECT_EQ(made->content_security_policy, platform_shell::kContentSecurityPolicy);

  auto failed = platform_shell::make_context(
      []() -> platform_shell::Context { throw std::runtime_error("configuração quebrada"); });
  ASSERT_FALSE(failed.has_value());
  // An exception from the callback becomes an error value, with a fixed prefix before its own
  // text.
  EXPECT_EQ(failed.error().message, "cannot build the start-up context: configuração quebrada");
}

}  // namespace
