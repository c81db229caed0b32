/*
 * Keeps an instant as seconds since 1970 plus nanoseconds, with a zone offset that comparisons and
 * differences ignore. Calendar dates turn into day counts and back by arithmetic on 400-year eras;
 * FromCivil subtracts the offset and ToCivil adds it again, so a time prints with the wall clock
 * it was built from. The two parsers move a Scanner over the text, check the ranges and then build
 * through FromCivil. The two text writers start from ToCivil and share the digit helpers.
 */
#include "support/timeutil/time.h"

#include <array>
#include <limits>

namespace timeutil {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1000000000;

// The positions matter: Scanner::Name gives them back as indexes, with Sunday as 0, the numbering
// ToCivil uses for weekday, and January as 0.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Division in C++ truncates toward zero, so -1 / 86400 is 0. Rounding down gives -1 instead, which
// puts a moment before 1970 into the preceding day and leaves a remainder that is not negative.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12); works for any year,
// before year 1 included, by counting in 400-year eras.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the very end of a year; January and
  // February therefore belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;                                    // 0..399
  // Five months from March on have 31 + 30 + 31 + 30 + 31 = 153 days, and the integer division
  // reproduces that pattern: March starts at 2 / 5 = 0, April at 155 / 5 = 31, May at 308 / 5 =
  // 61.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // 0..365
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // 0..146096
  // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For that
  // date era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Date {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of daysFromCivil, with the same eras and the same years starting in March.
Date civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on the last day of an
  // era: for doe = 146096 the sum is 146096 - 100 + 4 - 1 = 145999, which gives year 399; without
  // it the result would be 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from March: 0 to 9 are March to December, 10 and 11 are January and February, for
  // which the next line adds the year back.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` is used as an index and must be 1 to 12; checkFields tests it before calling.
int daysIn(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // A sum can only overflow when both operands have the same sign, so the sign of `b` tells which
  // limit was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

// `width` is a minimum without the sign: -5 at width 4 gives "-0005", and a five-digit year is
// written in full.
void putDigits(std::string& out, std::int64_t value, int width) {
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// ".25" for 250000000 ns: up to nine digits, trailing zeros dropped, nothing for zero.
void putFraction(std::string& out, std::int32_t nanos) {
  // Besides leaving out the point, this return ensures that there is a nonzero digit, at which the
  // loop over trailing zeros stops.
  if (nanos == 0) return;
  char digits[9];
  std::int32_t v = nanos;
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int last = 8;
  while (digits[last] == '0') --last;
  out += '.';
  out.append(digits, static_cast<std::size_t>(last + 1));
}

void putDateTime(std::string& out, const Time::Civil& c, char separator) {
  putDigits(out, c.year, 4);
  out += '-';
  putDigits(out, c.month, 2);
  out += '-';
  putDigits(out, c.day, 2);
  out += separator;
  putDigits(out, c.hour, 2);
  out += ':';
  putDigits(out, c.minute, 2);
  out += ':';
  putDigits(out, c.second, 2);
}

// A cursor over the text being parsed; every reader fails without moving on a mismatch.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  std::string_view Rest() const { return text_.substr(pos_); }

  bool Number(int digits, int& out) {
    // pos_ stays within the text, so the subtraction cannot wrap.
    if (text_.size() - pos_ < static_cast<std::size_t>(digits)) return false;
    int v = 0;
    for (int i = 0; i < digits; ++i) {
      char c = text_[pos_ + static_cast<std::size_t>(i)];
      // Signs and blanks are refused too, so a parsed field is never negative. The position and
      // `out` change only once all digits have matched.
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(digits);
    out = v;
    return true;
  }

  bool Char(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool OneOf(std::string_view chars, char& got) {
    if (pos_ < text_.size() && chars.find(text_[pos_]) != std::string_view::npos) {
      got = text_[pos_++];
      return true;
    }
    return false;
  }

  // A three-letter name out of `names`, letter case ignored; gives its index.
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    // The names in the table need at least three letters as well, since the loop reads positions 0
    // to 2 of each.
    if (text_.size() - pos_ < 3) return false;
    for (std::size_t k = 0; k < N; ++k) {
      bool same = true;
      for (std::size_t i = 0; i < 3 && same; ++i) {
        char a = text_[pos_ + i];
        char b = names[k][i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        same = a == b;
      }
      if (same) {
        pos_ += 3;
        index = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }

  // Fraction digits after the '.': at least one; digits beyond nanoseconds are cut off.
  bool Fraction(std::int32_t& nanos) {
    std::size_t start = pos_;
    std::int32_t v = 0;
    int used = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Nine digits at most reach 999999999, which an int32_t holds. Later digits are still
      // consumed, so that the zone can be read next.
      if (used < 9) {
        v = v * 10 + (text_[pos_] - '0');
        ++used;
      }
      ++pos_;
    }
    if (pos_ == start) return false;
    // Scales a short fraction up to nanoseconds: "25" leaves v = 25 after two digits, and seven
    // more steps make it 250000000.
    for (; used < 9; ++used) v *= 10;
    nanos = v;
    return true;
  }

 private:
  // A view only: the text must outlive the scanner.
  std::string_view text_;
  std::size_t pos_ = 0;
};

errors::Error rfc3339Error(std::string_view text, std::string_view reason) {
  return format::Errorf("cannot read %q as an RFC 3339 time: %s", text, reason);
}

errors::Error rfc1123Error(std::string_view text, std::string_view reason) {
  return format::Errorf("cannot read %q as an RFC 1123 time with numeric zone: %s", text, reason);
}

// Range checks shared by both readers; gives the reason or an empty text.
std::string_view checkFields(int year, int month, int day, int hour, int minute, int second) {
  // The month comes first because daysIn looks it up in a table. Hour, minute and second need no
  // lower bound, as the scanner gives no negative numbers.
  if (month < 1 || month > 12) return "month out of range";
  if (day < 1 || day > daysIn(year, month)) return "day out of range";
  if (hour > 23) return "hour out of range";
  if (minute > 59) return "minute out of range";
  // This also refuses a leap second written as 60.
  if (second > 59) return "second out of range";
  return {};
}

}  // namespace

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromUnix(std::int64_t unixSeconds, std::int32_t nanos, std::int32_t offsetSeconds) {
  Time t;
  // Nanoseconds outside 0..999999999 move into the seconds: -1 gives a carry of -1 and nsec_ =
  // 999999999. Add, Before and the text writers rely on nsec_ being in that range.
  std::int64_t carry = floorDiv(nanos, kNanosPerSecond);
  t.sec_ = saturatingAdd(unixSeconds, carry);
  t.nsec_ = static_cast<std::int32_t>(nanos - carry * kNanosPerSecond);
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Rounds down so that the rest is not negative: -1500000000 ns becomes second -2 plus 500000000
  // ns.
  const std::int64_t sec = floorDiv(ns, kNanosPerSecond);
  return FromUnix(sec, static_cast<std::int32_t>(ns - sec * kNanosPerSecond), 0);
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, std::int32_t nanos,
                     std::int32_t offsetSeconds) {
  // Months beyond 1..12 move the year; days, hours, minutes and seconds beyond their ranges
  // simply count on from the first of the month.
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  // Month 14 of 2023 has m0 = 13, which gives 2024 and m = 2; month 0 has m0 = -1, which gives
  // December of the year before.
  std::int64_t y = year + floorDiv(m0, 12);
  int m = static_cast<int>(m0 - floorDiv(m0, 12) * 12) + 1;
  std::int64_t days = daysFromCivil(y, m, 1) + (static_cast<std::int64_t>(day) - 1);
  std::int64_t local = days * kSecondsPerDay + static_cast<std::int64_t>(hour) * 3600 +
                       static_cast<std::int64_t>(minute) * 60 + second;
  // The fields are local wall-clock time, so the offset is subtracted to reach UTC: 12:00 at
  // offset 3600 is stored as 11:00 UTC.
  return FromUnix(local - offsetSeconds, nanos, offsetSeconds);
}

Time Time::Add(Duration d) const {
  const std::int64_t count = d.count();
  std::int64_t sec = count / kNanosPerSecond;
  // The remainder has the sign of `count`, so the sum lies between -999999999 and 1999999998, and
  // moving a single second is enough to bring it back into range.
  std::int64_t nsec = nsec_ + count % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  } else if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    ++sec;
  }
  Time t = *this;
  t.sec_ = saturatingAdd(sec_, sec);
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

Duration Time::Sub(const Time& other) const {
  // Computed in 128 bits because seconds far apart, multiplied by 10^9, exceed 64 bits; the result
  // is then held at the limits of Duration.
  const __int128 diff = static_cast<__int128>(sec_ - static_cast<__int128>(other.sec_)) * kNanosPerSecond +
                        (nsec_ - other.nsec_);
  if (diff > std::numeric_limits<std::int64_t>::max()) return Duration::max();
  if (diff < std::numeric_limits<std::int64_t>::min()) return Duration::min();
  return Duration(static_cast<std::int64_t>(diff));
}

bool Time::Before(const Time& other) const {
  // Nanoseconds decide only between equal seconds, which is correct because nsec_ stays below one
  // second. One instant written in two zones is not before itself either way.
  return sec_ < other.sec_ || (sec_ == other.sec_ && nsec_ < other.nsec_);
}

Time::Civil Time::ToCivil() const {
  const std::int64_t local = saturatingAdd(sec_, offset_);
  // Rounding down keeps secondOfDay within 0..86399 for times before 1970 too.
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const std::int64_t secondOfDay = local - days * kSecondsPerDay;
  const Date date = civilFromDays(days);
  Civil c{};
  c.year = static_cast<int>(date.year);
  c.month = date.month;
  c.day = date.day;
  c.hour = static_cast<int>(secondOfDay / 3600);
  c.minute = static_cast<int>(secondOfDay / 60 % 60);
  c.second = static_cast<int>(secondOfDay % 60);
  // 1970-01-01 was a Thursday.
  c.weekday = static_cast<int>(days - floorDiv(days + 4, 7) * 7 + 4);
  return c;
}

// Writes the offset twice, the second time in place of a zone name: "2024-03-05 14:07:09.25 +0100
// +0100". With offset 0 the text ends in "+0000 UTC".
std::string FormatText(const Time& t) {
  std::string out;
  out.reserve(40);
  putDateTime(out, t.ToCivil(), ' ');
  putFraction(out, t.Nanosecond());
  out += ' ';
  std::string zone;
  std::int32_t offset = t.Offset();
  zone += offset < 0 ? '-' : '+';
  // Widened before the sign is changed, since the lowest int32_t has no positive counterpart.
  std::int64_t magnitude = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
  putDigits(zone, magnitude / 3600, 2);
  putDigits(zone, magnitude / 60 % 60, 2);
  out += zone;
  out += ' ';
  out += offset == 0 ? std::string("UTC") : zone;
  return out;
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  out.reserve(36);
  putDateTime(out, t.ToCivil(), 'T');
  putFraction(out, t.Nanosecond());
  std::int32_t offset = t.Offset();
  if (offset == 0) {
    out += 'Z';
  } else {
    out += offset < 0 ? '-' : '+';
    std::int64_t magnitude = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
    putDigits(out, magnitude / 3600, 2);
    out += ':';
    // The format has only hours and minutes for the zone, so leftover seconds of an offset are not
    // written.
    putDigits(out, magnitude / 60 % 60, 2);
  }
  return out;
}

errors::Result<Time> ParseRFC3339(std::string_view text) {
  Scanner s(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char sep = 0;
  if (!s.Number(4, year) || !s.Char('-') || !s.Number(2, month) || !s.Char('-') || !s.Number(2, day))
    return rfc3339Error(text, "expected a date YYYY-MM-DD");
  if (!s.OneOf("Tt", sep)) return rfc3339Error(text, "expected 'T' between date and time");
  if (!s.Number(2, hour) || !s.Char(':') || !s.Number(2, minute) || !s.Char(':') || !s.Number(2, second))
    return rfc3339Error(text, "expected a time hh:mm:ss");
  std::int32_t nanos = 0;
  // The fraction is optional: without a '.' nanos stays 0, but once the point has been consumed at
  // least one digit must follow.
  if (s.Char('.') && !s.Fraction(nanos)) return rfc3339Error(text, "expected digits after '.'");
  std::int32_t offset = 0;
  char zone = 0;
  if (!s.OneOf("Zz+-", zone)) return rfc3339Error(text, "expected 'Z' or a zone offset +hh:mm");
  if (zone == '+' || zone == '-') {
    int oh = 0, om = 0;
    if (!s.Number(2, oh) || !s.Char(':') || !s.Number(2, om))
      return rfc3339Error(text, "expected a zone offset +hh:mm");
    if (oh > 23) return rfc3339Error(text, "zone offset hour out of range");
    if (om > 59) return rfc3339Error(text, "zone offset minute out of range");
    // "-05:30" gives (5 * 3600 + 30 * 60) * -1 = -19800 seconds.
    offset = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
  }
  // A trailing blank or line feed counts as extra text as well.
  if (!s.AtEnd()) return rfc3339Error(text, "extra text after the time");
  // Date and time ranges are tested after the whole text has been read, because FromCivil would
  // accept day 31 of April and count on into May.
  if (auto reason = checkFields(year, month, day, hour, minute, second); !reason.empty())
    return rfc3339Error(text, reason);
  return Time::FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

errors::Result<Time> ParseRFC1123Z(std::string_view text) {
  Scanner s(text);
  int weekday = 0, day = 0, monthIndex = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!s.Name(kDayNames, weekday) || !s.Char(',') || !s.Char(' '))
    return rfc1123Error(text, "expected a weekday such as \"Mon, \"");
  if (!s.Number(2, day) || !s.Char(' ')) return rfc1123Error(text, "expected a two-digit day");
  if (!s.Name(kMonthNames, monthIndex) || !s.Char(' ')) return rfc1123Error(text, "expected a month such as \"Mar\"");
  if (!s.Number(4, year) || !s.Char(' ')) return rfc1123Error(text, "expected a four-digit year");
  if (!s.Number(2, hour) || !s.Char(':') || !s.Number(2, minute) || !s.Char(':') || !s.Number(2, second) ||
      !s.Char(' '))
    return rfc1123Error(text, "expected a time hh:mm:ss");
  char sign = 0;
  int oh = 0, om = 0;
  // The zone has no colon here, unlike in RFC 3339, and a name such as "GMT" is refused.
  if (!s.OneOf("+-", sign) || !s.Number(2, oh) || !s.Number(2, om))
    return rfc1123Error(text, "expected a zone offset such as +0000");
  if (!s.AtEnd()) return rfc1123Error(text, "extra text after the time");
  if (oh > 23 || om > 59) return rfc1123Error(text, "zone offset out of range");
  // The name index starts at 0 while dates count months from 1, hence the + 1 here and in the
  // FromCivil call.
  if (auto reason = checkFields(year, monthIndex + 1, day, hour, minute, second); !reason.empty())
    return rfc1123Error(text, reason);
  const std::int32_t offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  return Time::FromCivil(year, monthIndex + 1, day, hour, minute, second, 0, offset);
}

}  // namespace timeutil

void format::Formatter<timeutil::Time>::Format(std::string& out, const format::Spec& spec,
                                               const timeutil::Time& value) {
  // Handles the two text verbs; any other goes to AppendBadVerb together with the same text.
  if (spec.verb == 'v' || spec.verb == 's') format::AppendPadded(out, spec, timeutil::FormatText(value));
  else format::AppendBadVerb(out, spec, kTypeName, timeutil::FormatText(value));
}
