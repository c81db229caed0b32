// Base64 task text: decoding never fails silently, and what decodes re-encodes to the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "support/encoding/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  errors::Error err = encoding::Base64Decode(text, decoded);
  if (err) {
    FUZZ_CHECK(err.Text().starts_with("illegal base64 data at input byte "));
    // Only quanta before the bad byte are kept.
    FUZZ_CHECK(decoded.size() <= size / 4 * 3);
    return 0;
  }

  // The accepted text without its line breaks is the canonical encoding, except that the last
  // symbol before the padding may carry bits the decoder drops.
  std::string compact;
  for (char c : text) {
    if (c != '\r' && c != '\n') compact += c;
  }
  const std::string encoded = encoding::Base64Encode(decoded);
  FUZZ_CHECK(encoded.size() == compact.size());
  std::size_t differing = 0, lastDiff = 0;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != compact[i]) {
      ++differing;
      lastDiff = i;
    }
  }
  if (differing > 0) {
    FUZZ_CHECK(differing == 1);
    FUZZ_CHECK(compact.back() == '=');
    std::size_t lastSymbol = compact.find_last_not_of('=');
    FUZZ_CHECK(lastDiff == lastSymbol);
  }

  std::string again;
  FUZZ_CHECK(!encoding::Base64Decode(encoded, again));
  FUZZ_CHECK(again == decoded);
  return 0;
}
