// Failures are values: a function that can fail returns std::expected holding either its value or
// an error, and the caller decides, passing the error up until a command, thread or process
// boundary turns it into what the user or the log sees. Each library may define its own error
// type (an enum with a payload, a kind plus a message); `base::Error` is the plain errno-or-code
// plus English message that system-facing helpers share. libstdc++ 12 lacks the monadic members
// of std::expected, so `propagate` is the one-line way to hand a failure up without macros.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

struct Error {
  // errno value for failures of the system, otherwise 0 or a code the producing module documents.
  int code = 0;
  // English, built from fixed fragments and values, without a final full stop.
  std::string message;

  // "<context>: <description of the errno value>", e.g. "cannot open a.json: No such file or
  // directory". The description is the C library's untranslated English text.
  static Error from_errno(int code, std::string_view context);

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T, class E = Error>
using Result = std::expected<T, E>;

// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected<Error>(Error{code, std::move(message)});
}

// Hands the error of a failed result up unchanged:
//   auto bytes = base::file::read(path);
//   if (!bytes) return base::propagate(std::move(bytes));
// The result must hold an error.
template <class T, class E>
std::unexpected<E> propagate(std::expected<T, E>&& failed) {
  return std::unexpected<E>(std::move(failed).error());
}

template <class T, class E>
std::unexpected<E> propagate(const std::expected<T, E>& failed) {
  return std::unexpected<E>(failed.error());
}

// Hands the error up converted into the caller's error type:
//   if (!r) return base::propagate(std::move(r), [](base::Error e) { return MyError{...}; });
template <class T, class E, class F>
requires std::is_invocable_v<F, E&&>
auto propagate(std::expected<T, E>&& failed, F&& convert) {
  using Out = std::remove_cvref_t<std::invoke_result_t<F, E&&>>;
  return std::unexpected<Out>(std::forward<F>(convert)(std::move(failed).error()));
}

}  // namespace base
