#include "common/v17/app/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fmt/format.h"
#include "common/timeutil/time.h"
#include "common/v17/app/support.h"

namespace {

using apptest::kDocument;
using apptest::SteppingClock;
using apptest::MakeSource;

TEST(AppSymanticVersion, TextForm) {
  struct Case {
    app::SymanticVersion v;
    std::string want;
  };
  // All four parts are printed, zeros included, as signed 64-bit numbers: the largest value and -1
  // both come out unchanged.
  const std::vector<Case> cases = {
      {{1, 0, 1166, 0}, "1.0.1166.0"},
      {{}, "0.0.0.0"},
      {{10, 20, 30, 40}, "10.20.30.40"},
      {{9223372036854775807LL, 0, 0, -1}, "9223372036854775807.0.0.-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.v.String(), c.want);
    // Formatting with %v must give the same text as String, since the file information below is
    // printed through it too.
    EXPECT_EQ(fmt::Sprintf("%v", c.v), c.want);
  }
  app::FixedFileInfo info{{1, 0, 1166, 0}, {2, 0, 0, 1}, "01"};
  EXPECT_EQ(fmt::Sprintf("%+v", info), "{FileVersion:1.0.1166.0 ProductVersion:2.0.0.1 FileType:01}");
}

TEST(AppMetadataSource, FillsFromDocumentAndBuildValues) {
  SteppingClock clock;
  io::StringWriter diagnostics;
  auto source = MakeSource({kDocument, apptest::kCompiledOn, "0123abcd"}, clock, diagnostics);
  auto [md, err] = source.Get();
  ASSERT_FALSE(err) << err.Text();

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

TEST(AppMetadataSource, LaterCallsGiveTheSameRecordAndNoError) {
  SteppingClock clock;
  io::StringWriter diagnostics;
  auto source = MakeSource({"{\"FixedFileInfo\": []}", apptest::kCompiledOn, ""}, clock, diagnostics);
  auto first = source.Get();
  EXPECT_TRUE(first.second) << "a document of the wrong shape must fail the first call";
  const timeutil::Time runningSince = first.first.RunningSince;
  const int callsAfterFirst = clock.calls;

  for (int i = 0; i < 3; ++i) {
    auto later = source.Get();
    EXPECT_EQ(&later.first, &first.first);
    EXPECT_FALSE(later.second) << later.second.Text();
    EXPECT_TRUE(later.first.RunningSince.Equal(runningSince));
  }
  EXPECT_EQ(clock.calls, callsAfterFirst) << "the clock is read only while the record is made";
}

TEST(AppMetadataSource, UnreadableCompileTimeIsReportedAndReplacedByNow) {
  for (const std::string text : {"", "2026-03-09T08:00:35Z", "Mon, 09 Mar 2026 08:00:35 GMT", "Mon, 32 Mar 2026 08:00:35 +0000"}) {
    SCOPED_TRACE(text);
    SteppingClock clock;
    io::StringWriter diagnostics;
    auto source = MakeSource({kDocument, text, ""}, clock, diagnostics);
    auto [md, err] = source.Get();
    EXPECT_FALSE(err) << "an unreadable compile time is not an error: " << err.Text();

    timeutil::Time ignored;
    errors::Error parseErr = timeutil::ParseRFC1123Z(text, ignored);
    ASSERT_TRUE(parseErr);
    EXPECT_EQ(diagnostics.Data(), parseErr.Text() + "\n");
    EXPECT_EQ(md.CompiledOn.UnixSeconds(), 1'700'000'000);
    EXPECT_FALSE(md.CompiledOn.IsZero());
    EXPECT_EQ(md.StringFileInfo.Filename, "orvane-scripting-plugin") << "the document is still read";
  }
}

TEST(AppMetadataSource, CompileTimeKeepsItsOffset) {
  SteppingClock clock;
  io::StringWriter diagnostics;
  auto source = MakeSource({kDocument, "Sun, 01 Feb 2026 23:30:00 -0130", ""}, clock, diagnostics);
  EXPECT_EQ(timeutil::FormatRFC3339Nano(source.Get().first.CompiledOn), "2026-02-01T23:30:00-01:30");
}

TEST(AppFillFromDocument, KeyCaseIgnoredUnknownAndBuildKeysSkipped) {
  app::Metadata md;
  md.BuildSHA = "from-build";
  md.StringFileInfo.ProductName = "kept";
  errors::Error err = app::FillFromDocument(R"({
    "fixedfileinfo": {"FILEVERSION": {"major": 3, "mInOr": 1, "PATCH": 7, "build": 9}, "filetype": "02"},
    "STRINGFILEINFO": {"originalfilename": "plugin-x", "Unknown": 5},
    "BuildSHA": "from-document",
    "RunningSince": "2020-01-01T00:00:00Z",
    "VarFileInfo": {"Translation": {"LangID": "0409"}}
  })",
                                            md);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(md.FixedFileInfo.FileVersion.String(), "3.1.7.9");
  EXPECT_EQ(md.FixedFileInfo.FileType, "02");
  EXPECT_EQ(md.StringFileInfo.Filename, "plugin-x");
  EXPECT_EQ(md.StringFileInfo.ProductName, "kept") << "a missing member leaves the field alone";
  EXPECT_EQ(md.BuildSHA, "from-build");
  EXPECT_TRUE(md.RunningSince.IsZero());
}

TEST(AppFillFromDocument, BadDocumentsFail) {
  struct Case {
    const char* name;
    const char* document;
    const char* wantInError;
  };
  const std::vector<Case> cases = {
      {"empty", "", "unexpected end of JSON input"},
      {"truncated", R"({"FixedFileInfo": {)", "unexpected end of JSON input"},
      {"text where a number belongs", R"({"FixedFileInfo": {"FileVersion": {"Major": "one"}}})", "Major"},
      {"fraction", R"({"FixedFileInfo": {"FileVersion": {"Build": 1.5}}})", "Build"},
      {"number where a text belongs", R"({"StringFileInfo": {"ProductName": 7}})", "ProductName"},
      {"not an object", "[1, 2]", "array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::Metadata md;
    errors::Error err = app::FillFromDocument(c.document, md);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.wantInError), std::string::npos) << err.Text();
  }
}

TEST(AppGetMetadata, CompiledInValuesAreReadable) {
  const app::BuildValues values = app::CompiledBuildValues();
  timeutil::Time compiledOn;
  errors::Error parseErr = timeutil::ParseRFC1123Z(values.compiledOn, compiledOn);
  EXPECT_FALSE(parseErr) << "the build writes a compile time the program cannot read: " << parseErr.Text();

  auto [md, err] = app::GetMetadata();
  ASSERT_FALSE(err) << "the compiled-in document does not fill: " << err.Text();
  EXPECT_EQ(md.StringFileInfo.Filename, "orvane-scripting-plugin");
  EXPECT_EQ(md.FixedFileInfo.FileType, "01");
  EXPECT_FALSE(md.StringFileInfo.ProductVersion.empty());
  EXPECT_FALSE(md.StringFileInfo.ProductName.empty());
  EXPECT_TRUE(md.CompiledOn.Equal(compiledOn));
  EXPECT_EQ(md.BuildSHA, values.buildSHA);

  auto [again, againErr] = app::GetMetadata();
  EXPECT_EQ(&again, &md);
  EXPECT_FALSE(againErr);
  EXPECT_TRUE(again.RunningSince.Equal(md.RunningSince));
}

}  // namespace
