#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/errors/error.h"

namespace exception {

/// Extra values an exception may carry, by name.
using Data = std::map<std::string, std::string>;

/// Return addresses of a call stack, innermost first.
using Stack = std::vector<const void*>;

/// The most return addresses an exception keeps.
inline constexpr std::size_t kMaxFrames = 32;

/// A coded error: an error code, the error that caused it (may be none), the call stack where it
/// was made and an optional data table. Its text is the code alone, so that it can travel in a
/// header; its detailed forms, through the formatting verbs, add the stack and the cause:
///   %s   the code and a line end
///   %v   the code, a line end, the data line when there is data, the first frame, then the
///        cause formatted by %v and a line end when there is a cause
///   %+v  the same with every frame, the cause formatted by %+v
///   any other verb writes nothing.
/// A frame reads "\t\t<function>\n\t<file>:<line>\n"; names are looked up only when formatting.
class Exception : public errors::ErrorDetail {
 public:
  /// The error code.
  virtual std::string Error() const = 0;
  /// The data table; absent when none was given.
  virtual const std::optional<exception::Data>& GetData() const = 0;
  virtual std::string GetErrorCode() const = 0;
  /// The cause; empty when there is none.
  virtual errors::Error GetInnerError() const = 0;
  /// Return addresses captured when the exception was made, starting in the caller of `New`.
  virtual const exception::Stack& GetStack() const = 0;

  std::string Text() const override { return Error(); }
};

/// An exception with `code` and `cause` (may be empty) and no data; captures up to 32 return
/// addresses starting with the function that calls `New`.
errors::Error New(std::string code, errors::Error cause);

/// As `New`, with a data table.
errors::Error NewWithData(std::string code, errors::Error cause, exception::Data data);

/// The frames of `err`'s stack and of the stack of each Exception among its causes, in the order
/// "%+v" writes them, as addresses the debug file of this build resolves to the calls
/// (ResolvableAddress in image.h of each return address less one), separated by blanks; empty when
/// `err` carries no stack.
std::string StackAddresses(const errors::Error& err);

/// Appends the two-line form of one return address: "\t\t<function>\n\t<file>:<line>\n", with
/// "unknown" for a name or file that cannot be found and 0 for an unknown line.
void AppendFrame(std::string& out, const void* address);

}  // namespace exception
