/*
 * Builds JSON text with json::Writer and compares it byte for byte in the compact and the indented
 * layout. Calls are chained in document order, and the writer adds commas, line breaks and
 * indentation itself. Text() shows what has been written so far, while Take() hands it out and
 * resets the writer. The last test passes whole parsed documents through Value.
 */
#include "support/json/writer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json/parse.h"
#include "support/timeutil/time.h"

namespace {

// Filled by position in the tests, so the member order matters: {"o1", "...", 0, 2} sets send to 0
// and suppress to 2.
struct StateRecord {
  std::string originID, hash;
  std::int64_t send, suppress;
};

// Members come out in the order of the Key calls, not sorted, so reordering the calls changes the
// text.
std::string writeState(const std::vector<StateRecord>& records, json::Writer::Layout layout) {
  json::Writer w(layout);
  w.BeginArray();
  for (const auto& r : records) {
    w.BeginObject()
        .Key("OriginID").String(r.originID)
        .Key("HashOfOutput").String(r.hash)
        .Key("ActualSendIdenticalCounter").Int(r.send)
        .Key("ActualSuppressIdenticalCounter").Int(r.suppress)
        .EndObject();
  }
  w.EndArray();
  return w.Take();
}

TEST(JsonWriter, StateFileLayouts) {
  std::vector<StateRecord> records = {{"o1", "9e107d9d372bb6826bd81d3542a419d6", 0, 2}, {"o<2>", "", -1, 0}};
  EXPECT_EQ(writeState(records, json::Writer::Layout::Indented),
            "[\n"
            "  {\n"
            "    \"OriginID\": \"o1\",\n"
            "    \"HashOfOutput\": \"9e107d9d372bb6826bd81d3542a419d6\",\n"
            "    \"ActualSendIdenticalCounter\": 0,\n"
            "    \"ActualSuppressIdenticalCounter\": 2\n"
            "  },\n"
            "  {\n"
            "    \"OriginID\": \"o\\u003c2\\u003e\",\n"
            "    \"HashOfOutput\": \"\",\n"
            "    \"ActualSendIdenticalCounter\": -1,\n"
            "    \"ActualSuppressIdenticalCounter\": 0\n"
            "  }\n"
            "]");
  EXPECT_EQ(writeState(records, json::Writer::Layout::Compact),
            R"([{"OriginID":"o1","HashOfOutput":"9e107d9d372bb6826bd81d3542a419d6","ActualSendIdenticalCounter":0,)"
            R"("ActualSuppressIdenticalCounter":2},{"OriginID":"o\u003c2\u003e","HashOfOutput":"",)"
            R"("ActualSendIdenticalCounter":-1,"ActualSuppressIdenticalCounter":0}])");
  // An empty array stays on one line even when indenting.
  EXPECT_EQ(writeState({}, json::Writer::Layout::Indented), "[]");
}

TEST(JsonWriter, ValuesAndEmptyContainers) {
  // Shared by both layouts, so any difference between the two results comes from the layout alone.
  auto build = [](json::Writer& w) {
    w.BeginObject()
        .Key("s").String("a\"b")
        .Key("i").Int(INT64_MIN)
        .Key("u").Uint(UINT64_MAX)
        .Key("t").Bool(true)
        .Key("f").Bool(false)
        .Key("n").Null()
        .Key("raw").Raw(R"({"x":[1]})")
        .Key("ea").BeginArray().EndArray()
        .Key("eo").BeginObject().EndObject()
        .Key("l").BeginArray().Int(1).BeginArray().EndArray().String("").EndArray()
        .EndObject();
  };
  // Without an argument the writer uses the compact layout.
  json::Writer compact;
  build(compact);
  EXPECT_EQ(compact.Text(),
            R"({"s":"a\"b","i":-9223372036854775808,"u":18446744073709551615,"t":true,"f":false,"n":null,)"
            R"("raw":{"x":[1]},"ea":[],"eo":{},"l":[1,[],""]})");

  json::Writer indented(json::Writer::Layout::Indented);
  build(indented);
  // Raw text is inserted as given, so {"x":[1]} keeps its compact form here while the array under
  // "l" is spread over lines.
  EXPECT_EQ(indented.Text(),
            "{\n"
            "  \"s\": \"a\\\"b\",\n"
            "  \"i\": -9223372036854775808,\n"
            "  \"u\": 18446744073709551615,\n"
            "  \"t\": true,\n"
            "  \"f\": false,\n"
            "  \"n\": null,\n"
            "  \"raw\": {\"x\":[1]},\n"
            "  \"ea\": [],\n"
            "  \"eo\": {},\n"
            "  \"l\": [\n"
            "    1,\n"
            "    [],\n"
            "    \"\"\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, TopLevelScalarsAndTake) {
  json::Writer w;
  EXPECT_EQ(w.String("x\u2028").Take(), R"("x\u2028")");
  EXPECT_EQ(w.Text(), "");
  EXPECT_EQ(w.Int(-3).Take(), "-3");
  // After Take the writer starts afresh, even from inside a container.
  w.BeginArray().Int(1);
  // Take closes nothing, so an array left open comes out as "[1".
  EXPECT_EQ(w.Take(), "[1");
  EXPECT_EQ(w.BeginObject().EndObject().Take(), "{}");
  // A stray End is ignored rather than crashing.
  EXPECT_EQ(w.EndArray().EndObject().Null().Take(), "null");
}

// Zero nanoseconds give no fraction, and 250000000 is shortened to .25. Offset zero prints as Z.
// With an offset of 3600 the civil fields are local time, so 07:56:55 stays as it is and gets
// +01:00.
TEST(JsonWriter, Times) {
  json::Writer w;
  w.BeginArray()
      .Time(timeutil::Time::FromCivil(2025, 3, 9, 7, 56, 55))
      .Time(timeutil::Time::FromCivil(2025, 3, 9, 7, 56, 55, 250000000))
      .Time(timeutil::Time::FromCivil(2025, 3, 9, 7, 56, 55, 123456789, 3600))
      .EndArray();
  EXPECT_EQ(w.Text(), R"(["2025-03-09T07:56:55Z","2025-03-09T07:56:55.25Z","2025-03-09T07:56:55.123456789+01:00"])");
}

// The members are written in the document's sorted order, so input b, a, n, t becomes a, b, n, t.
// The integer 2^64 keeps its digits and has no quotes, while 1e3 is a float and prints as 1000.0.
// The é is written as its two UTF-8 bytes, but U+2029 is escaped again.
TEST(JsonWriter, DocumentValues) {
  auto parsed = json::Parse(
      R"({"b":[{"z":"1","a":"<x>"},{}],"a":null,"n":[-1,2,2.5,1e3,18446744073709551616],"t":"\u00e9\u2029"})");
  ASSERT_TRUE(parsed) << parsed.Err().Text();
  const nlohmann::json& doc = *parsed;
  json::Writer compact;
  compact.Value(doc);
  EXPECT_EQ(compact.Text(),
            R"({"a":null,"b":[{"a":"\u003cx\u003e","z":"1"},{}],"n":[-1,2,2.5,1000.0,18446744073709551616],)"
            "\"t\":\"\xc3\xa9\\u2029\"}");

  json::Writer indented(json::Writer::Layout::Indented);
  indented.Value(nlohmann::json::array({nlohmann::json::object({{"k", "v"}}), nlohmann::json::array()}));
  EXPECT_EQ(indented.Text(),
            "[\n"
            "  {\n"
            "    \"k\": \"v\"\n"
            "  },\n"
            "  []\n"
            "]");
}

}  // namespace
