#pragma once

// Support shared by the fuzzer programs: a property check that stops the run (the fuzzer keeps
// the input that broke it), and helpers used by more than one target.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzzcheck {

/// Reports a broken property with the text of the check and stops the process; the fuzzer
/// treats the abort as a crash and saves the input.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

/// Whether every byte of `text` is printable ASCII (blank to '~').
inline bool printableASCII(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) return false;
  }
  return true;
}

/// Whether `text` holds no ASCII control byte (no raw line break can end a log line or a header
/// early).
inline bool noControlBytes(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

/// Whether `text` is fit for a log line or a header value: well-formed UTF-8 (no overlong forms,
/// surrogates or code points past U+10FFFF) without control bytes. Texts from the input may be
/// quoted in it; raw line breaks and invalid bytes may not.
inline bool safeText(std::string_view text) {
  if (!noControlBytes(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = u >= 0xf0 ? 4 : u >= 0xe0 ? 3 : u >= 0xc2 ? 2 : 0;
    if (len == 0 || u > 0xf4 || i + len > text.size()) return false;
    std::uint32_t cp = u & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

}  // namespace fuzzcheck

#define FUZZ_CHECK(cond)                                    \
  do {                                                      \
    if (!(cond)) fuzzcheck::fail(#cond, __FILE__, __LINE__); \
  } while (0)
