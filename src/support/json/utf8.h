#pragma once

#include <string_view>

namespace json {

/// True when `text` is well-formed UTF-8 as JSON readers take it: no overlong forms, no UTF-16
/// surrogate halves (U+D800..U+DFFF), nothing past U+10FFFF, no sequence cut short. Any byte
/// value, NUL included, may appear as a one-byte character. Runs of ASCII are checked 32 bytes
/// at a time, so a large script body costs about one pass over memory.
bool ValidUTF8(std::string_view text);

}  // namespace json
