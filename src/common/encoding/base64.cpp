#include "common/encoding/base64.h"

#include <array>
#include <cstdint>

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

// Where a failure is reported is part of the contract (the offset reaches logs and answers):
// a quantum cut short by the end of the text is reported at the text's length minus the symbols
// the quantum got; a bad character at its own offset; a single "=" ending the text after two
// symbols at the text's length; "=" followed by something other than "=" at that first "=";
// anything after the padding (line breaks aside) at its first byte.
errors::Error Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.reserve(n / 4 * 3);
  std::size_t si = 0;
  while (si < n) {
    if (n - si >= 4) {
      std::uint8_t a = kDecodeMap[s[si]], b = kDecodeMap[s[si + 1]], c = kDecodeMap[s[si + 2]],
                   d = kDecodeMap[s[si + 3]];
      if (((a | b | c | d) & 0x80) == 0) {
        std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
        out.append(bytes, 3);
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
        if (j == 0) return {};
        return illegalAt(si - static_cast<std::size_t>(j));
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
      if (in != '=' || j < 2) return illegalAt(si - 1);
      if (j == 2) {
        while (si < n && isLineBreak(s[si])) ++si;
        if (si == n) return illegalAt(n);
        if (s[si] != '=') return illegalAt(si - 1);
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
    out.append(bytes, static_cast<std::size_t>(have - 1));
    if (trailing) return illegalAt(si);
    if (have < 4) return {};
  }
  return {};
}

}  // namespace encoding
