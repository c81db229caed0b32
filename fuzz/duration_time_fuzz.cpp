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

  timeutil::Duration d{};
  // Error texts quote the input; the quoting must escape whatever would break a log line. (Bytes
  // of invalid UTF-8 pass as they are: every text that reaches these readers comes out of a JSON
  // string, which cannot hold them.)
  if (errors::Error err = timeutil::ParseDuration(text, d)) {
    FUZZ_CHECK(fuzzcheck::noControlBytes(err.Text()));
  } else {
    const std::string formatted = timeutil::FormatDuration(d);
    timeutil::Duration back{};
    FUZZ_CHECK(!timeutil::ParseDuration(formatted, back));
    FUZZ_CHECK(back == d);
  }

  timeutil::Time t;
  if (errors::Error err = timeutil::ParseRFC3339(text, t)) {
    FUZZ_CHECK(fuzzcheck::noControlBytes(err.Text()));
  } else {
    FUZZ_CHECK(t.Nanosecond() >= 0 && t.Nanosecond() < 1000000000);
    const std::string formatted = timeutil::FormatRFC3339Nano(t);
    timeutil::Time back;
    FUZZ_CHECK(!timeutil::ParseRFC3339(formatted, back));
    FUZZ_CHECK(back.Equal(t));
    FUZZ_CHECK(back.Offset() == t.Offset());
    // The log and message form of the same time never fails either.
    FUZZ_CHECK(!timeutil::FormatText(t).empty());
  }
  return 0;
}
