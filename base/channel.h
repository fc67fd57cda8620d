// Multi-producer channels between threads: bounded (a sender waits while n items are queued),
// unbounded, rendezvous (capacity 0: a send completes only when a receiver has taken the value)
// and timer ticks (a receiver that yields an instant every period). Senders are copyable and
// counted; when the last one is gone, or one calls `close`, receivers drain what is queued and
// then get Disconnected. The Receiver is move-only and may be shared by reference among several
// receiving threads; when it is destroyed (or closed) every send fails and hands its value back,
// and a sender blocked on a full or rendezvous channel wakes with its value. Receiving with a
// deadline tells Timeout (nothing came in time) from Disconnected (nothing can come any more).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace base::channel {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Empty comes only from try_recv, Timeout only from the receives with a deadline.
enum class RecvError { Empty, Timeout, Disconnected };

// Full comes only from try_send.
enum class SendErrorKind { Full, Disconnected };

// A failed send returns the value it could not deliver.
template <class T>
struct SendError {
  SendErrorKind kind;
  T value;
};

namespace detail {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <class T>
struct Core {
  std::mutex mutex;
  std::condition_variable readable;  // receivers: an item arrived, or disconnection
  std::condition_variable writable;  // senders: room, a pickup, or the receiver went away
  std::deque<T> items;
  std::size_t capacity = kUnbounded;  // 0 for rendezvous: one hand-off slot
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // a sender closed the channel
  std::size_t waiting_receivers = 0;
  // Rendezvous bookkeeping: values placed and values taken so far. Values leave in the order
  // they were placed, so a sender whose value was number k knows it was taken once taken >= k.
  std::uint64_t placed = 0;
  std::uint64_t taken = 0;
  // Timer ticks.
  bool is_tick = false;
  Clock::duration period{};
  Instant next_tick{};

  bool rendezvous() const { return capacity == 0; }
  bool has_room() const { return rendezvous() ? items.empty() : items.size() < capacity; }
  bool send_refused() const { return !receiver_alive || closed; }
  bool drained_and_done() const { return senders == 0 || closed || !receiver_alive; }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() noexcept = default;
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { release(); }

  // Delivers the value, waiting while a bounded channel is full and, on a rendezvous channel,
  // until a receiver has taken it. Fails, handing the value back, when the receiver is gone or
  // the channel was closed.
  std::expected<void, SendError<T>> send(T value) {
    if (!core_) return fail(SendErrorKind::Disconnected, std::move(value));
    auto& c = *core_;
    std::unique_lock lock(c.mutex);
    c.writable.wait(lock, [&] { return c.send_refused() || c.has_room(); });
    if (c.send_refused()) return fail(SendErrorKind::Disconnected, std::move(value));
    c.items.push_back(std::move(value));
    c.readable.notify_one();
    if (!c.rendezvous()) return {};
    const std::uint64_t ticket = ++c.placed;
    c.writable.wait(lock, [&] { return c.taken >= ticket || !c.receiver_alive; });
    if (c.taken >= ticket) return {};
    // The receiver went away before taking it; a rendezvous slot holds only this value.
    T back = std::move(c.items.front());
    c.items.pop_front();
    c.writable.notify_all();
    return fail(SendErrorKind::Disconnected, std::move(back));
  }

  // Delivers the value only if that needs no waiting: a bounded channel with room, an unbounded
  // channel, or a rendezvous channel with a receiver already waiting. Otherwise Full, or
  // Disconnected as for send; the value comes back either way.
  std::expected<void, SendError<T>> try_send(T value) {
    if (!core_) return fail(SendErrorKind::Disconnected, std::move(value));
    auto& c = *core_;
    std::unique_lock lock(c.mutex);
    if (c.send_refused()) return fail(SendErrorKind::Disconnected, std::move(value));
    const bool room = c.rendezvous() ? c.items.empty() && c.waiting_receivers > 0 : c.has_room();
    if (!room) return fail(SendErrorKind::Full, std::move(value));
    c.items.push_back(std::move(value));
    if (c.rendezvous()) ++c.placed;
    c.readable.notify_one();
    return {};
  }

  // Ends the channel for every sender: later sends fail, receivers drain what is queued and then
  // get Disconnected.
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    core_->readable.notify_all();
    core_->writable.notify_all();
  }

