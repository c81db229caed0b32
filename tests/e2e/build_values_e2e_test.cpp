// The build step that writes the compile time and source revision into the binary: run as the
// build runs it, over throwaway source trees with and without a git checkout.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/timeutil/time.h"
#include "e2e/support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kAppDir = std::string(PLUGIN_SOURCE_DIR) + "/src/app";

// The program is env, so the first entry of `args` is the command and a bare name such as git is
// found on PATH. The working folder matters to git, which looks for its checkout from there.
Outcome runIn(const std::string& cwd, std::vector<std::string> args) {
  Launch run;
  run.program = "/usr/bin/env";
  run.args = std::move(args);
  run.cwd = cwd;
  run.deadline = 60s;
  return Start(run);
}

// The identity is passed with -c, so that a commit works on a machine where git has no user
// configured. The assertion returns from this helper alone: after a failed git command the calling
// test goes on, already marked as failed.
void git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=builder", "-c", "user.email=builder@example.invalid"});
  Outcome o = runIn(dir, std::move(args));
  ASSERT_EQ(o.exitStatus, 0) << o.err;
}

std::string headOf(const std::string& dir) {
  Outcome o = runIn(dir, {"git", "rev-parse", "HEAD"});
  // EXPECT, since a fatal assertion can't be used in a function that returns a value.
  EXPECT_EQ(o.exitStatus, 0) << o.err;
  while (!o.out.empty() && o.out.back() == '\n') o.out.pop_back();
  return o.out;
}

// The text of the generated header between `before` and the next `end`.
std::string valueAfter(const std::string& header, const std::string& before, const std::string& end) {
  const std::size_t at = header.find(before);
  // A marker of its own, because an empty string is a valid value that several cases expect.
  if (at == std::string::npos) return "<missing>";
  const std::size_t from = at + before.size();
  // If `end` doesn't occur, the length is huge and substr gives the rest of the header, so the
  // comparison fails with that text shown.
  return header.substr(from, header.find(end, from) - from);
}

// An empty givenSHA with wantHead false means that the header must hold an empty revision.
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
    Outcome o =
        runIn(source, {PLUGIN_CMAKE_COMMAND, "-DSOURCE_DIR=" + source, "-DTEMPLATE=" + kAppDir + "/build_values.h.in",
                       "-DMETADATA=" + metadata, "-DOUTPUT=" + header, "-DBUILD_SHA=" + c.givenSHA, "-P",
                       kAppDir + "/build_values.cmake"});
    ASSERT_EQ(o.exitStatus, 0) << o.err;
    const std::string text = ReadFile(header);

    const std::string want = c.wantHead ? headOf(box.work()) : c.givenSHA;
    EXPECT_EQ(valueAfter(text, "kBuildCommitSHA[] = \"", "\""), want) << text;
    EXPECT_EQ(valueAfter(text, "kOriginalFilename[] = R\"plugin_metadata(", ")plugin_metadata\""), "x");

    const std::string compiledText = valueAfter(text, "kCompiledOn[] = \"", "\"");
    const auto compiledOn = timeutil::ParseRFC1123Z(compiledText);
    ASSERT_TRUE(compiledOn) << compiledText;
    // Whole seconds: the written time may be up to a second before the moment taken above.
    EXPECT_GE(compiledOn->UnixSeconds(), before.UnixSeconds() - 1) << compiledText;
    EXPECT_LE(compiledOn->UnixSeconds(), timeutil::Time::Now().UnixSeconds()) << compiledText;
    EXPECT_EQ(compiledText.substr(compiledText.size() - 5), "+0000");
  }
}

/// Runs the step over `document`; gives its outcome and the header it wrote.
std::pair<Outcome, std::string> writeValues(const Sandbox& box, const std::string& document) {
  const std::string metadata = box.writeWorkFile("metadata.json", document);
  const std::string header = box.root() + "/values.h";
  // A fixed revision is given, so these cases need no checkout and can expect "given" in the
  // header.
  Outcome o = runIn(box.work(), {PLUGIN_CMAKE_COMMAND, "-DSOURCE_DIR=" + box.work(),
                                 "-DTEMPLATE=" + kAppDir + "/build_values.h.in", "-DMETADATA=" + metadata,
                                 "-DOUTPUT=" + header, "-DBUILD_SHA=given", "-P", kAppDir + "/build_values.cmake"});
  // The header is read only after success, as a failed step is expected to leave none.
  return {o, o.exitStatus == 0 ? ReadFile(header) : std::string()};
}

