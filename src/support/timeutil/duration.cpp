/*
 * Reads, writes and limits time spans held as signed 64-bit nanoseconds. ParseDuration adds up
 * number-and-unit pairs as an unsigned magnitude, with 2^63 as the limit, and applies the sign at
 * the end. FormatDuration goes the other way and fills a buffer from its end, smallest unit first,
 * which is why its helpers take and return a write pointer. The formatter prints through it, and
 * DeadlineAfter limits a span before adding it to a clock value.
 */
#include "support/timeutil/duration.h"

#include <cstdint>

namespace timeutil {

namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// The magnitude of the most negative duration; every positive one is below it.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives the unit's length in nanoseconds, or 0 for an unknown unit; ParseDuration must test for 0
// before it divides by the result.
std::uint64_t unitOf(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

errors::Error invalid(std::string_view text) { return format::Errorf("invalid duration %q", text); }
errors::Error outOfRange(std::string_view text) { return format::Errorf("duration %q is out of range", text); }

// Writes the fraction of v/10^precision into the end of buf (before `end`), dropping trailing
// zeros, and gives v/10^precision. Writes nothing when the fraction is zero.
char* putFraction(char* end, std::uint64_t& v, int precision) {
  char* w = end;
  bool printed = false;
  // Digits come out lowest first, and zeros are skipped until another digit has been seen. With v
  // = 1500 and precision 3 this writes "5", then the point in front of it, and leaves v = 1 for
  // the whole part.
  for (int i = 0; i < precision; ++i) {
    auto digit = static_cast<char>(v % 10);
    printed = printed || digit != 0;
    if (printed) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (printed) *--w = '.';
  return w;
}

char* putInt(char* end, std::uint64_t v) {
  char* w = end;
  // Runs at least once, so that zero is written as "0", as in "1h0m0s".
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

}  // namespace

errors::Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a single zero, with or without a sign, may go without a unit; "00" enters the loop and
  // fails for its missing unit.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid(text);

    // Whole part; more than 2^63 of any unit is out of range whatever follows.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // This test keeps the next line from wrapping: the result is at most 2^63 + 1, which 64 bits
      // hold and the second test refuses.
      if (whole > kLimit / 10) return outOfRange(text);
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kLimit) return outOfRange(text);
    }
    bool hasWhole = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what 64 bits can hold cannot change the result and are skipped.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool saturated = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (saturated) continue;
        // Leaves room for one more digit. Once saturated, the loop still consumes digits but
        // changes neither fraction nor scale, so the two keep matching.
        if (fraction > (UINT64_MAX - 9) / 10) {
          saturated = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<std::uint64_t>(s[j] - '0');
        scale *= 10;
      }
      hasFraction = j > 0;
      s.remove_prefix(j);
    }
    // "1.s" and ".5s" pass, ".s" does not.
    if (!hasWhole && !hasFraction) return invalid(text);

    // The unit runs up to the next digit or point: "1h30m" gives "h", then "m". A blank or sign in
    // between becomes part of the unit and makes it unknown.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return format::Errorf("missing unit in duration %q", text);
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = unitOf(unitText);
    if (unit == 0) return format::Errorf("unknown unit %q in duration %q", unitText, text);

    // Compares by division because the product could wrap before it was tested.
    if (whole > kLimit / unit) return outOfRange(text);
    std::uint64_t value = whole * unit;
    if (fraction > 0) {
      // For "2.5s", whole gives 2000000000, and fraction 5 with scale 10 adds 5 * (1000000000 /
      // 10) = 500000000. The cast cuts off parts of a nanosecond.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (value > kLimit) return outOfRange(text);
    }
    total += value;
    if (total > kLimit) return outOfRange(text);
  }
  // Unsigned wrap-around gives the two's complement pattern, so a total of 2^63 becomes the
  // minimum. A positive duration has to stop one lower, hence the next test.
  if (negative) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kLimit - 1) return outOfRange(text);
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  // Works on the magnitude as unsigned so that the most negative duration has one too.
  char buf[40];
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes and fits the buffer.
  char* const end = buf + sizeof buf;
  char* w = end;
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);

  // Below one second a single unit is used, the largest with a whole part above zero: 1500000 is
  // written with precision 6 as "1.5ms".
  if (u < kSecond) {
    if (u == 0) return "0s";
    int precision = 0;
    *--w = 's';
    if (u < kMicrosecond) {
      *--w = 'n';
    } else if (u < kMillisecond) {
      precision = 3;
      // The micro sign, U+00B5, as two UTF-8 bytes written back to front.
      *--w = '\xb5';
      *--w = '\xc2';
    } else {
      precision = 6;
      *--w = 'm';
    }
    w = putFraction(w, u, precision);
    w = putInt(w, u);
  } else {
    *--w = 's';
    // For 90 minutes, u is 5400 after the fraction is taken off; 5400 % 60 writes "0s", 90 % 60
    // writes "30m" and the remaining 1 writes "1h", giving "1h30m0s".
    w = putFraction(w, u, 9);
    w = putInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = putInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = putInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

}  // namespace timeutil

void format::Formatter<std::chrono::nanoseconds>::Format(std::string& out, const format::Spec& spec,
                                                      const std::chrono::nanoseconds& value) {
  switch (spec.verb) {
    case 'v':
    case 's':
      format::AppendPadded(out, spec, timeutil::FormatDuration(value));
      return;
    case 'd':
    case 'x':
      format::FormatSigned(out, spec, value.count(), kTypeName);
      return;
    default:
      format::AppendBadVerb(out, spec, kTypeName, timeutil::FormatDuration(value));
  }
}

namespace timeutil {

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point from, Duration d) {
  // A century is about 3.15e18 ns, roughly a third of the signed 64-bit range, which leaves room
  // for the clock value it is added to.
  constexpr Duration kCentury = std::chrono::hours(24 * 365 * 100);
  if (d > kCentury) d = kCentury;
  if (d < -kCentury) d = -kCentury;
  return from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace timeutil
