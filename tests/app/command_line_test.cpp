#include "app/command_line.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/support.h"
#include "app/version.h"

namespace {

using apptest::kCompiledOn;
using apptest::Values;
using apptest::MakeSource;
using apptest::RecordingOutput;
using apptest::SteppingClock;

using Args = std::vector<std::string>;

/// One frame run over a test metadata source, recording what the default action got.
struct FrameRun {
  SteppingClock clock;
  io::StringWriter diagnostics;
  app::MetadataSource source = MakeSource(Values(kCompiledOn, "0123abcd"), clock, diagnostics);
  RecordingOutput out;
  std::optional<Args> defaultGot;
  errors::Error actionResult;

  errors::Error Run(const Args& args, bool alwaysParse = false) {
    return app::RunCommandLine(
        [this](const Args& positionals) {
          defaultGot = positionals;
          return actionResult;
        },
        args, app::FrameOptions{&out, &source, alwaysParse});
  }
  std::string VersionRecord() {
    io::StringWriter w;
    EXPECT_FALSE(app::WriteVersion(w, source));
    return w.Data();
  }
};

TEST(AppRunCommandLine, ChoosesBetweenVersionCommandAndDefaultAction) {
  struct Case {
    const char* name;
    Args args;
    std::optional<Args> wantDefault;  // nullopt: the default action must not run
    bool wantVersion = false;
  };
  const std::vector<Case> cases = {
      {"no arguments at all", {}, Args{}},
      {"program name only", {"plugin"}, Args{}},
      {"configuration path", {"plugin", "cfg.json"}, Args{"cfg.json"}},
      {"configuration and log path", {"plugin", "cfg.json", "plugin.log"}, Args{"cfg.json", "plugin.log"}},
      {"Version after the first positional", {"plugin", "cfg.json", "Version"}, Args{"cfg.json", "Version"}},
      {"Version twice later", {"plugin", "a", "b", "Version", "Version"}, Args{"a", "b", "Version", "Version"}},
      {"flags after the first positional are plain", {"plugin", "cfg.json", "--help", "-v", "--bogus"},
       Args{"cfg.json", "--help", "-v", "--bogus"}},
      {"empty first positional", {"plugin", "", "Version"}, Args{"", "Version"}},
      {"names are case-sensitive", {"plugin", "version"}, Args{"version"}},
      {"after the positional mark", {"plugin", "--", "Version"}, Args{"Version"}},
      {"Version first", {"plugin", "Version"}, std::nullopt, true},
      {"Version first, more after it", {"plugin", "Version", "cfg.json", "Version"}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameRun run;
    errors::Error err = run.Run(c.args);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(run.defaultGot, c.wantDefault);
    if (c.wantVersion) {
      ASSERT_EQ(run.out.writes.size(), 1u);
      EXPECT_EQ(run.out.writes[0], run.VersionRecord());
      EXPECT_EQ(run.out.closes, 1);
    } else {
      EXPECT_TRUE(run.out.writes.empty());
      EXPECT_EQ(run.out.closes, 0);
    }
    EXPECT_EQ(run.out.writesAfterClose, 0);
  }
}

// A command line of plain arguments goes to the default action without the frame: the choice,
// the arguments, the error and the output must be the frame's own.
TEST(AppRunCommandLine, PlainArgumentsTakeTheFramesChoiceWithoutIt) {
  const std::vector<Args> cases = {
      {},
      {"plugin"},
      {"plugin", "cfg.json"},
      {"plugin", ""},
      {"plugin", "", ""},
      {"plugin", "cfg.json", "--", "x"},
      {"plugin", "cfg.json", "-"},
      {"plugin", "cfg.json", "--help"},
      {"plugin", "cfg.json", "--version"},
      {"plugin", "cfg.json", "Version", "--bogus"},
      {"plugin", "cfg.json", "-h", "-v", "-x=1"},
      {"plugin", "a b", "--help=1"},
      {"plugin", "version"},
      {"plugin", "Version2"},
      {"plugin", " Version"},
      {"plugin", " -v"},
      {"plugin", "x=1"},
      {"plugin", "@args.txt"},
      {"plugin", "/opt/agent/cfg.json", "/var/log/plugin.log", "a", "b", "c", "d"},
      // Not plain: these still reach the frame either way.
      {"plugin", "Version"},
      {"plugin", "-"},
      {"plugin", "--"},
      {"plugin", "--", "cfg.json"},
      {"plugin", "-v"},
      {"plugin", "--bogus", "cfg.json"},
  };
  for (const Args& args : cases) {
    std::string trace;
    for (const std::string& a : args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    FrameRun quick;
    FrameRun parsed;
    quick.actionResult = parsed.actionResult = errors::New("from the action");
    const errors::Error quickErr = quick.Run(args);
    const errors::Error parsedErr = parsed.Run(args, true);
    EXPECT_EQ(quickErr.Text(), parsedErr.Text());
    EXPECT_EQ(quick.defaultGot, parsed.defaultGot);
    EXPECT_EQ(quick.out.writes.size(), parsed.out.writes.size());
    EXPECT_EQ(quick.out.closes, parsed.out.closes);
  }
}

TEST(AppRunCommandLine, PlainArgumentsMakeNoMetadata) {
  FrameRun run;
  ASSERT_FALSE(run.Run({"plugin", "cfg.json", "Version"}));
  EXPECT_EQ(run.defaultGot, (Args{"cfg.json", "Version"}));
  EXPECT_EQ(run.clock.calls, 0) << "the metadata record was made for a run that shows none of it";
}

TEST(AppRunCommandLine, UnknownFlagsAreTheFramesError) {
  struct Case {
    Args args;
    std::string wantInError;
  };
  const std::vector<Case> cases = {
      {{"plugin", "--bogus"}, "--bogus"},
      {{"plugin", "-x", "cfg.json"}, "-x"},
      {{"plugin", "--bogus=1", "Version"}, "--bogus"},
      {{"plugin", "Version", "--bogus"}, "--bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantInError);
    FrameRun run;
    errors::Error err = run.Run(c.args);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.wantInError), std::string::npos) << err.Text();
    EXPECT_FALSE(run.defaultGot.has_value());
    EXPECT_TRUE(run.out.writes.empty()) << "usage errors go back to the caller, not to the response stream";
    EXPECT_EQ(run.out.closes, 0);
  }
}

TEST(AppRunCommandLine, DefaultActionErrorIsTheRunsError) {
  FrameRun run;
  run.actionResult = errors::New("Error while reading config: open cfg.json: No such file or directory");
  errors::Error err = run.Run({"plugin", "cfg.json"});
  EXPECT_EQ(err.Text(), "Error while reading config: open cfg.json: No such file or directory");
}

TEST(AppRunCommandLine, VersionCommandClosesOutputEvenWhenWritingFails) {
  FrameRun run;
  run.out.writeError = errors::New("write error");
  errors::Error err = run.Run({"plugin", "Version"});
  EXPECT_EQ(err.Text(), "write error");
  EXPECT_EQ(run.out.closes, 1);
}

TEST(AppRunCommandLine, HelpAndVersionFlags) {
  struct Case {
    Args args;
    std::vector<std::string> wantInText;
  };
  const std::vector<Case> cases = {
      {{"plugin", "--help"},
       {"orvane-scripting-plugin", "Runs script tasks", "-h,--help", "-v,--version", "Test Product", "Version",
        "Binary Version Information", "Copyright test team", "2026-03-09T08:00:35Z"}},
      {{"plugin", "-h"}, {"Binary Version Information"}},
      {{"plugin", "--version"}, {"2.3.4.5"}},
      {{"plugin", "-v", "cfg.json"}, {"2.3.4.5"}},
      {{"plugin", "Version", "--help"}, {"Binary Version Information"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    FrameRun run;
    errors::Error err = run.Run(c.args);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(run.defaultGot.has_value());
    EXPECT_EQ(run.out.closes, 0);
    ASSERT_EQ(run.out.writes.size(), 1u);
    for (const std::string& want : c.wantInText) EXPECT_NE(run.out.writes[0].find(want), std::string::npos) << want;
    EXPECT_EQ(run.out.writes[0].find("\"build_sha\""), std::string::npos) << "the frame's text, not the record";
  }
}

TEST(AppArgs, CopiesTheWholeVector) {
  const char* argv[] = {"/opt/plugin", "cfg.json", "", "Version", nullptr};
  EXPECT_EQ(app::Args(4, argv), (Args{"/opt/plugin", "cfg.json", "", "Version"}));
  EXPECT_EQ(app::Args(0, argv), Args{});
  EXPECT_EQ(app::Args(2, nullptr), Args{});
}

// The command on the real standard output: the reader must see the record and then the end of
// the stream while the process is still alive, and descriptor 1 must not be left free.
TEST(AppRunCommandLine, VersionCommandClosesRealStandardOutput) {
  int outPipe[2];
  int holdPipe[2];
  ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(holdPipe, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    close(outPipe[0]);
    close(outPipe[1]);
    close(holdPipe[1]);
    errors::Error err = app::RunCommandLine([](const Args&) { return errors::New("default action ran"); },
                                    {"plugin", "Version", "cfg.json"});
    char target[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/fd/1", target, sizeof target - 1);
    bool onNull = n > 0 && std::string(target, static_cast<std::size_t>(n)) == "/dev/null";
    char byte;
    (void)read(holdPipe[0], &byte, 1);  // stay alive until the parent has seen the end of stream
    _exit(err ? 2 : (onNull ? 0 : 3));
  }
  close(outPipe[1]);
  close(holdPipe[0]);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = read(outPipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(outPipe[0]);
  close(holdPipe[1]);  // only now may the child end
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the command failed, 3: descriptor 1 is not /dev/null";

  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), '{');
  EXPECT_EQ(got.back(), '}') << "no line end after the record";
  EXPECT_EQ(got.rfind("{\"name\":\"orvane-scripting-plugin\",\"file_version\":\"", 0), 0u) << got;
}

}  // namespace
