#include "app/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/timeutil/time.h"
#include "app/support.h"

namespace {

using apptest::kCompiledOn;
using apptest::Values;
using apptest::MakeSource;
using apptest::RecordingOutput;
using apptest::SteppingClock;

TEST(AppVersion, RecordOfTheBuild) {
  SteppingClock clock;
  io::StringWriter diagnostics;
  auto source = MakeSource(Values(kCompiledOn, "0123abcd"), clock, diagnostics);
  RecordingOutput out;
  errors::Error err = app::WriteVersion(out, source);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(out.writes.size(), 1u) << "the record goes out in one write";
  EXPECT_EQ(out.writes[0],
            R"({"name":"orvane-scripting-plugin","file_version":"1.0.1166.0","product_version":"2.3.4.5",)"
            R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"0123abcd","compiled_on":"2026-03-09T08:00:35Z",)"
            R"("running_since":"2023-11-14T22:13:20.25Z"})");
  EXPECT_EQ(out.closes, 0) << "closing is the command's business, not the writer's";
}

TEST(AppVersion, BuildWithoutRevision) {
  SteppingClock clock;
  io::StringWriter diagnostics;
  auto source = MakeSource(Values(kCompiledOn, ""), clock, diagnostics);
  const app::Version v = app::VersionOf(source.Get());
  EXPECT_EQ(v.BuildSHA, "");
  EXPECT_TRUE(v.LastModifiedOn.IsZero());
  EXPECT_NE(app::EncodeVersion(v).find(R"("build_sha":"",)"), std::string::npos) << app::EncodeVersion(v);
}

TEST(AppVersion, EncodingOfTimesAndTexts) {
  struct Case {
    const char* name;
    app::Version v;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"all zero",
       {},
       R"({"name":"","file_version":"","product_version":"","lastModifiedOn":"0001-01-01T00:00:00Z",)"
       R"("build_sha":"","compiled_on":"0001-01-01T00:00:00Z","running_since":"0001-01-01T00:00:00Z"})"},
      {"fractions and offsets",
       {"p",
        "1.2.3.4",
        "1.2",
        {},
        "ab",
        timeutil::Time::FromUnix(1'773'043'235, 0, 3600),
        timeutil::Time::FromUnix(1'773'043'235, 123'456'789)},
       R"({"name":"p","file_version":"1.2.3.4","product_version":"1.2","lastModifiedOn":"0001-01-01T00:00:00Z",)"
       R"("build_sha":"ab","compiled_on":"2026-03-09T09:00:35+01:00","running_since":"2026-03-09T08:00:35.123456789Z"})"},
      {"texts escaped",
       {"a\"b\\c", "<1>", "x&y\n", {}, "", {}, timeutil::Time::FromUnix(0, 100'000'000)},
       R"({"name":"a\"b\\c","file_version":"\u003c1\u003e","product_version":"x\u0026y\n",)"
       R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"","compiled_on":"0001-01-01T00:00:00Z",)"
       R"("running_since":"1970-01-01T00:00:00.1Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::EncodeVersion(c.v), c.want);
  }
}

TEST(AppVersion, WriteErrorIsGivenBack) {
  SteppingClock clock;
  io::StringWriter diagnostics;
  auto source = MakeSource(Values(kCompiledOn, ""), clock, diagnostics);
  RecordingOutput out;
  out.writeError = errors::New("write /dev/stdout: broken pipe");
  errors::Error err = app::WriteVersion(out, source);
  EXPECT_EQ(err.Text(), "write /dev/stdout: broken pipe");
}

}  // namespace
