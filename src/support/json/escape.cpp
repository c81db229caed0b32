#include "support/json/escape.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {
namespace {

// Class of each byte: 0 copied as it is, 1 needs an escape, 2 starts (or breaks) a multi-byte
// UTF-8 sequence.
constexpr std::array<std::uint8_t, 256> makeClasses() {
  std::array<std::uint8_t, 256> c{};
  for (int b = 0; b < 0x20; ++b) c[b] = 1;
  c['"'] = c['\\'] = c['<'] = c['>'] = c['&'] = 1;
  for (int b = 0x80; b < 0x100; ++b) c[b] = 2;
  return c;
}
constexpr std::array<std::uint8_t, 256> kClass = makeClasses();

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0 when the lead byte is not the
// start of one: stray continuation bytes, overlong forms, surrogates, values above U+10FFFF and
// sequences cut short all count as invalid, one byte at a time.
inline std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  unsigned char b0 = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  std::size_t left = static_cast<std::size_t>(end - p);
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// Where escaped text goes: a string it grows, or a bounded sink. Both take runs of bytes and
// single bytes; the escaping itself below is written once for both.
struct StringOut {
  std::string& s;
  void write(const char* p, std::size_t n) { s.append(p, n); }
  void put(char c) { s.push_back(c); }
};

struct SinkOut {
  io::Sink& s;
  void write(const char* p, std::size_t n) { s.Write(std::string_view(p, n)); }
  void put(char c) { s.Put(c); }
};

struct CountOut {
  std::size_t n = 0;
  void write(const char*, std::size_t len) { n += len; }
  void put(char) { ++n; }
};

// Writes the escape of `c` (a byte of class 1) at `to`; gives its length, 2 or 6.
inline std::size_t escapeInto(char* to, unsigned char c) {
  char second = 0;
  switch (c) {
    case '"': second = '"'; break;
    case '\\': second = '\\'; break;
    case '\n': second = 'n'; break;
    case '\r': second = 'r'; break;
    case '\t': second = 't'; break;
    case '\b': second = 'b'; break;
    case '\f': second = 'f'; break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(to, u, sizeof u);
      return sizeof u;
    }
  }
  to[0] = '\\';
  to[1] = second;
  return 2;
}

// The first byte in [p, end) that is not copied as it is (an escape, or a byte from 0x80 on),
// or `end`. Sixteen bytes at a time with SSE2 (every x86-64 processor has it), eight otherwise:
// most output is plain text, and this scan is what a large answer spends its time on.
inline const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 on are negative, so "below 0x20" also finds them.
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, lt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, gt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // Each test may flag bytes above a true hit (a borrow), never miss one: a word that passes
  // holds only plain bytes, and one that does not is looked at byte by byte.
  auto hasZero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t below20 = (w - 0x20 * kOnes) & ~w;
    if (((w | below20 | hasZero(w ^ ('"' * kOnes)) | hasZero(w ^ ('\\' * kOnes)) | hasZero(w ^ ('<' * kOnes)) |
          hasZero(w ^ ('>' * kOnes)) | hasZero(w ^ ('&' * kOnes))) &
         kHigh) != 0) {
      break;
    }
    p += 8;
  }
#endif
  while (p < end && kClass[*p] == 0) ++p;
  return p;
}

// Writes the escaped bytes of `text`, without the quotes.
template <class Out>
void writeEscaped(Out& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  const unsigned char* run = p;  // start of the bytes not yet copied
  auto flush = [&](const unsigned char* upTo) {
    if (upTo != run) out.write(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upTo - run));
  };
  while (p < end) {
    p = skipPlain(p, end);
    if (p == end) break;
    std::uint8_t cls = kClass[*p];
    if (cls == 2) {
      std::size_t n = utf8Length(p, end);
      if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        flush(p);
        out.write(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
        run = p;
      } else if (n == 0) {
        flush(p);
        out.write("\\ufffd", 6);
        ++p;
        run = p;
      } else {
        p += n;
      }
      continue;
    }
    // A run of bytes to escape (a text of NUL bytes is nothing else) is escaped into a small
    // block and written at once.
    flush(p);
    char block[6 * 64];
    std::size_t used = 0;
    do {
      used += escapeInto(block + used, *p);
      ++p;
    } while (p < end && kClass[*p] == 1 && used + 6 <= sizeof block);
    out.write(block, used);
    run = p;
  }
  flush(p);
}

template <class Out>
void writeQuoted(Out& out, std::string_view text) {
  out.put('"');
  writeEscaped(out, text);
  out.put('"');
}

// `first` then `second` as one quoted string, escaped as their join would be. A byte from 0xC2 on
// always starts a sequence, so the two texts escape apart exactly as they do joined, except for
// one valid sequence that starts in the last bytes of `first` and ends in `second`: that one is
// joined in a small block of its own.
template <class Out>
void writeQuoted(Out& out, std::string_view first, std::string_view second) {
  out.put('"');
  const std::size_t from = first.size() > 3 ? first.size() - 3 : 0;
  for (std::size_t s = from; s < first.size(); ++s) {
    const auto lead = static_cast<unsigned char>(first[s]);
    const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    const std::size_t inFirst = first.size() - s;
    if (n <= inFirst || n - inFirst > second.size()) continue;
    unsigned char joined[4];
    std::memcpy(joined, first.data() + s, inFirst);
    std::memcpy(joined + inFirst, second.data(), n - inFirst);
    if (utf8Length(joined, joined + n) != n) continue;
    writeEscaped(out, first.substr(0, s));
    writeEscaped(out, std::string_view(reinterpret_cast<const char*>(joined), n));
    writeEscaped(out, second.substr(n - inFirst));
    out.put('"');
    return;
  }
  writeEscaped(out, first);
  writeEscaped(out, second);
  out.put('"');
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  StringOut to{out};
  writeQuoted(to, text);
}

void WriteString(io::Sink& out, std::string_view text) {
  SinkOut to{out};
  writeQuoted(to, text);
}

void AppendString(std::string& out, std::string_view first, std::string_view second) {
  out.reserve(out.size() + first.size() + second.size() + 2);
  StringOut to{out};
  writeQuoted(to, first, second);
}

void WriteString(io::Sink& out, std::string_view first, std::string_view second) {
  SinkOut to{out};
  writeQuoted(to, first, second);
}

std::size_t QuotedSize(std::string_view text) {
  CountOut to;
  writeQuoted(to, text);
  return to.n;
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(*p < 0x20 || *p == 0x7f ? '?' : static_cast<char>(*p));
      ++p;
    } else if (std::size_t n = utf8Length(p, end); n > 0) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      out.append("\xef\xbf\xbd");
      ++p;
    }
  }
  return out;
}

}  // namespace json
