#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/errors/error.h"

namespace errors {

/// Extra values a coded error may carry, by name.
using Data = std::map<std::string, std::string>;

/// Return addresses of a call stack, innermost first.
using Stack = std::vector<const void*>;

/// The most return addresses a coded error keeps.
inline constexpr std::size_t kMaxFrames = 32;

/// A coded error: an error code, the error that caused it (may be none), the call stack where it
/// was made and an optional data table. Its text is the code alone, so that it can travel in a
/// header; its detailed forms, through the formatting verbs, add the stack and the cause:
///   %s   the code and a line end
///   %v   the code, a line end, the data line when there is data, the first frame, then the
///        cause formatted by %v and a line end when there is a cause
///   %+v  the same with every frame, the cause formatted by %+v
///   any other verb writes nothing.
/// A frame reads "\t\t<function>\n\t<file>:<line>\n" (AppendFrame); names are looked up only when
/// formatting. Made by `New(code, cause)` and `NewWithData`, never thrown.
class Exception final : public ErrorDetail {
 public:
  Exception(std::string code, Error cause, errors::Stack stack, std::optional<Data> data)
      : code_(std::move(code)), cause_(std::move(cause)), stack_(std::move(stack)), data_(std::move(data)) {}

  std::string Text() const override { return code_; }
  const std::string& Code() const { return code_; }
  /// The cause; empty when there is none.
  const Error& Cause() const { return cause_; }
  /// Return addresses captured when the error was made, starting in the caller of `New`.
  const errors::Stack& Stack() const { return stack_; }
  /// The data table; absent when none was given.
  const std::optional<Data>& DataTable() const { return data_; }

 private:
  std::string code_;
  Error cause_;
  errors::Stack stack_;
  std::optional<Data> data_;
};

/// A coded error with `code` and `cause` (may be empty) and no data; captures up to kMaxFrames
/// return addresses starting with the function that calls `New`.
Error New(std::string code, Error cause);

/// As `New(code, cause)`, with a data table.
Error NewWithData(std::string code, Error cause, Data data);

/// The frames of `err`'s stack and of the stack of each coded error among its causes, in the order
/// "%+v" writes them, as addresses the debug file of this build resolves to the calls
/// (ResolvableAddress in image.h of each return address less one), separated by blanks; empty when
/// `err` carries no stack.
std::string StackAddresses(const Error& err);

/// Appends the two-line form of one return address: "\t\t<function>\n\t<file>:<line>\n", with
/// "unknown" for a name or file that cannot be found and 0 for an unknown line.
void AppendFrame(std::string& out, const void* address);

}  // namespace errors
