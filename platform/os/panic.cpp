/*
 * Turns a caught exception into a PanicInfo and passes it to the hook kept in hook_slot, which is
 * read and written only under hook_mutex. report_panic is the common route: boundaries call it
 * directly, and terminate_handler calls it for an exception that nobody caught. An InternalError
 * brings the stack it recorded when constructed, while other exceptions get the stack of the place
 * that reports them.
 */
#include "platform/os/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>

#include <fmt/core.h>

namespace platform_os {

namespace {

// Deeper stacks are cut here and lose their outermost frames.
constexpr int kMaxFrames = 128;

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

// Empty means the default hook.
PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}

std::terminate_handler previous_terminate = nullptr;

// backtrace_symbols gives "module(mangled+0xoff) [0xaddr]"; the mangled part is demangled when
// present, so the frame reads as the function it is.
std::string describe_frame(const char* symbol) {
  // For example "app(_ZN3foo3barEv+0x1c) [0x5510]" becomes "foo::bar()+0x1c (app)". With
  // "app(+0x1c) [0x5510]" the plus directly follows the parenthesis, so there is no name and the
  // text stays as it is.
  std::string_view text(symbol);
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(text);
  }
  std::string mangled(text.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  // A plain C name such as main does not demangle, and the raw text is kept.
  if (status != 0 || !demangled) return std::string(text);
  auto close = text.find(')', plus);
  std::string_view offset =
      text.substr(plus, close == std::string_view::npos ? std::string_view::npos : close - plus);
  return fmt::format("{}{} ({})", demangled.get(), offset, text.substr(0, open));
}

void terminate_handler() {
  // Without a current exception, as when std::terminate is called directly, nothing is reported
  // and the process still ends.
  if (auto failure = std::current_exception()) report_panic(failure);
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

// Not inlined, so that its return address marks the caller's frame: the stack starts there,
// however many frames the unwinder itself adds on top.
[[gnu::noinline]] Backtrace capture_backtrace(std::size_t skip) {
  void* frames[kMaxFrames];
  const auto n = static_cast<std::size_t>(std::max(::backtrace(frames, kMaxFrames), 0));
  void* caller = __builtin_return_address(0);
  std::size_t first = 0;
  // With 10 frames, the caller found at index 1 and a skip of 1, the result is frames 2 to 9. If
  // the caller is not found, counting starts at index 0; a skip past the end gives an empty stack.
  for (std::size_t i = 0; i < n; ++i) {
    if (frames[i] == caller) {
      first = i;
      break;
    }
  }
  first += skip;
  Backtrace out;
  if (n > first) out.frames.assign(frames + first, frames + n);
  return out;
}

std::string format_backtrace(const Backtrace& backtrace) {
  std::string out;
  if (backtrace.frames.empty()) return out;
  // The symbols are one malloc block, strings included, so a single free releases them. A null
  // result falls back to bare addresses.
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      ::backtrace_symbols(backtrace.frames.data(), static_cast<int>(backtrace.frames.size())),
      &std::free);
  for (std::size_t i = 0; i < backtrace.frames.size(); ++i) {
    std::string frame = symbols ? describe_frame(symbols.get()[i])
                                : fmt::format("{}", backtrace.frames[i]);
    out += fmt::format("{:>4}: {}\n", i, frame);
  }
  return out;
}

// The stack starts at the raise site, not inside this constructor.
[[gnu::noinline]] InternalError::InternalError(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {
  backtrace_ = capture_backtrace(1);
}

std::string PanicInfo::description() const {
  return fmt::format("{}:{}:{}: {}", file, line, column, message);
}

PanicHook take_hook() {
  std::lock_guard lock(hook_mutex());
  PanicHook hook = std::exchange(hook_slot(), PanicHook{});
  if (!hook) hook = default_hook;
  return hook;
}

void set_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void default_hook(const PanicInfo& info) {
  std::string text = fmt::format("panic at {}\n{}", info.description(),
                                 format_backtrace(info.backtrace));
  // Written in one call so that panics of several threads do not mix their lines.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

PanicInfo panic_info(std::exception_ptr failure, std::source_location boundary) {
  PanicInfo info;
  info.file = boundary.file_name();
  info.line = boundary.line();
  info.column = boundary.column();
  if (!failure) {
    info.message = "unknown failure";
    info.backtrace = capture_backtrace();
    return info;
  }
  try {
    // Rethrowing gives access to the exception's type. InternalError derives from std::exception,
    // so its handler must stay first or its own location and stack would be lost.
    std::rethrow_exception(failure);
  } catch (const InternalError& e) {
    info.message = e.what();
    info.file = e.where().file_name();
    info.line = e.where().line();
    info.column = e.where().column();
    info.backtrace = e.backtrace();
    return info;
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    info.message = fmt::format("exception of type {}", type ? type->name() : "unknown");
  }
  info.backtrace = capture_backtrace();
  return info;
}

void report_panic(std::exception_ptr failure, std::source_location boundary) {
  try {
    PanicInfo info = panic_info(failure, boundary);
    PanicHook hook;
    {
      std::lock_guard lock(hook_mutex());
      // Copied under the lock and called after it is released, so a hook may itself call take_hook
      // or set_hook without a deadlock.
      hook = hook_slot();
    }
    if (hook) {
      hook(info);
    } else {
      default_hook(info);
    }
  } catch (...) {
  }
}

void install_terminate_handler() {
  static std::once_flag once;
  // A second installation would record terminate_handler as its own predecessor, and it would then
  // call itself without end.
  std::call_once(once, [] { previous_terminate = std::set_terminate(terminate_handler); });
}

}  // namespace platform_os
