#pragma once

// Small text helpers shared by every package: ASCII letter case, replacing every occurrence of a
// text, trimming ASCII white space, and strict decimal integers.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/errors/result.h"

namespace text {

/// `s` with the ASCII letters A-Z lowered; every other byte unchanged.
std::string ToLower(std::string_view s);

/// `s` with every occurrence of `from` (not empty) replaced by `to`, left to right.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

/// `s` without the ASCII white space (space, \t, \n, \v, \f, \r) at its two ends.
std::string_view TrimSpace(std::string_view s);

/// A decimal integer with an optional '+' or '-' and nothing else (no blanks, no line feed).
/// Errors: `parsing "<s>": invalid syntax`, `parsing "<s>": value out of range`.
errors::Result<std::int64_t> ParseInt64(std::string_view s);

/// Decimal digits only (no sign, no blanks), fitting 32 bits unsigned; the same error texts.
errors::Result<std::uint32_t> ParseUint32(std::string_view s);

}  // namespace text
