#include "support/encoding/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EncodingBase64, EncodesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encoding::Base64Encode(plain), text);
    std::string out;
    ASSERT_FALSE(encoding::Base64Decode(text, out));
    EXPECT_EQ(out, plain);
  }
}

TEST(EncodingBase64, RoundTripsEveryByteValueAtEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t len : {all.size(), all.size() - 1, all.size() - 2}) {
    std::string plain = all.substr(0, len);
    std::string out;
    ASSERT_FALSE(encoding::Base64Decode(encoding::Base64Encode(plain), out));
    EXPECT_EQ(out, plain);
  }
}

TEST(EncodingBase64, AppendKeepsWhatWasThere) {
  std::string out = "prefix:";
  encoding::AppendBase64(out, "foob");
  EXPECT_EQ(out, "prefix:Zm9vYg==");
}

struct DecodeCase {
  std::string text;
  std::string want;   // decoded bytes (before the failure, when one is expected)
  long errAt;         // -1: no failure
};

TEST(EncodingBase64, DecodeTable) {
  const DecodeCase cases[] = {
      {"", "", -1},
      {"\r\n", "", -1},
      {"QUJD\nRA==", "ABCD", -1},
      {"QU\r\nJD", "ABC", -1},
      {"QQ=\n=", "A", -1},
      {"QQ==\r\n", "A", -1},
      {"QR==", "A", -1},  // leftover bits are ignored
      // missing padding or a cut quantum
      {"Q", "", 0},
      {"QQ", "", 0},
      {"QUI", "", 0},
      {"QUJDRA", "ABC", 4},
      {"QQ\n", "", 1},
      {"Q\nQ", "", 1},
      {"QQ=", "", 3},
      // bad characters
      {"QU!D", "", 2},
      {"QUJD QUJD", "ABC", 4},
      {"QQ-_", "", 2},
      {std::string("QU\0D", 4), "", 2},
      {"QUJ\xff", "", 3},
      // padding in the wrong place
      {"====", "", 0},
      {"Q===", "", 1},
      {"QQ=x", "", 2},
      {"QUJD=A==", "ABC", 4},
      // data after the padding
      {"QQ==QQ==", "A", 4},
      {"QUJ=RA==", "AB", 4},
      {"QQ==\nx", "A", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::string out = "stale";
    errors::Error err = encoding::Base64Decode(c.text, out);
    if (c.errAt < 0) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), "illegal base64 data at input byte " + std::to_string(c.errAt));
    }
    EXPECT_EQ(out, c.want);
  }
}

TEST(EncodingBase64, LongTextSplitIntoLinesDecodes) {
  std::string plain;
  for (int i = 0; i < 10000; ++i) plain += static_cast<char>(i * 7);
  std::string text = encoding::Base64Encode(plain);
  std::string wrapped;
  for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  std::string out;
  ASSERT_FALSE(encoding::Base64Decode(wrapped, out));
  EXPECT_EQ(out, plain);
}

// The decoder takes whole quanta several at a time; a bad byte or a line break must be found the
// same wherever it falls relative to those steps. (42 bytes: no padding, whose own rules differ.)
TEST(EncodingBase64, BadBytesAndLineBreaksAtEveryPosition) {
  std::string plain;
  for (int i = 0; i < 42; ++i) plain += static_cast<char>('a' + i % 26);
  const std::string text = encoding::Base64Encode(plain);
  for (std::size_t at = 0; at < text.size(); ++at) {
    SCOPED_TRACE(at);
    std::string bad = text;
    bad[at] = '*';
    std::string out;
    EXPECT_EQ(encoding::Base64Decode(bad, out).Text(), "illegal base64 data at input byte " + std::to_string(at));
    EXPECT_EQ(out, plain.substr(0, at / 4 * 3)) << "the quanta before the bad one";

    std::string broken = text.substr(0, at) + "\r\n" + text.substr(at);
    ASSERT_FALSE(encoding::Base64Decode(broken, out));
    EXPECT_EQ(out, plain);
  }
}

TEST(EncodingBase64, DecodesIntoOneBufferWithTheSpareCapacityAskedFor) {
  const std::string plain(100000, '\x5a');
  std::string out = "old contents";
  ASSERT_FALSE(encoding::Base64Decode(encoding::Base64Encode(plain), out, 15));
  EXPECT_EQ(out, plain);
  EXPECT_GE(out.capacity(), plain.size() + 15);
}

// Every byte value, put in place of one symbol of a long text at places before, on and across the
// decoder's multi-symbol steps, is taken as the symbol it is or refused at its own offset; what
// decodes matches a plain bit-by-bit decoding.
TEST(EncodingBase64, EveryByteValueAtPlacesAcrossTheDecodingSteps) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto plainDecode = [&](std::string_view text) {
    std::string out;
    unsigned bits = 0, have = 0;
    for (char c : text) {
      bits = (bits << 6) | static_cast<unsigned>(alphabet.find(c));
      have += 6;
      if (have >= 8) {
        have -= 8;
        out += static_cast<char>((bits >> have) & 0xff);
      }
    }
    return out;
  };
  std::string plain;
  for (int i = 0; i < 300; ++i) plain += static_cast<char>(i * 37 + 11);
  const std::string text = encoding::Base64Encode(plain);  // 400 symbols, no padding
  ASSERT_EQ(text.find('='), std::string::npos);
  for (std::size_t at : {0u, 1u, 11u, 15u, 16u, 17u, 31u, 32u, 100u, 383u, 384u, 399u}) {
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      if (c == '\r' || c == '\n' || c == '=') continue;  // line breaks and padding have rules of their own
      SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at);
      std::string changed = text;
      changed[at] = c;
      std::string out;
      const errors::Error err = encoding::Base64Decode(changed, out);
      if (alphabet.find(c) != std::string_view::npos) {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(out, plainDecode(changed));
      } else {
        EXPECT_EQ(err.Text(), "illegal base64 data at input byte " + std::to_string(at));
        EXPECT_EQ(out, plain.substr(0, at / 4 * 3));
      }
    }
  }
}

}  // namespace

