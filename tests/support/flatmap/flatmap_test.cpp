/*
 * Builds flatmap::TextMap tables from entries in various orders and checks iteration, lookup,
 * printing and comparison. The order of the keys and the choice among repeated ones are settled on
 * construction, so two tables given the same pairs in different order compare equal and print
 * alike.
 */
#include "support/flatmap/flatmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/format/format.h"

namespace {

using flatmap::TextMap;
using Entries = std::vector<TextMap::Entry>;

Entries entriesOf(const TextMap& table) { return Entries(table.begin(), table.end()); }

TEST(FlatmapTextMap, SortsByBytesAndTheLastOfAKeyWins) {
  struct Case {
    const char* name;
    Entries in;
    Entries want;
  };
  // Keys compare as unsigned bytes: "B" is 0x42, "b" is 0x62 and the accented letter starts with
  // 0xc3, so it comes last. Compared as signed chars, 0xc3 would be negative and sort before the
  // letters.
  const Case cases[] = {
      {"empty", {}, {}},
      {"already sorted", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}},
      {"reversed", {{"c", "3"}, {"b", "2"}, {"a", "1"}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"upper case and bytes beyond ASCII by byte value",
       {{"\xc3\xa9", "e"}, {"b", "lower"}, {"B", "upper"}, {"", "empty"}},
       {{"", "empty"}, {"B", "upper"}, {"b", "lower"}, {"\xc3\xa9", "e"}}},
      {"adjacent duplicates", {{"d", "1"}, {"d", "2"}}, {{"d", "2"}}},
      {"duplicates apart, the last one wins",
       {{"d", "1"}, {"b", "x"}, {"d", "2"}, {"a", "y"}, {"d", "3"}, {"b", "z"}},
       {{"a", "y"}, {"b", "z"}, {"d", "3"}}},
      {"sorted but repeated", {{"a", "1"}, {"a", "2"}, {"b", "3"}, {"b", "4"}}, {{"a", "2"}, {"b", "4"}}},
      {"prefix keys", {{"ab", "2"}, {"a", "1"}, {"abc", "3"}}, {{"a", "1"}, {"ab", "2"}, {"abc", "3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextMap table(c.in);
    EXPECT_EQ(entriesOf(table), c.want);
    EXPECT_EQ(table.size(), c.want.size());
    // Looks up each surviving key after duplicates have been dropped, so a search relying on the
    // input's order or length would show here.
    for (const auto& [key, value] : c.want) {
      const std::string* found = table.Find(key);
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(*found, value);
    }
  }
}

TEST(FlatmapTextMap, FindAndValueForm) {
  // Given out of order on purpose: the printed form below must start with B, whose byte value is
  // lower than that of a.
  const TextMap table{{"b", "2"}, {"a", "1"}, {"B", "x y"}};
  EXPECT_EQ(table.Find("c"), nullptr);
  EXPECT_EQ(table.Find(""), nullptr);
  EXPECT_EQ(table.Find("A"), nullptr) << "keys are matched exactly";
  EXPECT_EQ(TextMap().Find("a"), nullptr);
  EXPECT_EQ(table.String(), "map[B:x y a:1 b:2]");
  EXPECT_EQ(TextMap().String(), "map[]");
  // Inside a list, a table prints just as its String() does, and the empty one still shows as
  // map[].
  EXPECT_EQ(format::Sprintf("%v", std::vector<TextMap>{table, {}}), "[map[B:x y a:1 b:2] map[]]");
  EXPECT_EQ(table, (TextMap{{"a", "1"}, {"B", "x y"}, {"b", "2"}})) << "equal whatever the given order";
  EXPECT_NE(table, (TextMap{{"a", "1"}, {"B", "x y"}}));
}

}  // namespace
