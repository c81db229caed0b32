#include "support/json/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonValidUTF8, WellFormedSequencesOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii, long enough for the word-wide path", true},
      {std::string("nul\0inside", 10), true},
      {"\xc2\x80 \xdf\xbf", true},                  // two-byte range ends
      {"\xe0\xa0\x80 \xef\xbf\xbf", true},          // three-byte range ends
      {"\xed\x9f\xbf", true},                       // U+D7FF, just below the surrogates
      {"\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", true},  // U+10000 and U+10FFFF
      {"\xc0\xaf", false},                          // overlong '/'
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},                      // overlong three-byte
      {"\xed\xa0\x80", false},                      // U+D800
      {"\xed\xbf\xbf", false},                      // U+DFFF
      {"\xf0\x8f\xbf\xbf", false},                  // overlong four-byte
      {"\xf4\x90\x80\x80", false},                  // past U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},                              // lone continuation
      {"abcdefgh\xc3", false},                      // cut short at the end
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},                      // bad continuation
      {"01234567\xf0\x9f\x98\x80", true},
      // past the 32-byte steps of long ASCII runs
      {std::string(70, 'a') + "\xc0\xaf" + std::string(40, 'b'), false},
      {std::string(64, 'a') + "\xc3\xa9" + std::string(40, 'b'), true},
      {std::string(95, 'a') + "\xe2\x82", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::ValidUTF8(c.text), c.valid);
  }
}

}  // namespace
