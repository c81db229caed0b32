/*
 * Byte-wise text helpers and strict decimal parsing, independent of the locale. Both integer
 * readers first let allDigits refuse anything but digits, then leave conversion and overflow
 * detection to std::from_chars. Their errors quote the text as it was passed in, sign included.
 */
#include "support/text/text.h"

#include <charconv>
#include <limits>

#include "support/format/format.h"

namespace text {

namespace {

errors::Error invalid(std::string_view s) { return format::Errorf("parsing %q: invalid syntax", s); }
errors::Error outOfRange(std::string_view s) { return format::Errorf("parsing %q: value out of range", s); }

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  // With blanks ruled out here, the search from the end is sure to find a byte. The result is a
  // view into `s`, not a copy.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  // An empty `from` would match without ever advancing, so the loop is skipped and the text comes
  // back unchanged.
  while (!from.empty()) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // The search goes on behind the match in the source, so inserted text is not searched again:
    // "aaa" with "aa" replaced by "a" gives "aa".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

errors::Result<std::int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // One sign has been removed at most, so "+-5", "-" and the empty text fail here.
  if (!allDigits(digits)) return invalid(s);
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec == std::errc::result_out_of_range) return outOfRange(s);
  if (ec != std::errc() || end != digits.data() + digits.size()) return invalid(s);
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return outOfRange(s);
    // The magnitude 2^63 has no positive int64_t to negate, so the minimum is returned directly.
    // The same digits without a minus are out of range.
    if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return outOfRange(s);
  return static_cast<std::int64_t>(magnitude);
}

errors::Result<std::uint32_t> ParseUint32(std::string_view s) {
  if (!allDigits(s)) return invalid(s);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) return outOfRange(s);
  if (ec != std::errc() || end != s.data() + s.size()) return invalid(s);
  return value;
}

}  // namespace text
