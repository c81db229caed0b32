// Duration texts (configured time limits) and RFC 3339 times (a task's schedule deadline): what
// reads must format to a text that reads back to the same value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "support/timeutil/duration.h"
#include "support/timeutil/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Error texts quote the input; the quoting must escape whatever would break a log line. (Bytes
  // of invalid UTF-8 pass as they are: every text that reaches these readers comes out of a JSON
  // string, which cannot hold them.)
  if (const auto d = timeutil::ParseDuration(text); !d) {
    FUZZ_CHECK(fuzzcheck::noControlBytes(d.Err().Text()));
  } else {
    const auto back = timeutil::ParseDuration(timeutil::FormatDuration(*d));
    FUZZ_CHECK(back.Ok());
    FUZZ_CHECK(*back == *d);
  }

  if (const auto t = timeutil::ParseRFC3339(text); !t) {
    FUZZ_CHECK(fuzzcheck::noControlBytes(t.Err().Text()));
  } else {
    FUZZ_CHECK(t->Nanosecond() >= 0 && t->Nanosecond() < 1000000000);
    const auto back = timeutil::ParseRFC3339(timeutil::FormatRFC3339Nano(*t));
    FUZZ_CHECK(back.Ok());
    FUZZ_CHECK(back->Equal(*t));
    FUZZ_CHECK(back->Offset() == t->Offset());
    // The log and message form of the same time never fails either.
    FUZZ_CHECK(!timeutil::FormatText(*t).empty());
  }
  return 0;
}
