#include "app/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/format/format.h"
#include "support/timeutil/time.h"
#include "app/support.h"

namespace {

using apptest::Values;
using apptest::SteppingClock;
using apptest::MakeSource;

TEST(AppSymanticVersion, TextForm) {
  struct Case {
    app::SymanticVersion v;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{1, 0, 1166, 0}, "1.0.1166.0"},
      {{}, "0.0.0.0"},
      {{10, 20, 30, 40}, "10.20.30.40"},
      {{9223372036854775807LL, 0, 0, -1}, "9223372036854775807.0.0.-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.v.String(), c.want);
    EXPECT_EQ(format::Sprintf("%v", c.v), c.want);
  }
  app::FixedFileInfo info{{1, 0, 1166, 0}, {2, 0, 0, 1}, "01"};
  EXPECT_EQ(format::Sprintf("%+v", info), "{FileVersion:1.0.1166.0 ProductVersion:2.0.0.1 FileType:01}");
}

TEST(AppMetadataSource, FillsFromBuildValues) {
  SteppingClock clock;
  io::StringWriter diagnostics;
  auto source = MakeSource(Values(apptest::kCompiledOn, "0123abcd"), clock, diagnostics);
  const app::Metadata& md = source.Get();

  EXPECT_EQ(md.FixedFileInfo.FileVersion.String(), "1.0.1166.0");
  EXPECT_EQ(md.FixedFileInfo.ProductVersion.String(), "2.3.4.5");
  EXPECT_EQ(md.FixedFileInfo.FileType, "01");
  EXPECT_EQ(md.StringFileInfo.Description, "Runs script tasks");
  EXPECT_EQ(md.StringFileInfo.Copyright, "Copyright test team");
  EXPECT_EQ(md.StringFileInfo.Filename, "orvane-scripting-plugin");
  EXPECT_EQ(md.StringFileInfo.ProductVersion, "2.3.4.5");
  EXPECT_EQ(md.StringFileInfo.ProductName, "Test Product");
  EXPECT_EQ(md.BuildSHA, "0123abcd");
  EXPECT_EQ(timeutil::FormatRFC3339Nano(md.CompiledOn), "2026-03-09T08:00:35Z");
  EXPECT_EQ(timeutil::FormatRFC3339Nano(md.RunningSince), "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(diagnostics.Data(), "");
}

TEST(AppMetadataSource, LaterCallsGiveTheSameRecord) {
  SteppingClock clock;
  io::StringWriter diagnostics;
  auto source = MakeSource(Values(apptest::kCompiledOn, ""), clock, diagnostics);
  const app::Metadata& first = source.Get();
  const timeutil::Time runningSince = first.RunningSince;
  const int callsAfterFirst = clock.calls;

  for (int i = 0; i < 3; ++i) {
    const app::Metadata& later = source.Get();
    EXPECT_EQ(&later, &first);
    EXPECT_TRUE(later.RunningSince.Equal(runningSince));
  }
  EXPECT_EQ(clock.calls, callsAfterFirst) << "the clock is read only while the record is made";
}

TEST(AppMetadataSource, UnreadableCompileTimeIsReportedAndReplacedByNow) {
  for (const std::string text :
       {"", "2026-03-09T08:00:35Z", "Mon, 09 Mar 2026 08:00:35 GMT", "Mon, 32 Mar 2026 08:00:35 +0000"}) {
    SCOPED_TRACE(text);
    SteppingClock clock;
    io::StringWriter diagnostics;
    auto source = MakeSource(Values(text, ""), clock, diagnostics);
    const app::Metadata& md = source.Get();

    const auto parsed = timeutil::ParseRFC1123Z(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(diagnostics.Data(), parsed.Err().Text() + "\n");
    EXPECT_EQ(md.CompiledOn.UnixSeconds(), 1'700'000'000);
    EXPECT_FALSE(md.CompiledOn.IsZero());
    EXPECT_EQ(md.StringFileInfo.Filename, "orvane-scripting-plugin") << "the build values are still taken";
  }
}

TEST(AppMetadataSource, CompileTimeKeepsItsOffset) {
  SteppingClock clock;
  io::StringWriter diagnostics;
  auto source = MakeSource(Values("Sun, 01 Feb 2026 23:30:00 -0130", ""), clock, diagnostics);
  EXPECT_EQ(timeutil::FormatRFC3339Nano(source.Get().CompiledOn), "2026-02-01T23:30:00-01:30");
}

TEST(AppGetMetadata, CompiledInValuesAreReadable) {
  const app::BuildValues values = app::CompiledBuildValues();
  const auto compiledOn = timeutil::ParseRFC1123Z(values.compiledOn);
  ASSERT_TRUE(compiledOn) << "the build writes a compile time the program cannot read: " << compiledOn.Err().Text();

  const app::Metadata& md = app::GetMetadata();
  EXPECT_EQ(md.StringFileInfo.Filename, "orvane-scripting-plugin");
  EXPECT_EQ(md.FixedFileInfo.FileType, "01");
  EXPECT_FALSE(md.StringFileInfo.ProductVersion.empty());
  EXPECT_FALSE(md.StringFileInfo.ProductName.empty());
  EXPECT_TRUE(md.CompiledOn.Equal(*compiledOn));
  EXPECT_EQ(md.BuildSHA, values.buildSHA);

  const app::Metadata& again = app::GetMetadata();
  EXPECT_EQ(&again, &md);
  EXPECT_TRUE(again.RunningSince.Equal(md.RunningSince));
}

}  // namespace
