#include "support/encoding/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// The C library's header of processor features is written in C, and clang's C++ does not take
// C's `_Bool` (g++ does).
#if defined(__clang__) && !defined(_Bool)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif

namespace encoding {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = i;
  return map;
}

constexpr std::array<std::uint8_t, 256> kDecodeMap = makeDecodeMap();

errors::Error illegalAt(std::size_t offset) {
  return errors::New("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineBreak(unsigned char c) { return c == '\n' || c == '\r'; }

}  // namespace

void AppendBase64(std::string& out, std::string_view data) {
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  std::size_t rest = n - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{in[i]} << 16;
  if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
  *o++ = kAlphabet[(v >> 18) & 63];
  *o++ = kAlphabet[(v >> 12) & 63];
  *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  *o++ = '=';
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}

namespace {

// Decoding tables in the form that lets one quantum be decoded with four lookups and three ORs:
// each table holds its symbol's six bits already shifted to where they land in the three output
// bytes (first byte lowest, for a little-endian store), and kBad for a byte that is not in the
// alphabet. kBad has bit 24 set, which no valid quantum has, so a single compare tells whether
// the quantum needs the careful path (line breaks, padding, errors).
constexpr std::uint32_t kBad = 0x01ffffff;

struct quantumTables {
  std::uint32_t d0[256], d1[256], d2[256], d3[256];
};

constexpr quantumTables makeQuantumTables() {
  quantumTables t{};
  for (int i = 0; i < 256; ++i) t.d0[i] = t.d1[i] = t.d2[i] = t.d3[i] = kBad;
  for (std::uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<unsigned char>(kAlphabet[v]);
    t.d0[c] = v << 2;
    t.d1[c] = (v >> 4) | ((v & 0x0f) << 12);
    t.d2[c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
    t.d3[c] = v << 16;
  }
  return t;
}

constexpr quantumTables kQuantum = makeQuantumTables();

inline std::uint32_t quantum(const unsigned char* s) {
  return kQuantum.d0[s[0]] | kQuantum.d1[s[1]] | kQuantum.d2[s[2]] | kQuantum.d3[s[3]];
}

inline void put3(char* o, std::uint32_t x) {
  o[0] = static_cast<char>(x);
  o[1] = static_cast<char>(x >> 8);
  o[2] = static_cast<char>(x >> 16);
}

#if defined(__x86_64__) || defined(__i386__)
#define BASE64_BLOCKS 1

// Sixteen symbols at a time with SSSE3 byte shuffles, for the processors that have them (asked at
// run time, since the build targets the plain instruction set). Each step classifies the sixteen
// bytes by their two halves, turns them into their six-bit values with one addition per byte and
// packs the 96 bits into twelve bytes. A block with any byte outside the alphabet (a line break,
// padding, an error) is left to the careful path, so what is accepted and where a failure is
// reported cannot change. The tables are derived from the alphabet below.
struct blockTables {
  // A byte is in the alphabet exactly when (low[c & 15] & high[c >> 4]) == 0.
  std::uint8_t low[16], high[16];
  // Added to a byte to give its value, chosen by its high half; '/', the one symbol that shares
  // its high half with another ('+') at a different distance, takes the row below (row 1, whose
  // bytes are never symbols).
  std::int8_t roll[16];
};

constexpr blockTables makeBlockTables() {
  blockTables t{};
  // The high halves fall into classes by which low halves they accept; each class gets a bit.
  std::uint16_t accepted[16] = {};
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(kAlphabet[i]);
    accepted[c >> 4] = static_cast<std::uint16_t>(accepted[c >> 4] | (1u << (c & 15)));
  }
  std::uint16_t classes[8] = {};
  int used = 0;
  for (int h = 0; h < 16; ++h) {
    int k = 0;
    while (k < used && classes[k] != accepted[h]) ++k;
    if (k == used) {
      if (used == 8) throw "the alphabet needs more than eight classes";  // not a constant expression
      classes[used++] = accepted[h];
    }
    t.high[h] = static_cast<std::uint8_t>(1u << k);
    for (int l = 0; l < 16; ++l) {
      if ((accepted[h] & (1u << l)) == 0) t.low[l] = static_cast<std::uint8_t>(t.low[l] | t.high[h]);
    }
  }
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(kAlphabet[i]);
    const int row = c == '/' ? (c >> 4) - 1 : c >> 4;
    t.roll[row] = static_cast<std::int8_t>(i - c);
  }
  return t;
}

constexpr blockTables kBlock = makeBlockTables();

// The tables give every symbol its value and refuse every other byte.
constexpr bool blockTablesHold() {
  for (int c = 0; c < 256; ++c) {
    const bool symbol = kDecodeMap[c] != kInvalid;
    if (((kBlock.low[c & 15] & kBlock.high[c >> 4]) == 0) != symbol) return false;
    const int row = c == '/' ? (c >> 4) - 1 : c >> 4;
    if (symbol && ((c + kBlock.roll[row]) & 0xff) != kDecodeMap[c]) return false;
  }
  return true;
}
static_assert(blockTablesHold());

// Decodes whole blocks of sixteen symbols from `s` into `o` while both have room (each step
// writes sixteen bytes, twelve of them decoded); gives the number of symbols taken.
__attribute__((target("ssse3"))) std::size_t decodeBlocks(const unsigned char* s, std::size_t n, char* o,
                                                            std::size_t room) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBlock.low));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBlock.high));
  const __m128i roll = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBlock.roll));
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i pairs = _mm_set1_epi32(0x01400140);  // first symbol of a pair * 64 + second
  const __m128i quads = _mm_set1_epi32(0x00011000);  // first pair * 4096 + second
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t si = 0, written = 0;
  while (n - si >= 16 && room - written >= 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + si));
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
    const __m128i lo = _mm_and_si128(in, nibble);
    const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(low, lo), _mm_shuffle_epi8(high, hi));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xffff) break;
    const __m128i values = _mm_add_epi8(in, _mm_shuffle_epi8(roll, _mm_add_epi8(hi, _mm_cmpeq_epi8(in, slash))));
    const __m128i packed = _mm_madd_epi16(_mm_maddubs_epi16(values, pairs), quads);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + written), _mm_shuffle_epi8(packed, order));
    si += 16;
    written += 12;
  }
  return si;
}

