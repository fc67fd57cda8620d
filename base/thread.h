// Named threads. A thread started here carries its full name for the logs (`current_name`), while
// the kernel, which keeps at most 15 bytes, gets the name cut at a UTF-8 boundary (what `ps` and
// debuggers show). The stack size can be chosen: the program's start-up context needs 8 MiB,
// other threads take the system default. An exception that escapes a thread body is not lost: it
// is logged as an error under the target "base::thread" with the thread's name, the thread ends
// normally and the process goes on -- the same as a failure reported at the thread boundary --
// and `join` hands the exception to the joiner, who may rethrow it. A detached thread's failure
// is only logged. Everything the body captured is destroyed on the thread as soon as the body
// returns, so channel senders it held disconnect without waiting for a join.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::thread {

// Linux's limit on a thread's name, without the terminating NUL.
inline constexpr std::size_t kKernelNameBytes = 15;

struct Options {
  // Full name for the logs; empty leaves the kernel name inherited from the creating thread.
  std::string name;
  // Stack size in bytes; 0 takes the system default. Raised to the platform minimum and rounded
  // up to whole pages.
  std::size_t stack_size = 0;
};

namespace detail {
struct State;
}  // namespace detail

// A started thread. Move-only; a thread still joinable when its handle is destroyed or assigned
// over is joined then, so the captures of a body never outlive what they refer to by accident.
class Thread {
 public:
  Thread() noexcept = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  bool joinable() const noexcept { return state_ != nullptr; }

  // Waits for the thread to end. Returns the exception that escaped its body, or null. Must not
  // be called from the thread itself.
  std::exception_ptr join();

  // Lets the thread run on by itself; the handle becomes empty.
  void detach();

  // The full name the thread was started with.
  const std::string& name() const;

 private:
  friend Result<Thread> spawn(Options options, std::move_only_function<void()> body);
  explicit Thread(std::shared_ptr<detail::State> state) noexcept;

  std::shared_ptr<detail::State> state_;
};

// Starts `body` on a new thread. Fails when the system refuses the thread (resources, an
// unusable stack size); the error carries the errno value and its text.
Result<Thread> spawn(Options options, std::move_only_function<void()> body);

// The full name of the calling thread when it was started by `spawn` with a name, or given one
// with `set_current_name`; empty otherwise. Valid until the thread ends.
std::string_view current_name() noexcept;

// Names the calling thread (the main thread, a pool worker): full name for the logs, truncated
// name for the kernel.
void set_current_name(std::string_view name);

// The name given to the kernel for a full name: at most 15 bytes, never splitting a UTF-8
// sequence; a NUL byte ends it.
std::string kernel_name(std::string_view name);

}  // namespace base::thread
