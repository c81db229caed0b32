#pragma once

#include <string>
#include <string_view>

#include "support/errors/error.h"

namespace encoding {

/// Standard Base64 text of `data` (RFC 4648 alphabet, '=' padding, no line breaks).
std::string Base64Encode(std::string_view data);

/// Appends the standard Base64 text of `data` to `out`.
void AppendBase64(std::string& out, std::string_view data);

/// Decodes standard Base64 text into `out` (replacing its contents). Padding is required; CR and
/// LF are skipped wherever they appear; bits left over in the last quantum are ignored. A bad
/// character, bad padding, a missing quantum part or data after the padding fails with
/// "illegal base64 data at input byte N", N being the offset in `text` (skipped line breaks
/// included) of the first byte found bad. On failure `out` holds the bytes of the quanta decoded
/// before the bad one.
///
/// The bytes are written straight into `out`, sized once from the length of `text` (its storage
/// is reused when large enough); `spare` more bytes of capacity are kept beyond that size, for a
/// reader that scans the result in 16-byte steps past its end.
errors::Error Base64Decode(std::string_view text, std::string& out, std::size_t spare = 0);

}  // namespace encoding
