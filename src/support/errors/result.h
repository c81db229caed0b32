#pragma once

#include <optional>
#include <utility>

#include "support/errors/error.h"

namespace errors {

/// The outcome of an operation that gives a value: either the value or an error, never both.
/// A `Result` built from an empty `Error` holds neither; `Ok()` is then false and `Err()` reads
/// "result holds no value", so a caller that forgot to set either still sees a failure.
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
  T& Value() & { return *value_; }
  const T& Value() const& { return *value_; }
  T&& Value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace errors
