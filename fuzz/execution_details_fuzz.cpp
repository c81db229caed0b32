// The identical-output state file, read at every run and written back: whatever reads must
// write to a text that reads back to the same records, and the form bounded by the file's cap is
// that text exactly when it fits, nothing when it does not by a single byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "identical/execution_details.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto records = identical::ParseScriptsExecutionDetails(text);
  if (!records) {
    FUZZ_CHECK(!records.Err().Text().empty());
    return 0;
  }
  const std::string whole = identical::FormatScriptsExecutionDetails(*records);
  auto again = identical::ParseScriptsExecutionDetails(whole);
  FUZZ_CHECK(again.Ok());
  FUZZ_CHECK(*again == *records);
  FUZZ_CHECK(identical::FormatScriptsExecutionDetailsWithin(*records, whole.size()) == whole);
  FUZZ_CHECK(!identical::FormatScriptsExecutionDetailsWithin(*records, whole.size() - 1));
  return 0;
}
