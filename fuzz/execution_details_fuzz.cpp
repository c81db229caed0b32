// The identical-output state file, read at every run and written back: whatever reads must
// write to a text that reads back to the same records.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "model/executionDetails.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  model::ScriptsExecutionDetails records;
  if (errors::Error err = model::ParseScriptsExecutionDetails(text, records)) {
    FUZZ_CHECK(!err.Text().empty());
    FUZZ_CHECK(records.empty());
    return 0;
  }
  model::ScriptsExecutionDetails again;
  FUZZ_CHECK(!model::ParseScriptsExecutionDetails(model::FormatScriptsExecutionDetails(records), again));
  FUZZ_CHECK(again == records);
  return 0;
}
