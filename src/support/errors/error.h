#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace errors {

/// The detail behind an error value. Most errors are plain texts; other kinds (a failed system
/// call, a coded error with a stack and a cause, a caught crash) derive from it and are told apart
/// with `Error::As`.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  /// The error's text, as `Error::Text` gives it.
  virtual std::string Text() const = 0;
};

/// An error value: empty when there is no error, otherwise a shared, immutable detail with a text.
/// Copies are cheap and share the detail. `Error{}` is "no error"; `errors::New("x")` makes one.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorDetail> detail) : detail_(std::move(detail)) {}

  /// True when this holds an error.
  explicit operator bool() const { return detail_ != nullptr; }
  bool Ok() const { return detail_ == nullptr; }
  /// The error's text; "" when there is no error.
  std::string Text() const;
  const std::shared_ptr<const ErrorDetail>& Detail() const { return detail_; }

  /// The detail as a derived kind, or nullptr when it is another kind (or there is no error).
  template <class T>
  std::shared_ptr<const T> As() const {
    return std::dynamic_pointer_cast<const T>(detail_);
  }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

/// A plain error whose text is the given text.
Error New(std::string text);

/// The detail of a failed system call: what was being done and the system's error number. Its
/// text is "<what>: <system text>" ("<system text>" alone when `what` is empty).
class SystemError : public ErrorDetail {
 public:
  SystemError(std::string what, int errnum) : what_(std::move(what)), errnum_(errnum) {}
  std::string Text() const override;
  const std::string& What() const { return what_; }
  int Errno() const { return errnum_; }

 private:
  std::string what_;
  int errnum_;
};

/// The one constructor of system-call failures: keeps `errnum` for callers that decide by it.
Error SysError(std::string what, int errnum);
/// The system error number of a SystemError (or a kind derived from it); 0 otherwise.
int ErrnoOf(const Error& err);

}  // namespace errors
