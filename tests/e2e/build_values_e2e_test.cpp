// The build step that writes the compile time and source revision into the binary: run as the
// build runs it, over throwaway source trees with and without a git checkout.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/timeutil/time.h"
#include "e2e/support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kAppDir = std::string(PLUGIN_SOURCE_DIR) + "/src/common/v17/app";

Outcome runIn(const std::string& cwd, std::vector<std::string> args) {
  Launch run;
  run.program = "/usr/bin/env";
  run.args = std::move(args);
  run.cwd = cwd;
  run.deadline = 60s;
  return Start(run);
}

void git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=builder", "-c", "user.email=builder@example.invalid"});
  Outcome o = runIn(dir, std::move(args));
  ASSERT_EQ(o.exitStatus, 0) << o.err;
}

std::string headOf(const std::string& dir) {
  Outcome o = runIn(dir, {"git", "rev-parse", "HEAD"});
  EXPECT_EQ(o.exitStatus, 0) << o.err;
  while (!o.out.empty() && o.out.back() == '\n') o.out.pop_back();
  return o.out;
}

// The text of the generated header between `before` and the next `end`.
std::string valueAfter(const std::string& header, const std::string& before, const std::string& end) {
  const std::size_t at = header.find(before);
  if (at == std::string::npos) return "<missing>";
  const std::size_t from = at + before.size();
  return header.substr(from, header.find(end, from) - from);
}

struct Tree {
  std::string name;
  std::string layout;    // "repo": the source tree is a checkout; "inside": a folder of one; "plain"
  std::string givenSHA;  // the builder's own revision
  bool wantHead;         // the tree's own revision is expected (else givenSHA)
};

TEST(E2eBuildValues, RevisionAndCompileTime) {
  const std::vector<Tree> cases = {
      {"checkout of the tree", "repo", "", true},
      {"folder inside another checkout", "inside", "", false},
      {"no checkout", "plain", "", false},
      {"given revision wins over the checkout", "repo", "abc123given", false},
  };
  const std::string document = "{\"StringFileInfo\": {\"OriginalFilename\": \"x\"}}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    std::string source = box.work();
    if (c.layout != "plain") {
      git(box.work(), {"init", "-q"});
      git(box.work(), {"commit", "-q", "--allow-empty", "-m", "first"});
    }
    if (c.layout == "inside") {
      source = box.work() + "/unpacked";
      std::filesystem::create_directory(source);
    }
    const std::string metadata = box.writeWorkFile("metadata.json", document);
    const std::string header = box.root() + "/values.h";
    const timeutil::Time before = timeutil::Time::Now();
    Outcome o = runIn(source, {PLUGIN_CMAKE_COMMAND, "-DSOURCE_DIR=" + source,
                               "-DTEMPLATE=" + kAppDir + "/build_values.h.in", "-DMETADATA=" + metadata,
                               "-DOUTPUT=" + header, "-DBUILD_SHA=" + c.givenSHA, "-P", kAppDir + "/build_values.cmake"});
    ASSERT_EQ(o.exitStatus, 0) << o.err;
    const std::string text = ReadFile(header);

    const std::string want = c.wantHead ? headOf(box.work()) : c.givenSHA;
    EXPECT_EQ(valueAfter(text, "kBuildCommitSHA[] = \"", "\""), want) << text;
    EXPECT_EQ(valueAfter(text, "R\"plugin_metadata(", ")plugin_metadata\""), document);

    timeutil::Time compiledOn;
    const std::string compiledText = valueAfter(text, "kCompiledOn[] = \"", "\"");
    ASSERT_FALSE(timeutil::ParseRFC1123Z(compiledText, compiledOn)) << compiledText;
    // Whole seconds: the written time may be up to a second before the moment taken above.
    EXPECT_GE(compiledOn.UnixSeconds(), before.UnixSeconds() - 1) << compiledText;
    EXPECT_LE(compiledOn.UnixSeconds(), timeutil::Time::Now().UnixSeconds()) << compiledText;
    EXPECT_EQ(compiledText.substr(compiledText.size() - 5), "+0000");
  }
}

}  // namespace
}  // namespace e2e
