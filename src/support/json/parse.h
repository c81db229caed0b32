#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/errors/result.h"

namespace json {

/// Reads the first JSON value of `text`; whatever follows that value is not looked at,
/// so "{} trailing" reads {}. Objects keep the last of several members with the same key.
///
/// Integers that fit neither int64 nor uint64 (such as 9223372036854775808 as a signed value or
/// 18446744073709551616) are not turned into floats: they are kept as a big-integer marker (see
/// IsBigInteger) that every binder refuses. Nesting is limited to kMaxDepth levels.
///
/// Errors: empty or white-space-only input, and input that ends inside a value, give
/// "unexpected end of JSON input"; other malformed input gives "json: syntax error at byte offset N
/// ..." with the offset of the byte where the error was found. Error texts never contain bytes of
/// the input.
errors::Result<nlohmann::json> Parse(std::string_view text);

/// Deepest nesting of arrays and objects that Parse accepts.
inline constexpr int kMaxDepth = 10000;

/// True when `value` is the marker Parse leaves for an integer that does not fit 64 bits.
bool IsBigInteger(const nlohmann::json& value);
/// The integer's text as written in the input (sign and digits) for a big-integer marker; "" for
/// any other value.
std::string BigIntegerText(const nlohmann::json& value);

/// The compact JSON text of a scalar `value`, bytes that are not valid UTF-8 replaced, for readers
/// that match the raw text of a member; "" for an array or an object, which is never such a text
/// whatever it holds (and whose writing would recurse as deep as it nests).
std::string ScalarText(const nlohmann::json& value);

}  // namespace json
