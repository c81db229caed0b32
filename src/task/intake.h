#pragma once

#include <string>
#include <string_view>

#include "support/errors/error.h"
#include "task/messages.h"

namespace task {

/// Reads the task JSON in place with the fast reader: the same reading rules as
/// DecodeInputMessage, for the documents that the fast reader takes whole. `text` is used as the
/// parser's scratch space (strings are unescaped where they stand) and, on success, becomes the
/// script body's storage, so a large body is neither copied nor held twice; it must have 15
/// bytes of spare capacity past its size (see encoding::Base64Decode's `spare`).
///
/// Gives true with the task in `out`; false for anything it does not take (malformed JSON, a
/// type the field cannot hold, an integer that does not fit, a time that does not parse, deep
/// nesting, numbers the full reader would refuse, invalid UTF-8, a text of 4 GiB or more...),
/// with `out` untouched and `text` spoiled: the full reader must then be given the original bytes
/// and its answer stands. It never gives an error text of its own.
bool FastDecodeInputMessage(std::string& text, ScriptPluginInputMessage& out);

/// A failed task intake: the step that failed and its error. For a JSON failure, `decoded` is
/// the Base64-decoded text that the JSON reader refused (the handler logs it).
struct InputFailure {
  enum class Step { None, Base64, JSON };
  Step step = Step::None;
  errors::Error err;
  std::string decoded;

  explicit operator bool() const { return step != Step::None; }
};

/// The task from its Base64 text, as the request carries it: decoded into one buffer of the
/// right size, read by the fast reader in that buffer, which then holds the script body. When
/// the fast reader does not take the text, the text is decoded again and read by the full reader
/// (DecodeInputMessage), so that every error, its text and offset, and every accepted odd case is
/// exactly the full reader's. On failure `out` is untouched.
InputFailure DecodeTaskInput(std::string_view base64Text, ScriptPluginInputMessage& out);

}  // namespace task
