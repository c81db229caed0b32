/*
 * Checks the Time type and the functions that write and read it. The first tests cover the
 * conversion between civil fields and Unix seconds, the carrying of fields out of range, and
 * arithmetic. The later ones cover the text forms and the RFC 3339 and RFC 1123 parsers, including
 * their exact error texts. Many expected values are compared through FormatRFC3339Nano, so a fault
 * in that function shows up in several tests at once.
 */
#include "support/timeutil/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using timeutil::Time;

}  // namespace

TEST(TimeutilCivil, ConvertsBothWays) {
  struct Case {
    int year, month, day, hour, minute, second;
    std::int64_t unix;
    int weekday;
  };
  // Weekdays count from Sunday as 0, so the epoch, a Thursday, has 4. The row at -1 needs division
  // that rounds down: it belongs to the last second of 1969, not to 1970. The rows for 1600, 1900
  // and 2000 cover both sides of the century rule, as 1900 has no 29 February and the other two
  // have.
  const Case cases[] = {
      {1970, 1, 1, 0, 0, 0, 0, 4},
      {1969, 12, 31, 23, 59, 59, -1, 3},
      {1, 1, 1, 0, 0, 0, Time::kZeroUnixSeconds, 1},
      {1600, 3, 1, 0, 0, 0, -11670912000, 3},
      {1900, 3, 1, 0, 0, 0, -2203891200, 4},
      {2000, 2, 29, 12, 0, 0, 951825600, 2},
      {2024, 3, 1, 0, 0, 0, 1709251200, 5},
      {2025, 3, 9, 7, 56, 55, 1741507015, 0},
      {9999, 12, 31, 23, 59, 59, 253402300799, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix);
    const Time t = Time::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(t.UnixSeconds(), c.unix);
    // Starts from the expected seconds rather than from t, so that opposite errors in the two
    // conversions cannot cancel out.
    const Time::Civil civil = Time::FromUnix(c.unix).ToCivil();
    EXPECT_EQ(civil.year, c.year);
    EXPECT_EQ(civil.month, c.month);
    EXPECT_EQ(civil.day, c.day);
    EXPECT_EQ(civil.hour, c.hour);
    EXPECT_EQ(civil.minute, c.minute);
    EXPECT_EQ(civil.second, c.second);
    EXPECT_EQ(civil.weekday, c.weekday);
  }
  // A default Time is the start of year 1, not the Unix epoch.
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_TRUE(Time::FromCivil(1, 1, 1, 0, 0, 0).IsZero());
}

TEST(TimeutilCivil, NormalisesFieldsOutOfRange) {
  struct Case {
    const char* what;
    Time got;
    const char* want;
  };
  // Fields carry into the next larger one in either direction. Day 0 of March is the last day of
  // February, and second 60 on New Year's Eve moves the year on. The nanoseconds end up between 0
  // and 999999999: 1500000000 becomes one second and .5, and 10 seconds with -1 become 9 seconds
  // and 999999999.
  const Case cases[] = {
      {"month 13", Time::FromCivil(2025, 13, 1, 0, 0, 0), "2026-01-01T00:00:00Z"},
      {"month 0", Time::FromCivil(2025, 0, 15, 0, 0, 0), "2024-12-15T00:00:00Z"},
      {"day 0", Time::FromCivil(2025, 3, 0, 0, 0, 0), "2025-02-28T00:00:00Z"},
      {"day 29 of a common February", Time::FromCivil(2025, 2, 29, 0, 0, 0), "2025-03-01T00:00:00Z"},
      {"second 60", Time::FromCivil(2025, 12, 31, 23, 59, 60), "2026-01-01T00:00:00Z"},
      {"negative hour", Time::FromCivil(2025, 1, 1, -1, 0, 0), "2024-12-31T23:00:00Z"},
      {"nanos over a second", Time::FromCivil(2025, 1, 1, 0, 0, 0, 1500000000), "2025-01-01T00:00:01.5Z"},
      {"negative nanos", Time::FromUnix(10, -1), "1970-01-01T00:00:09.999999999Z"},
      {"before the epoch", Time::FromSystem(std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1))),
       "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(timeutil::FormatRFC3339Nano(c.got), c.want);
  }
}

