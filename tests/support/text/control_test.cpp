#include "support/text/control.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using text::ControlBytes;

// The sets the program looks for, and the edges of what a set can be, each beside its meaning
// written out byte by byte.
constexpr ControlBytes kFieldValue = ControlBytes::Range(0x00, 0x1f).Except('\t').AndDel();
constexpr ControlBytes kScanMisses = ControlBytes::Range(0x1a, 0x1f);
constexpr ControlBytes kAllBelowBlank = ControlBytes::Range(0x00, 0x1f);
constexpr ControlBytes kNul = ControlBytes::Range(0x00, 0x00);
constexpr ControlBytes kUnitSeparatorAndDel = ControlBytes::Range(0x1f, 0x1f).AndDel();
constexpr ControlBytes kDelOnly = ControlBytes{}.AndDel();
constexpr ControlBytes kHoles = ControlBytes::Range(0x08, 0x0d).Except('\t').Except('\n');

struct Set {
  const char* name;
  bool (*has)(std::string_view);
  bool (*member)(unsigned char);
};

const Set kSets[] = {
    {"field value", text::HasControlByte<kFieldValue>,
     [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }},
    {"0x1a to 0x1f", text::HasControlByte<kScanMisses>, [](unsigned char c) { return c >= 0x1a && c <= 0x1f; }},
    {"below 0x20", text::HasControlByte<kAllBelowBlank>, [](unsigned char c) { return c < 0x20; }},
    {"NUL", text::HasControlByte<kNul>, [](unsigned char c) { return c == 0; }},
    {"0x1f and DEL", text::HasControlByte<kUnitSeparatorAndDel>,
     [](unsigned char c) { return c == 0x1f || c == 0x7f; }},
    {"DEL", text::HasControlByte<kDelOnly>, [](unsigned char c) { return c == 0x7f; }},
    {"0x08 to 0x0d less tab and line feed", text::HasControlByte<kHoles>,
     [](unsigned char c) { return c == 0x08 || c == 0x0b || c == 0x0c || c == 0x0d; }},
};

TEST(TextControlBytes, MembersOfEachSet) {
  for (const Set& s : kSets) {
    SCOPED_TRACE(s.name);
    for (int c = 0; c < 256; ++c) {
      SCOPED_TRACE(c);
      EXPECT_EQ(s.has(std::string(1, static_cast<char>(c))), s.member(static_cast<unsigned char>(c)));
    }
  }
  EXPECT_TRUE(kFieldValue.Has(0x00));
  EXPECT_FALSE(kFieldValue.Has('\t'));
  EXPECT_TRUE(kFieldValue.Has(0x7f));
  EXPECT_FALSE(kFieldValue.Has(0xff));
  EXPECT_EQ(kScanMisses.First(), 0x1au);
  EXPECT_EQ(kScanMisses.Count(), 6u);
  EXPECT_EQ(kDelOnly.Count(), 0u);
}

// Every byte value at every place of texts from empty to past two 32-byte steps: sizes that end
// in each of the loops (32-byte blocks, 8-byte words, single bytes) with and without the others
// before them. The fillers are bytes the block tests pass at once (letters), bytes that look like
// hits to them but are not in the set (the tab, a line feed, 0x19), and a high byte, which a
// signed comparison must not take for a low one.
TEST(TextControlBytes, EveryByteAtEveryPlace) {
  const unsigned char fillers[] = {'a', '\t', '\n', 0x19, 0xff};
  const std::size_t sizes[] = {0, 1, 7, 8, 9, 15, 31, 32, 33, 40, 47, 64, 79};
  for (const Set& s : kSets) {
    SCOPED_TRACE(s.name);
    for (const unsigned char filler : fillers) {
      if (s.member(filler)) continue;
      SCOPED_TRACE(static_cast<int>(filler));
      for (const std::size_t size : sizes) {
        std::string t(size, static_cast<char>(filler));
        ASSERT_FALSE(s.has(t)) << "size " << size;
        for (std::size_t at = 0; at < size; ++at) {
          for (int c = 0; c < 256; ++c) {
            t[at] = static_cast<char>(c);
            ASSERT_EQ(s.has(t), s.member(static_cast<unsigned char>(c)))
                << "size " << size << ", byte " << c << " at " << at;
          }
          t[at] = static_cast<char>(filler);
        }
      }
    }
  }
}

// A hit after blocks that only looked like hits (a tab, a line feed) is still found, in the
// same step and in a later one; and a hit is found in a text that does not start on an aligned
// address.
TEST(TextControlBytes, HitAfterNearMisses) {
  struct Case {
    const char* name;
    std::string text;
    bool field, scan;
  };
  const std::string letters(100, 'x');
  const Case cases[] = {
      {"tabs only", std::string(80, '\t'), false, false},
      {"line feeds only", std::string(80, '\n'), true, false},
      {"tab, then NUL in the same step", "\t" + std::string(20, 'x') + '\0' + std::string(30, 'x'), true, false},
      {"tab, then 0x1f two steps on", "\t" + std::string(70, 'x') + "\x1f", true, true},
      {"line feed, then 0x1a in the last word", "\n" + std::string(60, 'x') + "\x1a" + "xxx", true, true},
      {"DEL at the very end", std::string(95, 'x') + "\x7f", true, false},
      {"0x1b in the byte tail", std::string(67, 'x') + "\x1b", true, true},
      {"high bytes and blanks", std::string(50, '\x80') + std::string(50, ' ') + std::string(50, '\xff'), false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t skip = 0; skip < 4; ++skip) {
      const std::string shifted = letters.substr(0, skip) + c.text;
      const std::string_view view = std::string_view(shifted).substr(skip);
      EXPECT_EQ(text::HasControlByte<kFieldValue>(view), c.field) << "skip " << skip;
      EXPECT_EQ(text::HasControlByte<kScanMisses>(view), c.scan) << "skip " << skip;
    }
  }
}

}  // namespace
