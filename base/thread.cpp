/*
 * Starts named POSIX threads with a chosen stack size and hands a failure in the body to whoever
 * joins. spawn puts name and body into a State shared by the Thread handle and the new thread; run
 * names the thread, calls the body and stores any exception there. join waits and takes that
 * exception, while detach just drops the handle's share. A handle that is destroyed or assigned
 * over joins first, so both can block.
 */
#include "base/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cxxabi.h>
#include <cerrno>
#include <climits>
#include <limits>
#include <typeinfo>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"

namespace base::thread {

namespace detail {

struct State {
  std::string name;
  std::move_only_function<void()> body;
  // Written by the thread before it ends and read after pthread_join, so it needs no lock.
  std::exception_ptr failure;
  pthread_t handle{};
};

}  // namespace detail

namespace {

// current_name returns a view of this, valid until the thread is renamed or ends.
thread_local std::string this_thread_name;

void name_this_thread(std::string_view name) {
  this_thread_name.assign(name);
  // With no name given, the kernel name stays as it was.
  if (name.empty()) return;
  const std::string short_name = kernel_name(name);
  // Failure to set the kernel name only affects what tools show; the full name is kept.
  (void)pthread_setname_np(pthread_self(), short_name.c_str());
}

// Rethrows to learn the type. The text is copied into a string, because what() belongs to the
// exception.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? fmt::format("exception of type {}", type->name())
                           : std::string("unknown exception");
  }
}

void* run(void* arg) {
  // The thread holds its own reference: a detached thread's state lives until the body ends.
  std::shared_ptr<detail::State> state(
      std::move(*static_cast<std::shared_ptr<detail::State>*>(arg)));
  // Once the thread has started, freeing this box is its job; spawn frees it only when
  // pthread_create fails.
  delete static_cast<std::shared_ptr<detail::State>*>(arg);
  name_this_thread(state->name);
  try {
    state->body();
    // Destroys the captures here on the thread, not wherever the last reference to the state
    // happens to go.
    state->body = nullptr;
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds through here and must be allowed to finish.
    throw;
  } catch (...) {
    state->body = nullptr;
    state->failure = std::current_exception();
    log::error("base::thread", "thread \"{}\" ended with an unexpected failure: {}", state->name,
               describe(state->failure));
  }
  return nullptr;
}

// Raises the size to the minimum, then rounds up to whole pages: with 4096-byte pages and a
// minimum of 16384, 20000 becomes 20480. ok turns false if rounding would overflow.
std::size_t usable_stack_size(std::size_t requested, bool& ok) {
  ok = true;
  const long page_value = sysconf(_SC_PAGESIZE);
  const std::size_t page = page_value > 0 ? static_cast<std::size_t>(page_value) : 4096;
  // PTHREAD_STACK_MIN is a run-time value of type long in current glibc.
  const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  const std::size_t size = requested < minimum ? minimum : requested;
  if (size > std::numeric_limits<std::size_t>::max() - (page - 1)) {
    ok = false;
    return 0;
  }
  return (size + page - 1) / page * page;
}

}  // namespace

Thread::Thread(std::shared_ptr<detail::State> state) noexcept : state_(std::move(state)) {}

Thread::Thread(Thread&& other) noexcept : state_(std::move(other.state_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The old thread must end before its state is replaced; a failure it left is dropped here,
    // though run has logged it.
    if (joinable()) join();
    state_ = std::move(other.state_);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable()) join();
}

std::exception_ptr Thread::join() {
  // A null result means a clean end or a handle with no thread, as after an earlier join.
  if (!state_) return nullptr;
  const int rc = pthread_join(state_->handle, nullptr);
  if (rc != 0) {
    // Only a self-join or a foreign handle gets here: a programming error with no safe way on.
    log::error("base::thread", "cannot join thread \"{}\": {}", state_->name,
               Error::from_errno(rc, "").message);
    std::terminate();
  }
  // Taken before the reset, which may destroy the state.
  std::exception_ptr failure = std::move(state_->failure);
  state_.reset();
  return failure;
}

void Thread::detach() {
  if (!state_) return;
  (void)pthread_detach(state_->handle);
  // The thread goes on with its own reference, and a later failure is only logged.
  state_.reset();
}

const std::string& Thread::name() const {
  // Static, so that a handle without a thread can still return a reference.
  static const std::string none;
  return state_ ? state_->name : none;
}

Result<Thread> spawn(Options options, std::move_only_function<void()> body) {
  auto state = std::make_shared<detail::State>();
  state->name = std::move(options.name);
  state->body = std::move(body);

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return std::unexpected(Error::from_errno(rc, "cannot start a thread"));
  // 0 keeps the system's default stack size.
  if (options.stack_size != 0) {
    bool ok = false;
    const std::size_t size = usable_stack_size(options.stack_size, ok);
    rc = ok ? pthread_attr_setstacksize(&attr, size) : EINVAL;
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      // The message uses state->name, since options.name has been moved from.
      return std::unexpected(
          Error::from_errno(rc, fmt::format("cannot give thread \"{}\" a stack of {} bytes",
                                            state->name, options.stack_size)));
    }
  }
  // pthread_create passes one raw pointer, and the thread may read it after spawn has returned, so
  // the reference travels in a heap box.
  auto* arg = new std::shared_ptr<detail::State>(state);
  rc = pthread_create(&state->handle, &attr, run, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return std::unexpected(
        Error::from_errno(rc, fmt::format("cannot start thread \"{}\"", state->name)));
  }
  return Thread(std::move(state));
}

std::string_view current_name() noexcept { return this_thread_name; }

void set_current_name(std::string_view name) { name_this_thread(name); }

std::string kernel_name(std::string_view name) {
  // The kernel takes a C string, so a name ends at its first NUL; without one, find gives npos and
  // the name stays whole.
  name = name.substr(0, name.find('\0'));
  return std::string(name.substr(0, utf8::floor_boundary(name, kKernelNameBytes)));
}

}  // namespace base::thread
