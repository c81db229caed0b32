#pragma once

// Shared pieces of the application package's tests: a metadata document, a clock and an output
// that records what the frame does with it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/io/io.h"
#include "common/timeutil/time.h"
#include "common/v17/app/metadata.h"

namespace apptest {

inline constexpr char kDocument[] = R"({
  "FixedFileInfo": {
    "FileVersion": {"Major": 1, "Minor": 0, "Patch": 1166, "Build": 0},
    "ProductVersion": {"Major": 2, "Minor": 3, "Patch": 4, "Build": 5},
    "FileType": "01"
  },
  "StringFileInfo": {
    "FileDescription": "Runs script tasks",
    "LegalCopyright": "Copyright test team",
    "OriginalFilename": "orvane-scripting-plugin",
    "ProductVersion": "2.3.4.5",
    "ProductName": "Test Product"
  },
  "VarFileInfo": {"Translation": {"LangID": "0409"}}
})";

inline constexpr char kCompiledOn[] = "Mon, 09 Mar 2026 08:00:35 +0000";

/// A clock that moves one second on every reading (from 2023-11-14T22:13:20.25Z), so that a
/// reused or a fresh reading shows.
struct SteppingClock {
  std::int64_t next = 1'700'000'000;
  int calls = 0;
  timeutil::Time operator()() {
    ++calls;
    return timeutil::Time::FromUnix(next++, 250'000'000);
  }
};

inline app::MetadataSource MakeSource(app::BuildValues values, SteppingClock& clock, io::Writer& diagnostics) {
  return app::MetadataSource(std::move(values),
                             app::MetadataSource::Options{[&clock] { return clock(); }, &diagnostics});
}

/// Records every write and close; writes after a close are recorded as a fault.
class RecordingOutput final : public io::WriteCloser {
 public:
  errors::Error Write(std::string_view data) override {
    if (closes > 0) writesAfterClose++;
    writes.emplace_back(data);
    return writeError;
  }
  errors::Error Close() override {
    ++closes;
    return {};
  }
  std::string All() const {
    std::string all;
    for (const std::string& w : writes) all += w;
    return all;
  }

  std::vector<std::string> writes;
  int closes = 0;
  int writesAfterClose = 0;
  errors::Error writeError;
};

}  // namespace apptest