TEST(TimeutilTime, ArithmeticAndOrder) {
  using namespace std::chrono_literals;
  const Time a = Time::FromUnix(100, 999999999);
  // 999999999 + 2 passes a full second, which leaves 1 nanosecond and carries one into the
  // seconds.
  const Time b = a.Add(2ns);
  EXPECT_EQ(b.UnixSeconds(), 101);
  EXPECT_EQ(b.Nanosecond(), 1);
  EXPECT_EQ(b.Sub(a), 2ns);
  EXPECT_EQ(a.Sub(b), -2ns);
  // Borrows the other way: 100.999999999 less 1.000000001 is 99.999999998.
  const Time c = a.Add(-1000000001ns);
  EXPECT_EQ(c.UnixSeconds(), 99);
  EXPECT_EQ(c.Nanosecond(), 999999998);
  EXPECT_TRUE(a.Before(b));
  EXPECT_FALSE(b.Before(a));
  // The order is strict, so a time does not come before itself.
  EXPECT_FALSE(a.Before(a));
  EXPECT_TRUE(b.After(a));

  // The zero time lies more than 292 years before any current time: the span saturates.
  const Time now = Time::Now();
  EXPECT_EQ(now.Sub(Time{}), timeutil::Duration::max());
  EXPECT_EQ(Time{}.Sub(now), timeutil::Duration::min());
  // Relies on the machine's clock being set later than November 2023.
  EXPECT_GT(now.UnixSeconds(), 1700000000);

  // Offsets change the civil fields, not the instant.
  const Time paris = Time::FromCivil(2025, 3, 9, 8, 56, 55, 0, 3600);
  const Time utc = Time::FromCivil(2025, 3, 9, 7, 56, 55);
  EXPECT_TRUE(paris.Equal(utc));
  EXPECT_EQ(paris.ToCivil().hour, 8);
  EXPECT_EQ(paris.UTC().ToCivil().hour, 7);
  EXPECT_EQ(paris.UTC().Offset(), 0);
}

