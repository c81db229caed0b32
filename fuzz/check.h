#pragma once

// Support shared by the fuzzer programs: a property check that stops the run (the fuzzer keeps
// the input that broke it), and helpers used by more than one target.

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

}  // namespace fuzzcheck

#define FUZZ_CHECK(cond)                                    \
  do {                                                      \
    if (!(cond)) fuzzcheck::fail(#cond, __FILE__, __LINE__); \
  } while (0)
