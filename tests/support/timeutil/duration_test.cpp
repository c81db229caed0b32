/*
 * Checks duration texts in both directions against exact nanosecond counts. Parsing is tested on
 * valid spellings and on the error text of each kind of bad input. Formatting is tested on its own
 * text and then by parsing that text again, so a change to the written form must stay readable by
 * ParseDuration.
 */
#include "support/timeutil/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using timeutil::Duration;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

}  // namespace

TEST(TimeutilParseDuration, ReadsValidTexts) {
  struct Case {
    const char* text;
    std::int64_t nanos;
  };
  // The parts add up: "1h30m" is 3600 + 1800 seconds. Only zero may stand without a unit. Both
  // Unicode characters for micro are read. The long fraction of an hour comes to just under
  // 1200000000000 ns, so cutting it off instead of rounding would give one less.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5000000000},
      {"300ms", 300000000},
      {"1h30m", 5400000000000},
      {"2.5s", 2500000000},
      {"-1.5h", -5400000000000},
      {"+10m", 600000000000},
      {"1.s", 1000000000},
      {".5s", 500000000},
      {"100ns", 100},
      {"3us", 3000},
      {"3\u00b5s", 3000},
      {"3\u03bcs", 3000},
      {"1h1m1s1ms1us1ns", 3661001001001},
      {"1.000000001s", 1000000001},
      {"0.3333333333333333333h", 1200000000000},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = timeutil::ParseDuration(c.text);
    ASSERT_TRUE(d) << d.Err().Text();
    EXPECT_EQ(d->count(), c.nanos);
  }
}

TEST(TimeutilParseDuration, RejectsBadTextsWithClearErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A unit runs up to the next digit, which is why "1e3s" complains about "e" and "1 s" about " s"
  // with its blank. The last rows go one nanosecond or one hour past the largest value, or far
  // beyond it.
  const Case cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"5", "missing unit in duration \"5\""},
      {"1.5", "missing unit in duration \"1.5\""},
      {"1h5", "missing unit in duration \"1h5\""},
      {"3d", "unknown unit \"d\" in duration \"3d\""},
      {"1e3s", "unknown unit \"e\" in duration \"1e3s\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"--5s", "invalid duration \"--5s\""},
      {"9223372036854775808ns", "duration \"9223372036854775808ns\" is out of range"},
      {"2562048h", "duration \"2562048h\" is out of range"},
      {"99999999999999999999s", "duration \"99999999999999999999s\" is out of range"},
      {"2562047h47m16.854775808s", "duration \"2562047h47m16.854775808s\" is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = timeutil::ParseDuration(c.text);
    ASSERT_FALSE(d) << "read as " << d->count();
    EXPECT_EQ(d.Err().Text(), c.error);
  }
}

TEST(TimeutilFormatDuration, WritesTheShortestForm) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  // Below one second a single unit is used, and 999999999 stays in milliseconds rather than
  // rounding up to "1s". From one minute on, the smaller units are written even when zero: 600
  // seconds give "10m0s". kMin has no positive counterpart in 64 bits, so it cannot simply be
  // negated first.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {100, "100ns"},
      {1100, "1.1\u00b5s"},
      {300000, "300\u00b5s"},
      {1500000, "1.5ms"},
      {2200000, "2.2ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {2500000000, "2.5s"},
      {90000000000, "1m30s"},
      {600000000000, "10m0s"},
      {3600000000000, "1h0m0s"},
      {480000000001, "8m0.000000001s"},
      {259380500000000, "72h3m0.5s"},
      {-90000000000, "-1m30s"},
      {-1500000, "-1.5ms"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = timeutil::FormatDuration(Duration(c.nanos));
    EXPECT_EQ(text, c.text);
    const auto back = timeutil::ParseDuration(text);
    ASSERT_TRUE(back) << back.Err().Text();
    EXPECT_EQ(back->count(), c.nanos) << "the written form reads back to the same duration";
  }
}