TEST(TimeutilFormat, TextAndRFC3339Forms) {
  struct Case {
    Time t;
    const char* text;
    const char* rfc3339;
  };
  // Trailing zeros of the fraction are dropped, but leading ones stay: 250000000 gives ".25" and 1
  // gives ".000000001". The text form ends with "UTC" for offset 0 and otherwise repeats the
  // numeric offset in place of a zone name. The last row is -19800 seconds, written as -05:30.
  const Case cases[] = {
      {Time{}, "0001-01-01 00:00:00 +0000 UTC", "0001-01-01T00:00:00Z"},
      {Time::FromCivil(2025, 3, 9, 7, 56, 55, 250000000), "2025-03-09 07:56:55.25 +0000 UTC",
       "2025-03-09T07:56:55.25Z"},
      {Time::FromUnix(0, 1), "1970-01-01 00:00:00.000000001 +0000 UTC", "1970-01-01T00:00:00.000000001Z"},
      {Time::FromUnix(0, 123456789), "1970-01-01 00:00:00.123456789 +0000 UTC", "1970-01-01T00:00:00.123456789Z"},
      {Time::FromCivil(2025, 3, 9, 8, 56, 55, 0, 3600), "2025-03-09 08:56:55 +0100 +0100",
       "2025-03-09T08:56:55+01:00"},
      {Time::FromCivil(2025, 3, 9, 2, 26, 55, 0, -(5 * 3600 + 30 * 60)), "2025-03-09 02:26:55 -0530 -0530",
       "2025-03-09T02:26:55-05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    EXPECT_EQ(timeutil::FormatText(c.t), c.text);
    EXPECT_EQ(timeutil::FormatRFC3339Nano(c.t), c.rfc3339);
    // The "%v" verb has to give the same text as FormatText.
    EXPECT_EQ(format::Sprintf("%v", c.t), c.text);
    const auto back = timeutil::ParseRFC3339(c.rfc3339);
    ASSERT_TRUE(back) << back.Err().Text();
    EXPECT_TRUE(back->Equal(c.t));
    // Equal compares instants and ignores the offset, so the offset needs a check of its own.
    EXPECT_EQ(back->Offset(), c.t.Offset());
  }
}

TEST(TimeutilParseRFC3339, AcceptsTheAllowedSpellings) {
  struct Case {
    const char* text;
    const char* utc;
  };
  // Lower-case "t" and "z" are accepted, and thirteen fraction digits come out as the first nine.
  // Converting to UTC can change the date: 00:30 at +01:00 falls on the day before, and 23:30 at
  // -00:45 on the day after.
  const Case cases[] = {
      {"2025-03-09T07:56:55Z", "2025-03-09T07:56:55Z"},
      {"2025-03-09t07:56:55z", "2025-03-09T07:56:55Z"},
      {"2024-02-29T23:59:59.5Z", "2024-02-29T23:59:59.5Z"},
      {"2025-03-09T07:56:55.1234567891234Z", "2025-03-09T07:56:55.123456789Z"},
      {"2025-03-09T00:30:00+01:00", "2025-03-08T23:30:00Z"},
      {"2025-03-09T23:30:00-00:45", "2025-03-10T00:15:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = timeutil::ParseRFC3339(c.text);
    ASSERT_TRUE(t) << t.Err().Text();
    EXPECT_EQ(timeutil::FormatRFC3339Nano(t->UTC()), c.utc);
  }
}

TEST(TimeutilParseRFC3339, RejectsMalformedAndOutOfRange) {
  struct Case {
    std::string text;
    const char* reason;
  };
  // The parser is strict where FromCivil carries over: 29 February 2025, hour 24 and second 60 are
  // errors here instead of moving to the next day or minute. The day is checked against its month,
  // so 31 April fails as well. An offset without its colon has a different reason from a missing
  // one.
  const Case cases[] = {
      {"", "expected a date YYYY-MM-DD"},
      {"2025-3-09T07:56:55Z", "expected a date YYYY-MM-DD"},
      {"2025-03-09", "expected 'T' between date and time"},
      {"2025-03-09 07:56:55Z", "expected 'T' between date and time"},
      {"2025-03-09T7:56:55Z", "expected a time hh:mm:ss"},
      {"2025-03-09T07:56Z", "expected a time hh:mm:ss"},
      {"2025-03-09T07:56:55.Z", "expected digits after '.'"},
      {"2025-03-09T07:56:55", "expected 'Z' or a zone offset +hh:mm"},
      {"2025-03-09T07:56:55+0100", "expected a zone offset +hh:mm"},
      {"2025-03-09T07:56:55Z ", "extra text after the time"},
      {"2025-13-01T00:00:00Z", "month out of range"},
      {"2025-00-01T00:00:00Z", "month out of range"},
      {"2025-02-29T00:00:00Z", "day out of range"},
      {"2025-04-31T00:00:00Z", "day out of range"},
      {"2025-03-09T24:00:00Z", "hour out of range"},
      {"2025-03-09T23:60:00Z", "minute out of range"},
      {"2025-03-09T23:59:60Z", "second out of range"},
      {"2025-03-09T07:56:55+24:00", "zone offset hour out of range"},
      {"2025-03-09T07:56:55+01:60", "zone offset minute out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = timeutil::ParseRFC3339(c.text);
    // The message is evaluated only when the assertion fails, that is, when t does hold a value to
    // print.
    ASSERT_FALSE(t) << "read as " << timeutil::FormatRFC3339Nano(*t);
    EXPECT_EQ(t.Err().Text(), format::Sprintf("cannot read %q as an RFC 3339 time: %s", c.text, c.reason));
  }
}

TEST(TimeutilParseRFC3339, ErrorTextNeverEchoesRawBytes) {
  // The control byte and the line feed must come out as escapes in the quoted text, so that a
  // message built from bad input stays on one line.
  const auto t = timeutil::ParseRFC3339(std::string("2025\x01\n"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.Err().Text(), "cannot read \"2025\\x01\\n\" as an RFC 3339 time: expected a date YYYY-MM-DD");
}

TEST(TimeutilParseRFC1123Z, ReadsAndRejects) {
  const auto utc = timeutil::ParseRFC1123Z("Mon, 09 Mar 2026 08:00:35 +0000");
  ASSERT_TRUE(utc) << utc.Err().Text();
  EXPECT_EQ(timeutil::FormatRFC3339Nano(*utc), "2026-03-09T08:00:35Z");
  // Weekday and month names are matched without regard to case. The offset is kept in the result,
  // and being west of UTC it adds an hour and a half on conversion: 08:00:35 becomes 09:30:35.
  const auto west = timeutil::ParseRFC1123Z("sun, 01 feb 2026 08:00:35 -0130");
  ASSERT_TRUE(west) << west.Err().Text();
  EXPECT_EQ(timeutil::FormatRFC3339Nano(*west), "2026-02-01T08:00:35-01:30");
  EXPECT_EQ(timeutil::FormatRFC3339Nano(west->UTC()), "2026-02-01T09:30:35Z");

  struct Case {
    const char* text;
    const char* reason;
  };
  // Widths are fixed, so a one-digit day or a two-digit year fails. The zone must be numeric and
  // without a colon, the reverse of the RFC 3339 form, which requires one.
  const Case cases[] = {
      {"Xyz, 09 Mar 2026 08:00:35 +0000", "expected a weekday such as \"Mon, \""},
      {"Mon 09 Mar 2026 08:00:35 +0000", "expected a weekday such as \"Mon, \""},
      {"Mon, 9 Mar 2026 08:00:35 +0000", "expected a two-digit day"},
      {"Mon, 09 Foo 2026 08:00:35 +0000", "expected a month such as \"Mar\""},
      {"Mon, 09 Mar 26 08:00:35 +0000", "expected a four-digit year"},
      {"Mon, 09 Mar 2026 08:00 +0000", "expected a time hh:mm:ss"},
      {"Mon, 09 Mar 2026 08:00:35 GMT", "expected a zone offset such as +0000"},
      {"Mon, 09 Mar 2026 08:00:35 +00:00", "expected a zone offset such as +0000"},
      {"Mon, 09 Mar 2026 08:00:35 +0000 UTC", "extra text after the time"},
      {"Mon, 30 Feb 2026 08:00:35 +0000", "day out of range"},
      {"Mon, 09 Mar 2026 25:00:35 +0000", "hour out of range"},
      {"Mon, 09 Mar 2026 08:00:35 +2400", "zone offset out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = timeutil::ParseRFC1123Z(c.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.Err().Text(),
              format::Sprintf("cannot read %q as an RFC 1123 time with numeric zone: %s", c.text, c.reason));
  }
}
