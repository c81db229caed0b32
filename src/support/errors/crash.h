#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/errors/error.h"
#include "support/errors/result.h"

namespace errors {

/// A crash caught at a boundary: an exception that escaped the code run there. Holds the text of
/// what was thrown and the call stack where it was caught; its text is
/// "<name>-Recovered:<value> Stack Trace :: <stack>". Made by `Recover`, never thrown.
class Crash final : public ErrorDetail {
 public:
  Crash(std::string name, std::string value, std::string stack)
      : name_(std::move(name)), value_(std::move(value)), stack_(std::move(stack)) {}
  std::string Text() const override;
  /// What was thrown: what() of a std::exception, the text of a thrown errors::Error ("<nil>"
  /// for an empty one), a thrown std::string or C string, else "unknown exception".
  const std::string& Value() const { return value_; }
  /// The call stack where the crash was caught, one frame per line; empty when it could not be taken.
  const std::string& Stack() const { return stack_; }

 private:
  std::string name_;
  std::string value_;
  std::string stack_;
};

/// The crash being handled, as an error whose detail is a Crash named `name`. Must be called
/// inside a catch block. When memory runs out on the way, gives one made in advance whose value
/// is "unknown exception", with no name and no stack. Never throws.
Error CaughtCrash(std::string_view name) noexcept;

/// Runs `fn` on the caller's thread so that a crash of it (any exception escaping it) ends here:
/// gives what `fn` gives (an empty Error for a `void` one, a Result for one giving a value) or the
/// crash as a CaughtCrash error. The caller logs and answers it. Never throws.
template <class Fn>
auto Recover(std::string_view name, Fn&& fn) noexcept {
  using Value = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<Value>) {
    try {
      fn();
      return Error{};
    } catch (...) {
      return CaughtCrash(name);
    }
  } else {
    try {
      return Result<Value>(fn());
    } catch (...) {
      return Result<Value>(CaughtCrash(name));
    }
  }
}

}  // namespace errors
