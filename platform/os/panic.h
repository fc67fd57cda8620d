// Unexpected internal failures ("panics") and the one process-wide hook that hears of them.
// Code that finds itself in a state it cannot go on from throws `InternalError`, which records
// where it was raised (file, line, column) and the raising thread's call stack at that moment.
// A boundary that catches whatever escaped (a thread body, a command, a per-photo step) hands
// the exception to `report_panic` on the failing thread, which runs the hook once; exceptions
// that are not an `InternalError` (a library's, bad_alloc) carry the boundary's location and
// stack instead. An exception that escapes everything reaches the terminate handler installed by
// `install_terminate_handler`, which reports it the same way before the process aborts. The
// default hook writes the description to standard error; `take_hook` lets the program put its
// own in front and still call the default last.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace platform_os {

// The raising thread's call stack as return addresses, innermost first.
struct Backtrace {
  std::vector<void*> frames;
};

// The stack of the calling thread, without this function's own frame and `skip` more of its
// innermost callers.
Backtrace capture_backtrace(std::size_t skip = 0);

// One line per frame, "  N: symbol" (the demangled function where the dynamic symbol table
// names it, the module and offset otherwise).
std::string format_backtrace(const Backtrace& backtrace);

class InternalError : public std::exception {
 public:
  explicit InternalError(std::string message,
                         std::source_location where = std::source_location::current());

  const char* what() const noexcept override { return message_.c_str(); }
  const std::source_location& where() const noexcept { return where_; }
  const Backtrace& backtrace() const noexcept { return backtrace_; }

 private:
  std::string message_;
  std::source_location where_;
  Backtrace backtrace_;
};

struct PanicInfo {
  std::string message;
  // Source file (relative to the repository), line and column of the raise, or of the boundary
  // for exceptions that are not an InternalError.
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  Backtrace backtrace;

  // "<file>:<line>:<column>: <message>".
  std::string description() const;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Removes the installed hook and returns it; the default hook when none was set.
PanicHook take_hook();
// Installs `hook` for every later panic; an empty function restores the default.
void set_hook(PanicHook hook);

// The default hook: "panic at <description>" and the backtrace on standard error.
void default_hook(const PanicInfo& info);

// The failure information of a caught exception, as the hook would receive it.
PanicInfo panic_info(std::exception_ptr failure,
                     std::source_location boundary = std::source_location::current());

// Runs the hook for a caught exception (a null pointer reports "unknown failure"). The hook's
// own exceptions are swallowed: reporting never brings the boundary down.
void report_panic(std::exception_ptr failure,
                  std::source_location boundary = std::source_location::current());

// Installs, once per process, a terminate handler that reports the exception being handled (if
// any) and then calls the handler that was installed before it.
void install_terminate_handler();

}  // namespace platform_os
