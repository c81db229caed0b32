#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "task/messages.h"

namespace task {

/// Reads the task JSON in place with the fast reader: the same reading rules as
/// DecodeInputMessage, for the documents that the fast reader takes whole. `text` is used as the
/// parser's scratch space (strings are unescaped where they stand) and, on success, becomes the
/// script body's storage, so a large body is neither copied nor held twice; it must have 15
/// bytes of spare capacity past its size (see encoding::Base64Decode's `spare`).
///
/// Gives the task, or an error for anything it does not take (malformed JSON, a type the field
/// cannot hold, an integer that does not fit, a time that does not parse, deep nesting, numbers
/// the full reader would refuse, invalid UTF-8, a text of 4 GiB or more...), with `text` spoiled:
/// the full reader must then be given the original bytes and its answer stands. The error is
/// always kNotTaken, never a reason of its own.
errors::Result<ScriptPluginInputMessage> FastDecodeInputMessage(std::string& text);

/// The error text of a document the fast reader does not take.
inline constexpr std::string_view kNotTaken = "not taken by the fast reader";

/// The error of a failed task intake: the step that failed and the error it gave (the error's
/// text is that error's). For a JSON failure, `decoded` is the Base64-decoded text that the JSON
/// reader refused (the handler logs it).
class InputError : public errors::ErrorDetail {
 public:
  enum class Step { Base64, JSON };
  InputError(Step failedStep, errors::Error why, std::string decodedText)
      : step(failedStep), cause(std::move(why)), decoded(std::move(decodedText)) {}
  std::string Text() const override { return cause.Text(); }

  Step step;
  errors::Error cause;
  std::string decoded;
};

/// The task from its Base64 text, as the request carries it: decoded into one buffer of the
/// right size, read by the fast reader in that buffer, which then holds the script body. When
/// the fast reader does not take the text, the text is decoded again and read by the full reader
/// (DecodeInputMessage), so that every error, its text and offset, and every accepted odd case is
/// exactly the full reader's. A failure's detail is an InputError.
errors::Result<ScriptPluginInputMessage> DecodeTaskInput(std::string_view base64Text);

}  // namespace task