// The document is read by the build: keys in any letter case, an exact spelling before a folded
// one, unknown keys and nulls skipped, missing values zero or empty.
TEST(E2eBuildValues, MetadataDocumentBecomesConstants) {
  struct Case {
    std::string name;
    std::string document;
    std::vector<std::pair<std::string, std::string>> want;  // constant, its text in the header
  };
  // In the folded case no key is spelled FileType, so the greatest in byte order wins: "filetype"
  // beats "FILETYPE", as 'f' sorts after 'F', giving "x". ProductName is there exactly and gives
  // "b", though "productname" sorts higher. The BuildSHA in a document doesn't replace the
  // revision given to the step.
  const std::vector<Case> cases = {
      {"the shipped document", ReadFile(kAppDir + "/metadata.json"),
       {{"kOriginalFilename", "orvane-scripting-plugin"}, {"kFileType", "01"}}},
      {"keys in any case",
       R"({"fixedfileinfo": {"FILEVERSION": {"major": 3, "mInOr": 1, "PATCH": 7, "build": 9}, "filetype": "02"},
           "STRINGFILEINFO": {"originalfilename": "plugin-x", "Unknown": 5, "ProductName": null}, "BuildSHA": "doc"})",
       {{"kFileVersion", "3, 1, 7, 9"}, {"kProductVersion", "0, 0, 0, 0"}, {"kFileType", "02"},
        {"kOriginalFilename", "plugin-x"}, {"kProductName", ""}, {"kBuildCommitSHA", "given"}}},
      {"exact spelling first, then the greatest folded",
       R"({"StringFileInfo": {"productname": "a", "ProductName": "b", "PRODUCTNAME": "c"},
           "FixedFileInfo": {"filetype": "x", "FILETYPE": "y"}})",
       {{"kProductName", "b"}, {"kFileType", "x"}}},
      {"texts unescaped", R"({"StringFileInfo": {"LegalCopyright": "\u00a9 \"team\"\\n"}})",
       {{"kLegalCopyright", "\xc2\xa9 \"team\"\\n"}}},
      {"negative numbers", R"({"FixedFileInfo": {"FileVersion": {"Major": -1, "Build": 12}}})",
       {{"kFileVersion", "-1, 0, 0, 12"}}},
      {"empty object", "{}", {{"kFileVersion", "0, 0, 0, 0"}, {"kOriginalFilename", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    auto [o, header] = writeValues(box, c.document);
    ASSERT_EQ(o.exitStatus, 0) << o.err;
    for (const auto& [name, want] : c.want) {
      // Constants come in three forms: versions as four numbers in braces, the revision as an
      // ordinary literal, other texts as raw literals. A new constant of another form needs its
      // own branch here.
      const bool text = name != "kFileVersion" && name != "kProductVersion" && name != "kBuildCommitSHA";
      const std::string got = name == "kBuildCommitSHA" ? valueAfter(header, name + "[] = \"", "\"")
                              : text ? valueAfter(header, name + "[] = R\"plugin_metadata(", ")plugin_metadata\"")
                                     : valueAfter(header, name + "[4] = {", "}");
      EXPECT_EQ(got, want) << name;
    }
  }
}

TEST(E2eBuildValues, UnreadableMetadataDocumentFailsTheBuild) {
  struct Case {
    std::string name;
    std::string document;
    std::string wantInError;
  };
  const std::vector<Case> cases = {
      {"empty", "", "metadata.json"},
      {"cut short", R"({"FixedFileInfo": {)", "metadata.json"},
      {"not an object", "[1, 2]", "the document is ARRAY, not an object"},
      {"text where a number belongs", R"({"FixedFileInfo": {"FileVersion": {"Major": "one"}}})",
       "\"FixedFileInfo.FileVersion.Major\" is not an integer"},
      {"fraction", R"({"FixedFileInfo": {"FileVersion": {"Build": 1.5}}})",
       "\"FixedFileInfo.FileVersion.Build\" is not an integer"},
      {"number where a text belongs", R"({"StringFileInfo": {"ProductName": 7}})",
       "\"StringFileInfo.ProductName\" is NUMBER, not a text"},
      {"array where an object belongs", R"({"FixedFileInfo": []})", "\"FixedFileInfo\" is ARRAY, not an object"},
      {"text that would end the literal", R"({"StringFileInfo": {"ProductName": "a)plugin_metadata\"b"}})",
       "\"StringFileInfo.ProductName\" holds the text that ends the program's literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    auto [o, header] = writeValues(box, c.document);
    EXPECT_NE(o.exitStatus, 0);
    // CMake wraps its messages: compare with every run of white space as one blank.
    std::string err;
    for (char ch : o.err) {
      const bool blank = ch == ' ' || ch == '\n';
      if (!blank || (!err.empty() && err.back() != ' ')) err += blank ? ' ' : ch;
    }
    EXPECT_NE(err.find(c.wantInError), std::string::npos) << o.err;
    EXPECT_FALSE(Exists(box.root() + "/values.h")) << "no header is written from a document the build cannot read";
  }
}

}  // namespace
}  // namespace e2e