  // True when the receiver is gone or the channel was closed: sends would fail.
  bool disconnected() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->send_refused();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::Core<T>> core) noexcept : core_(std::move(core)) {}

  static std::unexpected<SendError<T>> fail(SendErrorKind kind, T value) {
    return std::unexpected<SendError<T>>(SendError<T>{kind, std::move(value)});
  }

  void release() noexcept {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) core_->readable.notify_all();
    }
    core_.reset();
  }

  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, waiting as long as it takes; Disconnected once the channel is drained and no
  // value can come any more.
  std::expected<T, RecvError> recv() { return receive(nullptr); }

  // The next value if one arrives by the deadline; Timeout when none did, Disconnected when none
  // can come any more.
  std::expected<T, RecvError> recv_until(Instant deadline) { return receive(&deadline); }

  // recv_until(now + timeout). A timeout too long to express as an instant (or longer than a
  // century) means no deadline; a timeout of zero or less still takes a value that is ready.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    const Instant now = Clock::now();
    if (timeout <= std::chrono::duration<Rep, Period>::zero()) return recv_until(now);
    const std::chrono::duration<double> wanted(timeout);
    const std::chrono::duration<double> room(Instant::max() - now);
    if (wanted >= room / 2 || wanted >= std::chrono::hours(24 * 365 * 100)) return recv();
    return recv_until(now + std::chrono::ceil<Clock::duration>(timeout));
  }

  // A value that is ready now; Empty when none is, Disconnected when none can come any more.
  std::expected<T, RecvError> try_recv() {
    if (!core_) return std::unexpected(RecvError::Disconnected);
    auto& c = *core_;
    std::unique_lock lock(c.mutex);
    if constexpr (std::is_same_v<T, Instant>) {
      if (c.is_tick) {
        if (!c.receiver_alive) return std::unexpected(RecvError::Disconnected);
        const Instant now = Clock::now();
        if (now < c.next_tick) return std::unexpected(RecvError::Empty);
        const Instant delivery = c.next_tick;
        c.next_tick = now + c.period;
        return delivery;
      }
    }
    if (!c.receiver_alive) return std::unexpected(RecvError::Disconnected);
    if (!c.items.empty()) return take(c);
    if (c.drained_and_done()) return std::unexpected(RecvError::Disconnected);
    return std::unexpected(RecvError::Empty);
  }

  // Stops receiving: every send fails from now on, queued values are dropped (on a rendezvous
  // channel the blocked sender gets its value back), and receives through this object return
  // Disconnected. Destroying the receiver does the same.
  void close() noexcept {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return;
      core_->receiver_alive = false;
      if (!core_->rendezvous()) dropped.swap(core_->items);
      core_->readable.notify_all();
      core_->writable.notify_all();
    }
    // The dropped values are destroyed outside the lock: they may own senders of this channel.
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_channel(std::size_t capacity);
  friend Receiver<Instant> tick(Clock::duration period);

  explicit Receiver(std::shared_ptr<detail::Core<T>> core) noexcept : core_(std::move(core)) {}

  static T take(detail::Core<T>& c) {
    T value = std::move(c.items.front());
    c.items.pop_front();
    if (c.rendezvous()) {
      ++c.taken;
      c.writable.notify_all();
    } else {
      c.writable.notify_one();
    }
    return value;
  }

  std::expected<T, RecvError> receive(const Instant* deadline) {
    if (!core_) return std::unexpected(RecvError::Disconnected);
    auto& c = *core_;
    if constexpr (std::is_same_v<T, Instant>) {
      if (c.is_tick) return receive_tick(c, deadline);
    }
    std::unique_lock lock(c.mutex);
    const auto ready = [&] { return !c.items.empty() || c.drained_and_done(); };
    ++c.waiting_receivers;
    bool got = true;
    if (deadline == nullptr) {
      c.readable.wait(lock, ready);
    } else {
      got = c.readable.wait_until(lock, *deadline, ready);
    }
    --c.waiting_receivers;
    if (!c.items.empty() && c.receiver_alive) return take(c);
    if (!got) return std::unexpected(RecvError::Timeout);
    return std::unexpected(RecvError::Disconnected);
  }

  // A tick channel has no senders: the next instant is reserved under the lock, then awaited.
  static std::expected<T, RecvError> receive_tick(detail::Core<T>& c, const Instant* deadline) {
    Instant delivery;
    bool timed_out = false;
    {
      std::lock_guard lock(c.mutex);
      if (!c.receiver_alive) return std::unexpected(RecvError::Disconnected);
      delivery = c.next_tick;
      if (deadline != nullptr && *deadline < delivery) {
        timed_out = true;
      } else {
        c.next_tick = std::max(delivery, Clock::now()) + c.period;
      }
    }
    if (timed_out) {
      std::this_thread::sleep_until(*deadline);
      return std::unexpected(RecvError::Timeout);
    }
    std::this_thread::sleep_until(delivery);
    return delivery;
  }

  std::shared_ptr<detail::Core<T>> core_;
};

namespace detail {
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<Core<T>>();
  core->capacity = capacity;
  core->senders = 1;
  return {Sender<T>(core), Receiver<T>(core)};
}
}  // namespace detail

// A channel that holds up to `capacity` values; 0 makes it a rendezvous channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  return detail::make_channel<T>(capacity);
}

// A channel on which sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return detail::make_channel<T>(detail::kUnbounded);
}

// A channel on which every send waits until a receiver takes the value.
template <class T>
std::pair<Sender<T>, Receiver<T>> rendezvous() {
  return detail::make_channel<T>(0);
}

// A receiver that yields an instant every `period`, the first one period after this call. Each
// value is the instant the tick was due; a receiver that falls behind gets the overdue tick at
// once and the next one a full period later, so ticks do not pile up. Never disconnects.
inline Receiver<Instant> tick(Clock::duration period) {
  auto core = std::make_shared<detail::Core<Instant>>();
  core->is_tick = true;
  core->period = period < Clock::duration::zero() ? Clock::duration::zero() : period;
  core->next_tick = Clock::now() + core->period;
  return Receiver<Instant>(std::move(core));
}

}  // namespace base::channel