// The same with AVX2, thirty-two symbols a step: the shuffles work within each half of the
// register, so each half decodes sixteen symbols as above, and one permutation joins the two
// twelve-byte results (each step writes thirty-two bytes, twenty-four of them decoded).
__attribute__((target("avx2"))) std::size_t decodeWideBlocks(const unsigned char* s, std::size_t n, char* o,
                                                               std::size_t room) {
  const __m256i low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kBlock.low)));
  const __m256i high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kBlock.high)));
  const __m256i roll = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kBlock.roll)));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pairs = _mm256_set1_epi32(0x01400140);
  const __m256i quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t si = 0, written = 0;
  while (n - si >= 32 && room - written >= 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + si));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i lo = _mm256_and_si256(in, nibble);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(low, lo), _mm256_shuffle_epi8(high, hi));
    if (!_mm256_testz_si256(bad, bad)) break;
    const __m256i values =
        _mm256_add_epi8(in, _mm256_shuffle_epi8(roll, _mm256_add_epi8(hi, _mm256_cmpeq_epi8(in, slash))));
    const __m256i packed = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairs), quads);
    const __m256i joined = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, order), join);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + written), joined);
    si += 32;
    written += 24;
  }
  return si;
}

// What the processor offers, as the C library found it when the process started. Asking the
// processor itself again (the compiler's own feature test does, from a start-up routine) costs
// several CPUID instructions, each a few microseconds in a virtual machine, on every task.
const bool kHaveBlocks = CPU_FEATURE_ACTIVE(SSSE3);
const bool kHaveWideBlocks = CPU_FEATURE_ACTIVE(AVX2);
#endif

}  // namespace

// Where a failure is reported is part of the contract (the offset reaches logs and answers):
// a quantum cut short by the end of the text is reported at the text's length minus the symbols
// the quantum got; a bad character at its own offset; a single "=" ending the text after two
// symbols at the text's length; "=" followed by something other than "=" at that first "=";
// anything after the padding (line breaks aside) at its first byte.
errors::Error Base64Decode(std::string_view text, std::string& out, std::size_t spare) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Every four symbols give at most three bytes, so this is the exact size for text without line
  // breaks or padding and an upper bound otherwise; the string is cut to what was written.
  const std::size_t bound = n / 4 * 3;
  out.clear();
  out.reserve(bound + spare);
  out.resize(bound);
  char* const begin = out.data();
  char* o = begin;
  char* const end = begin + bound;
  auto finish = [&](errors::Error err) {
    out.resize(static_cast<std::size_t>(o - begin));
    return err;
  };

  std::size_t si = 0;
  while (si < n) {
#if defined(BASE64_BLOCKS)
    if (kHaveWideBlocks && n - si >= 32) {
      const std::size_t took = decodeWideBlocks(s + si, n - si, o, static_cast<std::size_t>(end - o));
      si += took;
      o += took / 4 * 3;
    }
    if (kHaveBlocks && n - si >= 16) {
      const std::size_t took = decodeBlocks(s + si, n - si, o, static_cast<std::size_t>(end - o));
      si += took;
      o += took / 4 * 3;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      // The common case, unrolled: whole quanta of alphabet symbols, one 4-byte store each (the
      // fourth byte is overwritten by the next quantum or cut off at the end).
      while (n - si >= 8 && end - o >= 7) {
        const std::uint32_t x = quantum(s + si), y = quantum(s + si + 4);
        if ((x | y) >= kBad) break;
        std::memcpy(o, &x, 4);
        std::memcpy(o + 3, &y, 4);
        o += 6;
        si += 8;
      }
    }
    if (n - si >= 4) {
      const std::uint32_t x = quantum(s + si);
      if (x < kBad) {
        put3(o, x);
        o += 3;
        si += 4;
        continue;
      }
    }

    // One quantum the slow way: line breaks, padding and errors.
    std::uint8_t sym[4] = {0, 0, 0, 0};
    int have = 4;
    bool trailing = false;
    for (int j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return finish({});
        return finish(illegalAt(si - static_cast<std::size_t>(j)));
      }
      unsigned char in = s[si++];
      std::uint8_t v = kDecodeMap[in];
      if (v != kInvalid) {
        sym[j] = v;
        continue;
      }
      if (isLineBreak(in)) {
        --j;
        continue;
      }
      if (in != '=' || j < 2) return finish(illegalAt(si - 1));
      if (j == 2) {
        while (si < n && isLineBreak(s[si])) ++si;
        if (si == n) return finish(illegalAt(n));
        if (s[si] != '=') return finish(illegalAt(si - 1));
        ++si;
      }
      while (si < n && isLineBreak(s[si])) ++si;
      trailing = si < n;
      have = j;
      break;
    }
    std::uint32_t v = (std::uint32_t{sym[0]} << 18) | (std::uint32_t{sym[1]} << 12) |
                      (std::uint32_t{sym[2]} << 6) | sym[3];
    const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    std::memcpy(o, bytes, static_cast<std::size_t>(have - 1));
    o += have - 1;
    if (trailing) return finish(illegalAt(si));
    if (have < 4) return finish({});
  }
  return finish({});
}

}  // namespace encoding
