/*
 * Binds parsed JSON to C++ variables through json::ObjectReader and compares the filled record, or
 * the error text, with what is wanted. Calls on a reader are chained, and the first failure is
 * kept inside it until Error() is asked for at the end. Nested objects and array elements are
 * bound in callbacks that get their own reader, and their failures surface through the outer call
 * with the full path of the member. Most tests parse a text first and assert that this worked, so
 * a wanted error comes from the binding and not from the parser.
 */
#include "support/json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/format/format.h"
#include "support/json/escape.h"
#include "support/json/parse.h"
#include "support/timeutil/time.h"

namespace {

// A record with one field of each bound type. Fields start from non-zero values so that a test
// sees whether a binding left them alone.
struct Record {
  // The expected texts below spell these defaults out, as in "{Text:keep Big:7 Small:3
  // Flag:true}", so changing one changes many cases.
  std::string text = "keep";
  std::int64_t big = 7;
  int small = 3;
  bool flag = true;

  // Gives format::Sprintf the names and values to print, in this order. %+v shows the names, as in
  // "{Text:a Big:-5 Small:9 Flag:false}", and %v only the values, as in "{a 1 3 true}". These
  // names are separate from the JSON keys that bindRecord asks for.
  template <class V>
  void visitFields(V&& v) const {
    v("Text", text);
    v("Big", big);
    v("Small", small);
    v("Flag", flag);
  }
};

// The order of the Field calls decides which error is reported when several members are wrong:
// {"text":1,"flag":2} names "text". No call is checked on its own, because the reader holds the
// error until the return.
errors::Error bindRecord(const nlohmann::json& doc, Record& r) {
  json::ObjectReader reader(doc, "Record");
  reader.Field("text", r.text).Field("big", r.big).Field("small", r.small).Field("flag", r.flag);
  return reader.Error();
}

// One want serves both outcomes, as an error text starts with "json: " and a printed record with
// '{'.
struct BindCase {
  std::string name;
  std::string input;
  std::string want;  // %+v of the record, or the error text
};

// Null and missing members leave the variable as it was, and so does a null document. An exactly
// spelled key wins over one that differs in letter case, wherever it stands in the object. Among
// folded spellings alone the last in byte order counts: TEXT, Text, tEXT sort that way because
// capitals come before small letters, so tEXT gives "b" although it is written first.
TEST(JsonObjectReader, MatchingTypesAndErrors) {
  // An integer field refuses a number written with a fraction or exponent even if its value is
  // whole, so 5.0 and 1e3 both fail. The error shows the parsed number, hence 1000.0 for 1e3. A
  // long number is cut after 32 characters: the 45-digit case keeps its minus sign and 31 digits,
  // then "...". Range is checked against the field's own type, so 2147483648 is too large for the
  // int field but would fit the int64 one.
  const BindCase cases[] = {
      {"all fields", R"({"text":"a","big":-5,"small":9,"flag":false})", "{Text:a Big:-5 Small:9 Flag:false}"},
      {"empty object leaves fields", "{}", "{Text:keep Big:7 Small:3 Flag:true}"},
      {"null members leave fields", R"({"text":null,"big":null,"small":null,"flag":null})",
       "{Text:keep Big:7 Small:3 Flag:true}"},
      {"unknown keys skipped", R"({"other":[1,{"x":2}],"text":"a","texts":5})", "{Text:a Big:7 Small:3 Flag:true}"},
      {"keys in any letter case", R"({"TEXT":"a","Big":1,"sMaLl":2,"FLAG":false})",
       "{Text:a Big:1 Small:2 Flag:false}"},
      {"exact spelling wins, before", R"({"text":"exact","TEXT":"folded"})", "{Text:exact Big:7 Small:3 Flag:true}"},
      {"exact spelling wins, after", R"({"Text":"folded","text":"exact"})", "{Text:exact Big:7 Small:3 Flag:true}"},
      {"folded duplicates: last in byte order", R"({"tEXT":"b","TEXT":"a","Text":"c"})",
       "{Text:b Big:7 Small:3 Flag:true}"},
      {"int64 limits", R"({"big":-9223372036854775808,"small":-2147483648})",
       "{Text:keep Big:-9223372036854775808 Small:-2147483648 Flag:true}"},
      {"int64 upper limit", R"({"big":9223372036854775807,"small":2147483647})",
       "{Text:keep Big:9223372036854775807 Small:2147483647 Flag:true}"},
      {"negative zero is zero", R"({"big":-0})", "{Text:keep Big:0 Small:3 Flag:true}"},
      {"fraction", R"({"big":5.0})", R"(json: cannot read number 5.0 into field "big" of type int64)"},
      {"exponent", R"({"big":1e3})", R"(json: cannot read number 1000.0 into field "big" of type int64)"},
      {"above int64", R"({"big":9223372036854775808})",
       R"(json: cannot read number 9223372036854775808 into field "big" of type int64)"},
      {"below int64", R"({"big":-9223372036854775809})",
       R"(json: cannot read number -9223372036854775809 into field "big" of type int64)"},
      {"far beyond 64 bits", R"({"big":-123456789012345678901234567890123456789012345})",
       R"(json: cannot read number -1234567890123456789012345678901... into field "big" of type int64)"},
      {"above int", R"({"small":2147483648})", R"(json: cannot read number 2147483648 into field "small" of type int)"},
      {"below int", R"({"small":-2147483649})",
       R"(json: cannot read number -2147483649 into field "small" of type int)"},
      {"number as text", R"({"big":"5"})", R"(json: cannot read string into field "big" of type int64)"},
      {"bool as number", R"({"flag":1})", R"(json: cannot read number 1 into field "flag" of type bool)"},
      {"bool as text", R"({"flag":"true"})", R"(json: cannot read string into field "flag" of type bool)"},
      {"text as number", R"({"text":30})", R"(json: cannot read number 30 into field "text" of type string)"},
      {"text as bool", R"({"text":false})", R"(json: cannot read bool into field "text" of type string)"},
      {"text as array", R"({"text":["a"]})", R"(json: cannot read array into field "text" of type string)"},
      {"text as object", R"({"text":{}})", R"(json: cannot read object into field "text" of type string)"},
      {"folded key with wrong type", R"({"TEXT":1})", R"(json: cannot read number 1 into field "text" of type string)"},
      {"first error is kept", R"({"text":1,"flag":2})",
       R"(json: cannot read number 1 into field "text" of type string)"},
      {"top-level array", "[]", "json: cannot read array into value of type Record"},
      {"top-level text", R"("x")", "json: cannot read string into value of type Record"},
      {"top-level number", "5.5", "json: cannot read number 5.5 into value of type Record"},
      {"top-level null", "null", "{Text:keep Big:7 Small:3 Flag:true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = json::Parse(c.input);
    ASSERT_TRUE(parsed) << parsed.Err().Text();
    const nlohmann::json& doc = *parsed;
    // A fresh record for each case keeps values bound by one case from passing as defaults in the
    // next.
    Record r;
    errors::Error err = bindRecord(doc, r);
    // An error object tests true when it holds an error, so the record is printed only after a
    // clean binding.
    EXPECT_EQ(err ? err.Text() : format::Sprintf("%+v", r), c.want);
  }
}

// Null and {} both leave the fields alone and report no error, so IsNull is how a caller tells
// them apart.
TEST(JsonObjectReader, NullTopLevelIsNoValue) {
  auto parsed = json::Parse("null");
  ASSERT_TRUE(parsed) << parsed.Err().Text();
  const nlohmann::json& doc = *parsed;
  json::ObjectReader reader(doc, "Record");
  EXPECT_TRUE(reader.IsNull());
  EXPECT_FALSE(reader.Error());

  const auto empty = json::Parse("{}");
  ASSERT_TRUE(empty) << empty.Err().Text();
  EXPECT_FALSE(json::ObjectReader(*empty, "Record").IsNull());
}

struct Outer {
  std::string id;
  Record inner;
  // Set by the callback itself, because untouched defaults alone can't show whether it ran.
  bool innerSeen = false;
};

// Binds only two members of the inner record. The callback returns nothing: a failure on its
// reader shows up in the outer reader's Error(), with the path extended, as in "inner.big".
errors::Error bindOuter(const nlohmann::json& doc, Outer& o) {
  json::ObjectReader reader(doc, "Outer");
  // Since id is read first, a wrong id is the error reported even when an inner object follows.
  reader.Field("id", o.id).Object("inner", "Record", [&](json::ObjectReader& r) {
    o.innerSeen = true;
    r.Field("text", o.inner.text).Field("big", o.inner.big);
  });
  return reader.Error();
}

// A null or missing nested record counts as absent: the callback doesn't run and no error is set.
TEST(JsonObjectReader, NestedRecords) {
  const struct {
    std::string name;
    std::string input;
    std::string want;  // "<id> <inner.text> <inner.big> <seen>" or the error text
  } cases[] = {
      {"nested fields", R"({"id":"o","inner":{"TEXT":"t","big":4}})", "o t 4 true"},
      {"key of nested record folded", R"({"INNER":{"text":"t"}})", " t 7 true"},
      {"nested null", R"({"id":"o","inner":null})", "o keep 7 false"},
      {"nested missing", R"({"id":"o"})", "o keep 7 false"},
      {"nested wrong type in member", R"({"inner":{"big":5.0}})",
       R"(json: cannot read number 5.0 into field "inner.big" of type int64)"},
      {"nested not an object", R"({"inner":3})", R"(json: cannot read number 3 into field "inner" of type Record)"},
      {"error before nested skips it", R"({"id":1,"inner":{"text":"t"}})",
       R"(json: cannot read number 1 into field "id" of type string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = json::Parse(c.input);
    ASSERT_TRUE(parsed) << parsed.Err().Text();
    const nlohmann::json& doc = *parsed;
    Outer o;
    errors::Error err = bindOuter(doc, o);
    // A missing id prints as an empty text, which is why the folded-key case wants a leading
    // blank: " t 7 true".
    EXPECT_EQ(err ? err.Text() : format::Sprintf("%s %s %d %v", o.id, o.inner.text, o.inner.big, o.innerSeen), c.want);
  }
  // A nested record that is not an object does not reach its callback.
  auto parsed = json::Parse(R"({"inner":[]})");
  ASSERT_TRUE(parsed) << parsed.Err().Text();
  const nlohmann::json& doc = *parsed;
  Outer o;
  // The wanted outcome here is an error, and the returned object tests true when it holds one.
  EXPECT_TRUE(bindOuter(doc, o));
  EXPECT_FALSE(o.innerSeen);

  // Without a record name the error calls it an object.
  json::ObjectReader reader(doc, "Outer");
  // o.innerSeen is still false from the check above, so reusing o still shows whether this
  // callback runs.
  reader.Object("inner", [&](json::ObjectReader&) { o.innerSeen = true; });
  ASSERT_TRUE(reader.Error());
  EXPECT_EQ(reader.Error().Text(), R"(json: cannot read array into field "inner" of type object)");
  EXPECT_FALSE(o.innerSeen);
}

// Appends one record for each element the callback is given. The reference rec is used only within
// that one call, since the next emplace_back may move the vector's storage and leave it dangling.
// After an error the vector keeps the records added so far.
errors::Error readRecords(const nlohmann::json& doc, std::vector<Record>& out) {
  return json::ReadArray(doc, "Record", [&](json::ObjectReader& r) {
    Record& rec = out.emplace_back();
    r.Field("text", rec.text).Field("big", rec.big);
  });
}

// A null element still reaches the callback and yields a record of defaults, unlike a null nested
// object, which is skipped. A null array has no elements and gives no error. Indexes count from
// zero: in [{},1] the bad element is [1], and a bad member inside an element is named "[1].big".
TEST(JsonObjectReader, ArraysOfRecords) {
  const struct {
    std::string name;
    std::string input;
    std::string want;  // %v of the records, or the error text
  } cases[] = {
      {"elements in order", R"([{"text":"a","big":1},{"TEXT":"b"}])", "[{a 1 3 true} {b 7 3 true}]"},
      {"null element is a zero record", R"([{"text":"a"},null])", "[{a 7 3 true} {keep 7 3 true}]"},
      {"empty array", "[]", "[]"},
      {"null array", "null", "[]"},
      {"not an array", "{}", "json: cannot read object into value of type []Record"},
      {"element not an object", R"([{},1])", "json: cannot read number 1 into element [1] of type Record"},
      {"element member of wrong type", R"([{},{"big":"1"}])",
       R"(json: cannot read string into field "[1].big" of type int64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = json::Parse(c.input);
    ASSERT_TRUE(parsed) << parsed.Err().Text();
    const nlohmann::json& doc = *parsed;
    std::vector<Record> records;
    errors::Error err = readRecords(doc, records);
    EXPECT_EQ(err ? err.Text() : format::Sprintf("%v", records), c.want);
  }

  // The same rules for an array member of a record.
  auto parsed = json::Parse(R"({"Items":[{"text":"x"},{"text":2}]})");
  ASSERT_TRUE(parsed) << parsed.Err().Text();
  const nlohmann::json& doc = *parsed;
  std::vector<Record> items;
  json::ObjectReader reader(doc, "List");
  // emplace_back runs before Field reads the member, so an element whose text fails has already
  // been added. That is why two items are expected below although the second is in error. The key
  // "Items" matches in any letter case, but the error path uses the spelling given here.
  reader.Array("items", "Record", [&](json::ObjectReader& r) { r.Field("text", items.emplace_back().text); });
  ASSERT_TRUE(reader.Error());
  EXPECT_EQ(reader.Error().Text(), R"(json: cannot read number 2 into field "items[1].text" of type string)");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, "x");
}

TEST(JsonObjectReader, Timestamps) {
  // One second after the epoch is not the zero time, so a binding that wrongly cleared the
  // variable would be noticed.
  const timeutil::Time preset = timeutil::Time::FromUnix(1);
  const struct {
    std::string name;
    std::string input;
    timeutil::Time want;
    // In seconds east of UTC, so +01:00 is 3600.
    std::int32_t wantOffset;
  } cases[] = {
      {"UTC", R"({"waitTime":"2025-03-09T07:56:55Z"})", timeutil::Time::FromCivil(2025, 3, 9, 7, 56, 55), 0},
      {"offset and fraction", R"({"WAITTIME":"2025-03-09T08:56:55.25+01:00"})",
       timeutil::Time::FromCivil(2025, 3, 9, 7, 56, 55, 250000000), 3600},
      {"null leaves the time", R"({"waitTime":null})", preset, 0},
      {"missing leaves the time", R"({})", preset, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = json::Parse(c.input);
    ASSERT_TRUE(parsed) << parsed.Err().Text();
    const nlohmann::json& doc = *parsed;
    timeutil::Time t = preset;
    json::ObjectReader reader(doc, "Script");
    reader.Field("waitTime", t);
    ASSERT_FALSE(reader.Error()) << reader.Error().Text();
    // Equal compares the instant and not the offset: 08:56:55.25+01:00 matches 07:56:55.25 UTC.
    // The offset therefore needs its own check below.
    EXPECT_TRUE(t.Equal(c.want)) << timeutil::FormatRFC3339Nano(t);
    EXPECT_EQ(t.Offset(), c.wantOffset);
  }
}

// The documents are built directly rather than parsed, because the parser refuses raw bytes such
// as \xff inside a string. For the 100-byte text the message gives the length in place of the
// content.
TEST(JsonObjectReader, TimestampErrors) {
  const std::string prefix = R"(json: cannot read string into field "waitTime" of type time: )";
  const struct {
    std::string name;
    nlohmann::json doc;
    std::string wantStart;  // the error text starts with this
  } cases[] = {
      {"number", {{"waitTime", 5}}, R"(json: cannot read number 5 into field "waitTime" of type time)"},
      {"bool", {{"waitTime", true}}, R"(json: cannot read bool into field "waitTime" of type time)"},
      {"not a date", {{"waitTime", "yesterday"}}, prefix + "cannot read "},
      {"date only", {{"waitTime", "2025-03-09"}}, prefix + "cannot read "},
      {"long text", {{"waitTime", std::string(100, '9')}}, prefix + "not an RFC 3339 time (100 bytes)"},
      {"raw bytes", {{"waitTime", "2025-03-09T\xff\x01"}}, prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timeutil::Time t;
    json::ObjectReader reader(c.doc, "Script");
    reader.Field("waitTime", t);
    ASSERT_TRUE(reader.Error());
    std::string text = reader.Error().Text();
    // Only the start is compared, since the rest of some messages isn't spelled out in the table.
    // substr stops at the end of a shorter text, so that case fails the comparison without
    // throwing.
    EXPECT_EQ(text.substr(0, c.wantStart.size()), c.wantStart);
    // Valid UTF-8 without control bytes: masking it changes nothing.
    EXPECT_EQ(json::PrintableText(text), text);
    // t was zero before the call, and a failed read must not leave a partly parsed time in it.
    EXPECT_TRUE(t.IsZero());
  }
}

TEST(JsonObjectReader, RawGivesTheMemberToCustomReaders) {
  // A custom reader that accepts a level name or a number, as a level setting might.
  auto readLevel = [](const nlohmann::json& doc, std::string& level) {
    json::ObjectReader reader(doc, "Config");
    // The callback gets the member's value unconverted and returns its own error, which becomes
    // the reader's. It doesn't run for a null or missing member, so level keeps its earlier value.
    reader.Raw("logLevel", [&](const nlohmann::json& v) -> errors::Error {
      // The parser stores 4 as an unsigned number, so it takes the second branch and becomes "#4".
      // A negative number or a fraction would fall through to the type error.
      if (v.is_string()) level = v.get<std::string>();
      else if (v.is_number_unsigned()) level = "#" + std::to_string(v.get<std::uint64_t>());
      else return json::TypeError(v, reader.PathOf("logLevel"), "LogLevel");
      // An empty error means success; both accepting branches end here.
      return {};
    });
    return reader.Error();
  };
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {R"({"LOGLEVEL":"debug"})", "debug"},
      {R"({"logLevel":4})", "#4"},
      {R"({"logLevel":null})", "absent"},
      {R"({})", "absent"},
      {R"({"logLevel":true})", R"(json: cannot read bool into field "logLevel" of type LogLevel)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = json::Parse(c.input);
    ASSERT_TRUE(parsed) << parsed.Err().Text();
    const nlohmann::json& doc = *parsed;
    // Stays in place when the callback isn't called, which makes null and missing members visible
    // in the result.
    std::string level = "absent";
    errors::Error err = readLevel(doc, level);
    EXPECT_EQ(err ? err.Text() : level, c.want);
  }
}

}  // namespace
