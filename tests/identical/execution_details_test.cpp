/*
 * Pins the text form of a list of execution records in both directions. Formatting is compared
 * with a literal, the size-bounded variant is compared with the unbounded one at and around its
 * length, and parsing is fed the formatter's own output as well as hand-written variants. Input
 * that is no list of records must give an error with a text.
 */
#include "identical/execution_details.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using identical::ScriptExecutionDetails;
using identical::ScriptsExecutionDetails;

TEST(IdenticalExecutionDetails, FormatsTheIndentedStateFileForm) {
  // The second record gathers the hard cases: HTML characters, a quote, a backslash, a line break,
  // a byte that is not valid UTF-8, an empty hash and the largest signed 64-bit counter.
  const ScriptsExecutionDetails records = {
      {"o1", "0123456789abcdef0123456789abcdef", 2, -1},
      {"a<b>&\"c\"\\\n\xff", "", 0, 9223372036854775807},
  };
  const std::string want =
      "[\n"
      "  {\n"
      "    \"OriginID\": \"o1\",\n"
      "    \"HashOfOutput\": \"0123456789abcdef0123456789abcdef\",\n"
      "    \"ActualSendIdenticalCounter\": 2,\n"
      "    \"ActualSuppressIdenticalCounter\": -1\n"
      "  },\n"
      "  {\n"
      "    \"OriginID\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"\\\\\\n\\ufffd\",\n"
      "    \"HashOfOutput\": \"\",\n"
      "    \"ActualSendIdenticalCounter\": 0,\n"
      "    \"ActualSuppressIdenticalCounter\": 9223372036854775807\n"
      "  }\n"
      "]";
  EXPECT_EQ(identical::FormatScriptsExecutionDetails(records), want);
  // An empty list has no line breaks or indentation at all.
  EXPECT_EQ(identical::FormatScriptsExecutionDetails({}), "[]");
}

// The bounded form is the same text up to the limit and nothing beyond it, to the byte, whether a
// record fits at a glance or has to be measured first (texts that escape to six times their size).
TEST(IdenticalExecutionDetails, BoundedFormStopsExactlyAtTheLimit) {
  const std::pair<const char*, ScriptsExecutionDetails> cases[] = {
      {"none", {}},
      {"plain records", {{"o1", "h1", 1, 2}, {"o2", std::string(32, 'f'), -3, 0}}},
      {"escapes that grow sixfold", {{"o1", "h1", 1, 2}, {std::string(500, '<'), std::string(300, '\x01'), 0, 0}}},
      {"invalid bytes last", {{std::string(400, '\xff'), "h", 1, 1}}},
  };
  for (const auto& [name, records] : cases) {
    SCOPED_TRACE(name);
    const std::string whole = identical::FormatScriptsExecutionDetails(records);
    EXPECT_EQ(identical::FormatScriptsExecutionDetailsWithin(records, whole.size()), whole);
    EXPECT_EQ(identical::FormatScriptsExecutionDetailsWithin(records, whole.size() + 100), whole);
    // One byte short gives no result rather than a cut text; for the empty list that is a limit of
    // 1 against "[]".
    EXPECT_EQ(identical::FormatScriptsExecutionDetailsWithin(records, whole.size() - 1), std::nullopt);
    EXPECT_EQ(identical::FormatScriptsExecutionDetailsWithin(records, 0), std::nullopt);
  }
}

TEST(IdenticalExecutionDetails, ReadsWhatItWritesAndTheLenientForms) {
  const ScriptsExecutionDetails sample = {{"o1", "h1", 1, 2}, {"o2", "h2", -3, 0}};
  const std::pair<const char*, std::string> cases[] = {
      {"own form", identical::FormatScriptsExecutionDetails(sample)},
      {"key case ignored, unknown keys skipped, trailing text ignored",
       R"([{"originid":"o1","HASHOFOUTPUT":"h1","ActualSendIdenticalCounter":1,"actualSuppressIdenticalCounter":2,)"
       R"("Extra":[1,{}]},{"OriginID":"o2","HashOfOutput":"h2","ActualSendIdenticalCounter":-3}] trailing)"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // The second hand-written record has no suppress counter and must still equal the sample, so
    // an absent counter reads as 0.
    auto got = identical::ParseScriptsExecutionDetails(text);
    ASSERT_TRUE(got) << got.Err().Text();
    EXPECT_EQ(*got, sample);
  }
  for (const char* none : {"", "null", "[]"}) {
    SCOPED_TRACE(none);
    auto got = identical::ParseScriptsExecutionDetails(none);
    ASSERT_TRUE(got) << got.Err().Text();
    EXPECT_TRUE(got->empty());
  }
}

TEST(IdenticalExecutionDetails, RefusesContentThatIsNotAListOfRecords) {
  // Blanks alone fail although empty text is accepted. The last entry is one above the largest
  // signed 64-bit value and must be refused, not wrapped.
  const char* cases[] = {
      "   ",
      "not json",
      "[{\"OriginID\":\"o1\"",
      "{\"OriginID\":\"o1\"}",
      "[1]",
      "[{\"OriginID\":5}]",
      "[{\"ActualSendIdenticalCounter\":1.5}]",
      "[{\"ActualSendIdenticalCounter\":9223372036854775808}]",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto got = identical::ParseScriptsExecutionDetails(text);
    EXPECT_FALSE(got);
    EXPECT_FALSE(got.Err().Text().empty());
  }
}

}  // namespace
