/*
 * Runs json::Parse over tables of inputs and compares either the dumped document or the exact
 * error text. The result object tests true when a document is there and otherwise carries the
 * error, so a test checks it before looking at either side. Further tests cover integers too large
 * for 64 bits, the compact text of scalars, the nesting limit and the bytes an error text may
 * hold.
 */
#include "support/json/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// An empty wantError selects the success branch, so a case can't expect a failure with an empty
// text.
struct ParseCase {
  std::string name;
  std::string input;
  std::string wantError;  // "" when the parse succeeds
  std::string wantDump;   // document as the library dumps it, when the parse succeeds
};

// Parsing stops after the first complete value, so "12x" gives 12. Offsets in the error texts
// count bytes from zero: in "[1 2]" the 2 that stands where a comma or ']' should be is at offset
// 3. For a broken UTF-8 sequence the offset is that of the byte that breaks it, and for 1e999 that
// of the number's first digit.
TEST(JsonParse, FirstValueAndErrorTexts) {
  const ParseCase cases[] = {
      {"empty", "", "unexpected end of JSON input", ""},
      {"white space only", " \t\r\n ", "unexpected end of JSON input", ""},
      {"cut inside object", "{\"a\":", "unexpected end of JSON input", ""},
      {"cut inside string", "\"abc", "unexpected end of JSON input", ""},
      {"cut inside literal", "tru", "unexpected end of JSON input", ""},
      {"trailing garbage after object", "{} trailing garbage", "", "{}"},
      {"second value ignored", "[1,2] [3]", "", "[1,2]"},
      {"number followed by letters", "12x", "", "12"},
      {"leading white space", "\n  {\"a\":true}", "", "{\"a\":true}"},
      {"duplicate key: later wins", "{\"a\":1,\"a\":2}", "", "{\"a\":2}"},
      {"nested values", "{\"s\":\"x\",\"n\":null,\"l\":[1,-2,2.5,false]}", "",
       "{\"l\":[1,-2,2.5,false],\"n\":null,\"s\":\"x\"}"},
      {"smallest int64", "-9223372036854775808", "", "-9223372036854775808"},
      {"largest uint64", "18446744073709551615", "", "18446744073709551615"},
      {"bad literal", "x", "json: syntax error at byte offset 0 while parsing value: invalid literal", ""},
      {"missing comma", "[1 2]",
       "json: syntax error at byte offset 3 while parsing array: unexpected number literal; expected ']'", ""},
      {"missing colon", "{\"a\" 1}",
       "json: syntax error at byte offset 5 while parsing object separator: unexpected number literal; expected ':'",
       ""},
      {"trailing comma", "{\"a\":1,}",
       "json: syntax error at byte offset 7 while parsing object key: unexpected '}'; expected string literal", ""},
      {"invalid UTF-8 in a string", "\"a\xff\"",
       "json: syntax error at byte offset 2 while parsing value: invalid string: ill-formed UTF-8 byte", ""},
      {"invalid UTF-8 in a key", "{\"k\xc3\x28\":1}",
       "json: syntax error at byte offset 4 while parsing object key: invalid string: ill-formed UTF-8 byte; "
       "expected string literal",
       ""},
      {"raw control byte in a string", "[\"\x01\"]",
       "json: syntax error at byte offset 2 while parsing value: invalid string: control character U+0001 (SOH) "
       "must be escaped to \\u0001",
       ""},
      {"float beyond double", "[0, 1e999]", "json: number out of range at byte offset 4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = json::Parse(c.input);
    if (c.wantError.empty()) {
      // ASSERT leaves the test at once, so the dump below is reached only with a document present.
      ASSERT_TRUE(doc) << doc.Err().Text();
      // nlohmann::json keeps object keys sorted, so input members s, n, l are dumped as l, n, s.
      EXPECT_EQ(doc->dump(), c.wantDump);
    } else {
      ASSERT_FALSE(doc) << doc->dump();
      EXPECT_EQ(doc.Err().Text(), c.wantError);
    }
  }
}

// The borders are -2^63 and 2^64 - 1: 18446744073709551615 is still an ordinary number, and one
// more makes it a big integer.
TEST(JsonParse, IntegersBeyondSixtyFourBitsStayDistinguishable) {
  const struct {
    std::string input;
    bool big;
  } cases[] = {
      {"9223372036854775807", false},   {"9223372036854775808", false},  // fits uint64
      {"-9223372036854775808", false},  {"18446744073709551615", false},
      {"18446744073709551616", true},   {"-9223372036854775809", true},
      {"123456789012345678901234567890", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = json::Parse(c.input);
    ASSERT_TRUE(parsed) << parsed.Err().Text();
    const nlohmann::json& doc = *parsed;
    EXPECT_EQ(json::IsBigInteger(doc), c.big);
    EXPECT_FALSE(doc.is_number_float());
    // A big integer gives back its digits exactly as they stood in the input; a number that fits
    // gives an empty text.
    EXPECT_EQ(json::BigIntegerText(doc), c.big ? c.input : "");
  }
  // A real float is still a float, and a big integer inside a document is found in place.
  auto parsed = json::Parse("{\"f\":1e3,\"i\":[99999999999999999999]}");
  ASSERT_TRUE(parsed) << parsed.Err().Text();
  // The const reference selects the operator[] that never inserts, so the keys read below must
  // exist in the document.
  const nlohmann::json& doc = *parsed;
  EXPECT_TRUE(doc["f"].is_number_float());
  EXPECT_EQ(json::BigIntegerText(doc["i"][0]), "99999999999999999999");
}

// Strings keep their quotes and inner blanks, while arrays and objects give an empty text. The
// invalid byte 0xff comes out as U+FFFD, the bytes ef bf bd.
TEST(JsonParse, ScalarTextIsTheCompactTextOfScalarsOnly) {
  const struct {
    nlohmann::json value;
    std::string want;
  } cases[] = {
      {nlohmann::json("Debug "), "\"Debug \""},
      {nlohmann::json(5), "5"},
      {nlohmann::json(nullptr), "null"},
      {nlohmann::json(true), "true"},
      {nlohmann::json(std::string("w\xffn")), "\"w\xef\xbf\xbdn\""},  // replaced, not thrown
      {nlohmann::json::array({"warn"}), ""},
      {nlohmann::json::object({{"level", "warn"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json::ScalarText(c.value), c.want);
  }
}

TEST(JsonParse, NestingIsBounded) {
  // With a limit of 3 this would build "[[[]]]", which is nested exactly as deep as allowed.
  std::string deepest = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  auto parsed = json::Parse(deepest);
  ASSERT_TRUE(parsed) << parsed.Err().Text();
  const nlohmann::json& doc = *parsed;
  EXPECT_TRUE(doc.is_array());

  std::string tooDeep = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
  const auto refused = json::Parse(tooDeep);
  ASSERT_FALSE(refused);
  // The limit is spelled out here, so changing kMaxDepth means changing this text too.
  EXPECT_EQ(refused.Err().Text(), "json: exceeded max nesting depth of 10000");
}

TEST(JsonParse, ErrorTextsHoldOnlyPrintableASCII) {
  // Each input has to fail to parse, since the loop asserts an error before it looks at the text.
  const std::string inputs[] = {
      "\xff",           "[\xc3\xa9\xff]", "{\"\xe2\x80\":1}", "\"\x80\x81\x82",  "[1,\x01]",
      "{\"a\":\xfe}",   "nul\xf0",       "\"\\u12\xff\"",   "[\"ok\" \xc0\xaf]", "\"\x7f\x1b[31m\"\x1b",
  };
  for (const auto& input : inputs) {
    const auto doc = json::Parse(input);
    ASSERT_FALSE(doc);
    const errors::Error& err = doc.Err();
    for (char c : err.Text()) {
      // Where char is signed, a byte such as 0xff would compare as a negative number, so it is
      // made unsigned before the range check.
      unsigned char u = static_cast<unsigned char>(c);
      EXPECT_TRUE(u >= 0x20 && u < 0x7f) << "byte " << int(u) << " in " << err.Text();
    }
  }
}

}  // namespace
