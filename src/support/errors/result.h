#pragma once

#include <optional>
#include <utility>

#include "support/errors/error.h"

namespace errors {

/// Ends the process with a message naming `err`: a Result's value was read while it held an error.
[[noreturn]] void AbortOnMissingValue(const Error& err) noexcept;

/// The outcome of an operation that gives a value: either the value or an error, never both.
/// A `Result` built from an empty `Error` holds neither; `Ok()` is then false and `Err()` reads
/// "result holds no value", so a caller that forgot to set either still sees a failure.
/// Reading the value of a Result that holds an error (`*`, `->`, `Value()`) aborts with a message
/// in builds without NDEBUG; release builds do not check.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, as a return value
  Result(Error err) : err_(err ? std::move(err) : New("result holds no value")) {}  // NOLINT

  bool Ok() const { return value_.has_value(); }
  explicit operator bool() const { return Ok(); }
  /// The error; empty when there is a value.
  const Error& Err() const { return err_; }

  /// The value; only to be called when `Ok()`.
  T& Value() & { return checked(); }
  const T& Value() const& { return checked(); }
  T&& Value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }

 private:
  T& checked() {
#ifndef NDEBUG
    if (!value_) AbortOnMissingValue(err_);
#endif
    return *value_;
  }
  const T& checked() const {
#ifndef NDEBUG
    if (!value_) AbortOnMissingValue(err_);
#endif
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace errors
