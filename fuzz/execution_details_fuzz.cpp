// The identical-output state file, read at every run and written back: whatever reads must
// write to a text that reads back to the same records.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "model/executionDetails.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto records = model::ParseScriptsExecutionDetails(text);
  if (!records) {
    FUZZ_CHECK(!records.Err().Text().empty());
    return 0;
  }
  auto again = model::ParseScriptsExecutionDetails(model::FormatScriptsExecutionDetails(*records));
  FUZZ_CHECK(again.Ok());
  FUZZ_CHECK(*again == *records);
  return 0;
}
