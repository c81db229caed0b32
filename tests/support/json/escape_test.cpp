#include "support/json/escape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/json/parse.h"

namespace {

TEST(JsonAppendString, Escapes) {
  const struct {
    std::string name;
    std::string input;
    std::string want;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello, world 123 ~", R"("hello, world 123 ~")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other control bytes", std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"delete stays", "\x7f", "\"\x7f\""},
      {"html characters", "<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"slash stays", "a/b", R"("a/b")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"neighbours of the separators stay", "\u2027\u202a", "\"\u2027\u202a\""},
      {"valid multi-byte text stays", "é中😀\U0010FFFF", "\"é中😀\U0010FFFF\""},
      {"invalid lead byte", "a\xff" "b", R"("a\ufffdb")"},
      {"stray continuation byte", "\x80", R"("\ufffd")"},
      {"sequence cut at the end", "a\xc3", R"("a\ufffd")"},
      {"sequence cut by ASCII", "\xe2\x82" "a", R"("\ufffd\ufffda")"},
      {"overlong form", "\xc0\x80", R"("\ufffd\ufffd")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"cut separator", "\xe2\x80" "<", R"("\ufffd\ufffd\u003c")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix:";
    json::AppendString(out, c.input);
    EXPECT_EQ(out, "prefix:" + c.want);
    EXPECT_EQ(json::Quote(c.input), c.want);
    EXPECT_EQ(json::QuotedSize(c.input), c.want.size());
  }
}

TEST(JsonPrintableText, MasksControlAndInvalidBytes) {
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"plain <text> & \"quotes\"", "plain <text> & \"quotes\""},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
      {"a\nb\tc\x1b[0m\x7f", "a?b?c?[0m?"},
      {"x\xff\xc3", "x\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(json::PrintableText(c.input), c.want);
  }
}

TEST(JsonAppendString, ValidTextReadsBackUnchanged) {
  // Every ASCII byte, a sample of each UTF-8 length, and the separators, in long runs so that the
  // run copying is crossed at every kind of boundary.
  std::string text;
  for (int b = 0; b < 0x80; ++b) text.push_back(static_cast<char>(b));
  for (int i = 0; i < 200; ++i) text += "plain run é <&> 中文 \u2028 😀\t\"\\";
  auto parsed = json::Parse(json::Quote(text));
  ASSERT_TRUE(parsed) << parsed.Err().Text();
  const nlohmann::json& doc = *parsed;
  ASSERT_TRUE(doc.is_string());
  EXPECT_EQ(doc.get<std::string>(), text);
}

// The sink form writes the very bytes of the string form, whatever the sink's buffer size, for
// every kind of byte: plain runs, escapes, valid and invalid UTF-8, the separators, and random
// bytes (a fixed seed).
TEST(JsonWriteString, SameBytesAsAppendString) {
  std::vector<std::string> texts = {
      "",
      "plain text that needs nothing",
      std::string("\x00\x01\"\\<>&\n\r\t\b\f\x7f", 13),
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa8\xe2\x80\xa9\xff\xfe\xc3\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80",
      std::string(100000, 'x') + "\xe2\x80",
      // Runs of escapes longer than the block they are gathered in.
      std::string(1000, '\0'),
      [] {
        std::string mixed;
        for (int i = 0; i < 500; ++i) mixed += std::string("\x01\n\"\\<\x1f", 6) + (i % 7 == 0 ? "x" : "");
        return mixed;
      }(),
  };
  std::uint32_t seed = 12345;
  for (int t = 0; t < 20; ++t) {
    std::string random(1000 + t * 977, '\0');
    for (char& c : random) {
      seed = seed * 1103515245u + 12345u;
      // Odd texts: mostly high bytes, so that multi-byte sequences of every kind begin and break
      // often; even ones: mostly plain bytes with an escape or a high byte here and there, so
      // that the eight-byte scan meets each of them at every position.
      const unsigned r = (seed >> 16) & 0xff;
      if (t % 2 == 1) {
        c = static_cast<char>(r < 64 ? r : 0x80 | (r & 0x7f));
      } else {
        c = static_cast<char>(r < 240 ? 0x20 + r % 0x5f : "\"\\<>&\n\x01\xc3\xa9\xe2\x80\xa8\xff\x7f\x1f"[r - 240]);
      }
    }
    texts.push_back(random);
  }
  for (std::size_t capacity : {1u, 5u, 6u, 64u, 4096u}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE("capacity " + std::to_string(capacity) + ", text of " + std::to_string(text.size()) + " bytes");
      std::string want = "prefix";
      json::AppendString(want, text);
      io::StringWriter written;
      io::Sink sink(written, capacity);
      sink.Write("prefix");
      json::WriteString(sink, text);
      ASSERT_FALSE(sink.Flush());
      EXPECT_TRUE(written.Data() == want);
    }
  }
}

// Two texts written as one string escape exactly as their join, wherever the cut falls: inside a
// sequence that is valid joined (U+2028 included), inside one that is not, or at an escape.
TEST(JsonAppendString, TwoTextsAsTheirJoin) {
  const std::string texts[] = {
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa8\xe2\x80\xa9",
      "ab\xe2\x80\xe2\x80\xa8\xff\xc3\xc3\xa9\xed\xa0\x80\xf4\x90\x80\x80\xf0\x9f\x98",
      std::string("x\x00\"\\<\n\xc3", 8),
      "WARNING: 3.\xe2\x80",
  };
  for (const std::string& text : texts) {
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string_view first = std::string_view(text).substr(0, cut);
      const std::string_view second = std::string_view(text).substr(cut);
      SCOPED_TRACE(json::PrintableText(text) + " cut at " + std::to_string(cut));
      const std::string want = json::Quote(text);
      std::string appended = "p";
      json::AppendString(appended, first, second);
      EXPECT_EQ(appended, "p" + want);
      io::StringWriter written;
      io::Sink sink(written, 3);
      json::WriteString(sink, first, second);
      ASSERT_FALSE(sink.Flush());
      EXPECT_EQ(written.Data(), want);
    }
  }
}

}  // namespace
