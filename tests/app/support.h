#pragma once

// Shared pieces of the application package's tests: build values, a clock and an output
// that records what the frame does with it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/errors/error.h"
#include "support/io/io.h"
#include "support/timeutil/time.h"
#include "app/metadata.h"

namespace apptest {

inline constexpr char kCompiledOn[] = "Mon, 09 Mar 2026 08:00:35 +0000";

/// Build values as the build writes them from a metadata document, with this compile time and
/// revision.
inline app::BuildValues Values(std::string compiledOn, std::string buildSHA) {
  app::BuildValues values;
  values.fixedFileInfo = {{1, 0, 1166, 0}, {2, 3, 4, 5}, "01"};
  values.stringFileInfo = {"Runs script tasks", "Copyright test team", "orvane-scripting-plugin", "2.3.4.5",
                           "Test Product"};
  values.compiledOn = std::move(compiledOn);
  values.buildSHA = std::move(buildSHA);
  return values;
}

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
