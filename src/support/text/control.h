#pragma once

// Whether a text holds an ASCII control byte of a given set, looked for a block at a time: the
// check that sits in front of the readers of large untrusted texts (a header value, the task
// document), which must pass them through quickly when they are clean.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace text {

/// A set of ASCII control bytes: some of the bytes below 0x20 (bit b of `low` stands for byte b)
/// and, when `del`, DEL (0x7f). Not a general byte set: nothing from 0x20 to 0x7e and nothing from
/// 0x80 up can be in it. Built from a range and narrowed, e.g.
/// `ControlBytes::Range(0x00, 0x1f).Except('\t').AndDel()`.
struct ControlBytes {
  std::uint32_t low = 0;
  bool del = false;

  /// The bytes from `first` to `last` (both below 0x20, first <= last).
  static constexpr ControlBytes Range(unsigned char first, unsigned char last) {
    return {static_cast<std::uint32_t>((2ull << last) - (1ull << first)), false};
  }
  constexpr ControlBytes Except(unsigned char c) const { return {low & ~(1u << c), del}; }
  constexpr ControlBytes AndDel() const { return {low, true}; }

  constexpr bool Has(unsigned char c) const { return c < 0x20 ? ((low >> c) & 1u) != 0 : del && c == 0x7f; }

  // The smallest range of bytes below 0x20 that holds all of `low` (empty when `low` is 0): the
  // block test looks for that range and DEL, and a block with a hit in it is then checked byte by
  // byte, which lets through the bytes of the range that are not in the set.
  constexpr unsigned First() const { return static_cast<unsigned>(std::countr_zero(low)); }
  constexpr unsigned Count() const { return low == 0 ? 0 : static_cast<unsigned>(std::bit_width(low)) - First(); }
};

/// True when some byte of `text` is in `kSet`. 32 bytes per step with SSE2 (every x86-64
/// processor has it), then words of 8 bytes, then single bytes; only a block with a byte of the
/// set's range (or DEL) in it is looked at byte by byte.
template <ControlBytes kSet>
bool HasControlByte(std::string_view text) {
  static_assert(kSet.low != 0 || kSet.del, "an empty set is never found");
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  constexpr unsigned kFirst = kSet.First(), kCount = kSet.Count();
  const auto inBlock = [](const unsigned char* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (kSet.Has(from[i])) return true;
    }
    return false;
  };
#if defined(__SSE2__)
  {
    // A byte is in [first, first + count) when, moved down by `first`, it is below `count` as an
    // unsigned byte: a signed comparison once 0x80 is flipped on both sides.
    const auto suspect = [](__m128i v) {
      __m128i hit = _mm_setzero_si128();
      if constexpr (kCount != 0) {
        __m128i moved = v;
        if constexpr (kFirst != 0) moved = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(kFirst)));
        hit = _mm_cmplt_epi8(_mm_xor_si128(moved, _mm_set1_epi8(static_cast<char>(0x80))),
                             _mm_set1_epi8(static_cast<char>(kCount ^ 0x80)));
      }
      if constexpr (kSet.del) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
      return hit;
    };
    for (; end - p >= 32; p += 32) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      if (_mm_movemask_epi8(_mm_or_si128(suspect(a), suspect(b))) == 0) continue;
      if (inBlock(p, 32)) return true;
    }
  }
#endif
  // Word tests that may flag a byte above a true hit (a borrow) but never miss one.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t hit = 0;
    if constexpr (kCount != 0) hit |= (w - kOnes * (kFirst + kCount)) & ~w;  // some byte below the range's end
    if constexpr (kSet.del) {
      const std::uint64_t x = w ^ (kOnes * 0x7f);
      hit |= (x - kOnes) & ~x;  // some byte 0x7f
    }
    if ((hit & kHighs) == 0) continue;
    if (inBlock(p, 8)) return true;
  }
  return inBlock(p, static_cast<std::size_t>(end - p));
}

}  // namespace text
