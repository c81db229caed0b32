#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/io/sink.h"

namespace json {

/// Appends `text` to `out` as a quoted JSON string. Besides the escapes JSON requires (\" \\ \n
/// \r \t \b \f, other control bytes as \u00XX in lower-case hex) it writes '<' '>' '&' as \u003c
/// \u003e \u0026 and U+2028/U+2029 as \u2028/\u2029, so that the text is safe inside HTML and
/// JavaScript; each byte that is not part of a valid UTF-8 sequence becomes \ufffd. Runs of bytes
/// that need no escape are copied at once, so large texts go through quickly.
void AppendString(std::string& out, std::string_view text);

/// Appends `value` to `out` in decimal, as a JSON number.
template <std::integral Integer>
void AppendInteger(std::string& out, Integer value) {
  char buf[24];  // every 64-bit integer fits, so the conversion cannot fail
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

/// Writes `text` into `out` as a quoted JSON string, escaped exactly as AppendString does; the
/// text passes through the sink's bounded buffer and is never held escaped as a whole.
void WriteString(io::Sink& out, std::string_view text);

/// Appends and writes `first` followed by `second` as one quoted JSON string, byte for byte as
/// AppendString of their join, without joining them (a large text behind a short one is never
/// copied to put the short one in front).
void AppendString(std::string& out, std::string_view first, std::string_view second);
void WriteString(io::Sink& out, std::string_view first, std::string_view second);

/// The length of `text` as a quoted JSON string, escaped exactly as AppendString does, without
/// making it.
std::size_t QuotedSize(std::string_view text);

/// `text` as a quoted JSON string (AppendString into a new string).
std::string Quote(std::string_view text);

/// `text` made safe to show in an error or log text: valid UTF-8 stays, control bytes (and DEL)
/// become '?', and each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string PrintableText(std::string_view text);

}  // namespace json
