/*
 * Checks the small text helpers: lower-casing, replacing, trimming and the two integer parsers.
 * Most checks are tables of an input and its expected result. The parser tables also hold the
 * exact error text, where an empty string means that the parse succeeds.
 */
#include "support/text/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(Text, ToLowerAndReplaceAll) {
  EXPECT_EQ(text::ToLower("BaSh 5.1 \xC3\x84"), "bash 5.1 \xC3\x84") << "only ASCII letters change";
  EXPECT_EQ(text::ReplaceAll("a<d>b<d>", "<d>", "/x/"), "a/x/b/x/");
  // The search runs from the left and does not overlap: the first two letters become "b" and the
  // third is left alone.
  EXPECT_EQ(text::ReplaceAll("aaa", "aa", "b"), "ba");
  // An empty search text matches nowhere, so the input comes back unchanged.
  EXPECT_EQ(text::ReplaceAll("abc", "", "x"), "abc");
}

TEST(Text, TrimSpace) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {" \t\n\v\f\rINFO \t\n\v\f\r", "INFO"},
      {"a b", "a b"},  // inner blanks stay
      {" \t\r\n", ""},
      {"", ""},
      {std::string_view("\x00x\xA0", 3), std::string_view("\x00x\xA0", 3)},  // only ASCII white space goes
  };
  for (const auto& c : cases) EXPECT_EQ(text::TrimSpace(c.in), c.want) << c.in;
}

TEST(Text, ParseInt64) {
  struct Case {
    const char* in;
    std::int64_t want;
    const char* err;
  };
  // The two limits differ in size by one, so 9223372036854775808 is accepted with a minus sign and
  // out of range without it.
  const Case cases[] = {
      {"30", 30, ""},
      {"+7", 7, ""},
      {"-5", -5, ""},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0, "parsing \"-9223372036854775809\": value out of range"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"+", 0, "parsing \"+\": invalid syntax"},
      {"+-1", 0, "parsing \"+-1\": invalid syntax"},
      {"5\n", 0, "parsing \"5\\n\": invalid syntax"},
      {" 5", 0, "parsing \" 5\": invalid syntax"},
      {"abc", 0, "parsing \"abc\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = text::ParseInt64(c.in);
    EXPECT_EQ(got.Err().Text(), c.err);
    // Rows that expect an error carry a placeholder 0 in want, which is not compared.
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Text, ParseUint32) {
  struct Case {
    const char* in;
    std::uint32_t want;
    const char* err;
  };
  // Unlike ParseInt64, a leading sign is a syntax error here, even in "+1"; 4294967296 is the
  // first value past 32 bits.
  const Case cases[] = {
      {"0", 0, ""},
      {"1001", 1001, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", 0, "parsing \"4294967296\": value out of range"},
      {"-1", 0, "parsing \"-1\": invalid syntax"},
      {"+1", 0, "parsing \"+1\": invalid syntax"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"12a", 0, "parsing \"12a\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = text::ParseUint32(c.in);
    EXPECT_EQ(got.Err().Text(), c.err);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
