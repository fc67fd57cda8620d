/*
 * Exercises a channel through its sending and receiving ends: order, capacity, direct hand-off at
 * capacity 0, deadlines, disconnection from either side, and the ticker. Refused sends are checked
 * for the error kind and for the value handed back. Where a test expects recv() to report the end
 * of a channel, it first closes an end or drops its own sender, because one live sender keeps the
 * channel open. Checks on timing use generous upper bounds, so a loaded machine does not fail
 * them.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using base::channel::Clock;
using base::channel::RecvError;
using base::channel::SendErrorKind;

// Waits (bounded) until `done` holds; keeps tests free of fixed sleeps where a state can be seen.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  const auto end = Clock::now() + limit;
  // The condition is tried before the clock is read, so it is checked at least once even with a
  // limit of zero.
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Channel, BoundedKeepsOrderAndRefusesWhenFull) {
  auto [tx, rx] = base::channel::bounded<int>(2);
  // These two sends fill both places, so the third is refused at once; its 3 must come back in the
  // error instead of being dropped.
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, SendErrorKind::Full);
  EXPECT_EQ(full.error().value, 3);
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, DrainsThenDisconnectsWhenAllSendersAreGone) {
  auto [tx, rx] = base::channel::unbounded<int>();
  {
    auto copy = tx;
    ASSERT_TRUE(copy.send(1));
    ASSERT_TRUE(tx.send(2));
    // A move must neither add a sender nor leave one behind in tx. When this block ends, copy and
    // moved are gone while tx is still in scope, and the receiver must nevertheless see
    // Disconnected after the three values.
    base::channel::Sender<int> moved = std::move(tx);
    ASSERT_TRUE(moved.send(3));
  }
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.recv_for(1s).value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_for(10s).error(), RecvError::Disconnected);
}

TEST(Channel, OneRemainingSenderKeepsTheChannelOpen) {
  auto [tx, rx] = base::channel::unbounded<int>();
  auto copy = tx;
  // Assigning an empty sender drops the one tx held. The copy alone must then keep the channel
  // open, so an empty queue reads as Empty and not as Disconnected.
  tx = base::channel::Sender<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  ASSERT_TRUE(copy.send(7));
  EXPECT_EQ(rx.recv().value(), 7);
}

TEST(Channel, SendToAGoneReceiverHandsTheValueBack) {
  auto [tx, rx] = base::channel::bounded<std::unique_ptr<int>>(4);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.disconnected());
  // The payload can only be moved, so the caller gets its 41 back only if the failed send moves
  // the pointer into the error.
  auto sent = tx.send(std::make_unique<int>(41));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, SendErrorKind::Disconnected);
  ASSERT_NE(sent.error().value, nullptr);
  EXPECT_EQ(*sent.error().value, 41);
  auto tried = tx.try_send(std::make_unique<int>(42));
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().kind, SendErrorKind::Disconnected);
  EXPECT_EQ(*tried.error().value, 42);
}

TEST(Channel, BlockedSenderWakesWithItsValueWhenTheReceiverGoes) {
  // Two ways for a send to block: at capacity 1 the single place is filled beforehand, at capacity
  // 0 no receiver is there to take the value.
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = base::channel::bounded<std::unique_ptr<int>>(capacity);
    if (capacity == 1) {
      ASSERT_TRUE(tx.send(std::make_unique<int>(1)));
    }
    std::atomic<bool> blocked{true};
    std::unique_ptr<int> returned;
    // The thread sends through its own copy, and the test's tx stays alive to the end of the
    // round. The Disconnected results below therefore come from rx.close(), not from the last
    // sender going away.
    std::thread sender([&, tx = tx]() mutable {
      auto r = tx.send(std::make_unique<int>(2));
      if (!r) returned = std::move(r.error().value);
      blocked = false;
    });
    // Gives the thread time to get into send(). The flag starts out true, so a thread that starts
    // late does not fail the check.
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(blocked);
    rx.close();
    sender.join();
    ASSERT_NE(returned, nullptr);
    EXPECT_EQ(*returned, 2);
    // At capacity 1 the first value was still queued when the receiver closed. It is not delivered
    // any more, unlike values queued before a sender closes the channel.
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  }
}

TEST(Channel, DeadlineTellsTimeoutFromDisconnection) {
  auto [tx, rx] = base::channel::bounded<int>(1);
  auto start = Clock::now();
  EXPECT_EQ(rx.recv_for(20ms).error(), RecvError::Timeout);
  EXPECT_GE(Clock::now() - start, 20ms);
  // A deadline already past gives Timeout, not Disconnected, as long as a sender lives.
  EXPECT_EQ(rx.recv_until(Clock::now() - 1s).error(), RecvError::Timeout);
  EXPECT_EQ(rx.recv_for(0ms).error(), RecvError::Timeout);

  // A value already queued is taken even when the deadline has passed.
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(rx.recv_until(Clock::now() - 1s).value(), 5);

  // A long deadline ends early, as Disconnected, when the last sender goes meanwhile.
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx = base::channel::Sender<int>();
  });
  start = Clock::now();
  EXPECT_EQ(rx.recv_for(30s).error(), RecvError::Disconnected);
  // Ten seconds is far more than the dropper's 20 ms and well short of the 30 s limit, so passing
  // shows that the wait was cut short.
  EXPECT_LT(Clock::now() - start, 10s);
  dropper.join();
}

TEST(Channel, DeadlineTooFarToExpressMeansNoDeadline) {
  auto [tx, rx] = base::channel::unbounded<int>();
  ASSERT_TRUE(tx.send(1));
  // The value is already queued, so this call need not wait at all. The second one below starts on
  // an empty queue and has to sit through the 20 ms before the late send.
  EXPECT_EQ(rx.recv_for(std::chrono::hours::max()).value(), 1);
  // Overflowing the deadline must not turn into an instant in the past.
  std::thread late([tx = tx]() mutable {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tx.send(2));
  });
  EXPECT_EQ(rx.recv_for(std::chrono::nanoseconds::max()).value(), 2);
  late.join();
}

TEST(Channel, RendezvousSendCompletesOnlyWhenTaken) {
  auto [tx, rx] = base::channel::rendezvous<int>();
  // With no place to store a value and no receiver waiting, try_send has to refuse. The Empty
  // result below shows that the refused 1 was not left behind.
  auto refused = tx.try_send(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SendErrorKind::Full);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);

  std::atomic<bool> returned{false};
  std::thread sender([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.send(2));
    returned = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned) << "a rendezvous send must wait for the receiver";
  EXPECT_EQ(rx.recv().value(), 2);
  sender.join();
  EXPECT_TRUE(returned);
}

TEST(Channel, RendezvousTrySendReachesAWaitingReceiver) {
  auto [tx, rx] = base::channel::rendezvous<int>();
  std::atomic<int> got{0};
  // A failed receive would store -1, which differs from both the initial 0 and the expected 9.
  std::thread receiver([&, &rx = rx] { got = rx.recv().value_or(-1); });
  // The receiver needs a moment to start waiting; until then the hand-off is refused as Full.
  ASSERT_TRUE(eventually([&] {
    auto r = tx.try_send(9);
    if (!r) {
      EXPECT_EQ(r.error().kind, SendErrorKind::Full);
    }
    return r.has_value();
  }));
  receiver.join();
  EXPECT_EQ(got, 9);
}

TEST(Channel, CloseByASenderEndsTheChannelForAll) {
  auto [tx, rx] = base::channel::bounded<int>(4);
  auto other = tx;
  ASSERT_TRUE(tx.send(1));
  // Closing through one sender also shuts out its copy, but the 1 queued earlier is still
  // delivered before Disconnected is reported.
  tx.close();
  auto refused = other.send(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SendErrorKind::Disconnected);
  EXPECT_EQ(refused.error().value, 2);
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.recv_for(5s).error(), RecvError::Disconnected);
}

TEST(Channel, ManyProducersDeliverEverythingOnceAndInOrderPerProducer) {
  constexpr int kProducers = 8;
  constexpr int kEach = 2000;
  // Covers direct hand-off, a queue whose three places eight producers compete for, and a queue
  // without a limit.
  for (const std::size_t capacity :
       {std::size_t{0}, std::size_t{3}, base::channel::detail::kUnbounded}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = base::channel::bounded<std::pair<int, int>>(capacity);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, tx = tx]() mutable {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
      });
    }
    // Each producer holds its own copy. If this one stayed alive, the recv() loop below would
    // never see Disconnected and would wait forever after the last item.
    tx = {};
    std::vector<int> next(kProducers, 0);
    int count = 0;
    while (auto item = rx.recv()) {
      auto [p, i] = *item;
      // Items of different producers may interleave, so the order is checked per producer: next[p]
      // is the index due from p. A gap or a repeat fails here, and items missing at the end show
      // up in the total of 8 * 2000 = 16000.
      ASSERT_EQ(i, next[p]) << "producer " << p;
      ++next[p];
      ++count;
    }
    EXPECT_EQ(count, kProducers * kEach);
    for (auto& t : producers) t.join();
  }
}

TEST(Channel, SeveralThreadsReceiveThroughOneReceiver) {
  auto [tx, rx] = base::channel::bounded<int>(2);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> receivers;
  for (int k = 0; k < 4; ++k) {
    receivers.emplace_back([&, &rx = rx] {
      while (auto v = rx.recv()) {
        sum += *v;
        ++count;
      }
    });
  }
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(tx.send(i));
  // Dropping the last sender lets the four receivers drain the queue and leave their loops; the
  // joins below depend on it.
  tx = {};
  for (auto& t : receivers) t.join();
  EXPECT_EQ(count, 1000);
  // 1 + 2 + ... + 1000 = 1000 * 1001 / 2 = 500500. The count alone would miss one value delivered
  // twice in place of another.
  EXPECT_EQ(sum, 500500);
}

TEST(Channel, QueuedValuesMayOwnSendersOfTheSameChannel) {
  // Dropping queued values when the receiver goes must not happen under the channel's lock.
  using Task = std::move_only_function<void()>;
  auto [tx, rx] = base::channel::bounded<Task>(4);
  // Each task owns a copy of the sender, so discarding the queue runs Sender destructors for the
  // very channel being closed.
  ASSERT_TRUE(tx.send([keep = tx] {}));
  ASSERT_TRUE(tx.send([keep = tx] {}));
  rx.close();
  EXPECT_TRUE(tx.disconnected());
}

TEST(Channel, TicksArriveEveryPeriod) {
  constexpr auto kPeriod = 25ms;
  const auto start = Clock::now();
  auto ticks = base::channel::tick(kPeriod);
  // Nothing is due before the first period has passed (a thread held up longer may see a tick).
  const auto first = ticks.try_recv();
  if (Clock::now() - start < kPeriod) {
    EXPECT_EQ(first.error(), RecvError::Empty);
  }
  const auto t1 = ticks.recv().value();
  const auto t2 = ticks.recv().value();
  const auto t3 = ticks.recv_for(1s).value();
  EXPECT_GE(t1 - start, kPeriod);
  EXPECT_GE(t2 - t1, kPeriod);
  EXPECT_GE(t3 - t2, kPeriod);
  EXPECT_GE(Clock::now(), t3);
  // A receiver that falls behind gets the overdue tick at once, and no pile of them: the next
  // one is due a full period after the catch-up.
  std::this_thread::sleep_for(3 * kPeriod);
  const auto before = Clock::now();
  const auto overdue = ticks.try_recv();
  ASSERT_TRUE(overdue.has_value());
  // A tick carries the instant it fell due, not the one at which it was taken. After a sleep of
  // three periods, that instant lies well before the call.
  EXPECT_LT(*overdue, before);
  const auto next = ticks.recv().value();
  EXPECT_GE(next, before + kPeriod);
  // A deadline before the next tick times out.
  auto slow = base::channel::tick(10s);
  EXPECT_EQ(slow.recv_for(5ms).error(), RecvError::Timeout);
  EXPECT_EQ(slow.try_recv().error(), RecvError::Empty);
  ticks.close();
  EXPECT_EQ(ticks.recv().error(), RecvError::Disconnected);
}

}  // namespace
