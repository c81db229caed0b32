/*
 * Checks how a script run's output becomes the answer of listeners::Command: the result message,
 * the XML conversion, the suppression of repeated outputs, and the HTTP-like response. Fixture
 * tests feed a task and captured output through answer() or validateIdenticalOutputs(), then look
 * at the response body, the log text and the JSON state file. That state file carries the send and
 * suppress counters from one run to the next, so the order of calls within a test decides the
 * expected results. The last groups damage the state, share it among processes and kill its
 * writer.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/io/io.h"
#include "common/runtime/logger/logger.h"
#include "listeners/command.h"
#include "model/executionDetails.h"

namespace {

namespace fs = std::filesystem;
using listeners::Command;
using tasking::ScriptPluginInputMessage;
using tasking::ScriptPluginReturnMessage;

// A relative path, resolved against the working directory at each use. The helpers below therefore
// reach the current test's own tree only after SetUp has changed directory.
const std::string kState(listeners::kScriptsExecutionDetailsPath);

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened yields an
// empty string, so a missing file and an empty one look the same to the caller.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Builds a task whose identical-output handling depends on three arguments: the origin ID selects
// the state record, and the two counters set the length of the cycle. An empty origin or a zero
// counter turns the handling off, which lets a test study conversion without touching the state.
ScriptPluginInputMessage task(std::string originID, std::int64_t send, std::int64_t suppress,
                              std::string format = "") {
  ScriptPluginInputMessage t;
  t.ExecutionID = "exec-1";
  t.OriginID = std::move(originID);
  t.Script.Executor = "bash";
  t.Script.Body = "echo hi";
  t.Script.SendIdenticalCounter = send;
  t.Script.SuppressIdenticalCounter = suppress;
  t.Script.OutputFormatType = std::move(format);
  return t;
}

// Parses the state file with the same model code that the listener's format relies on. A parse
// error is reported as a test failure, but the records read so far are still returned.
model::ScriptsExecutionDetails stateRecords() {
  model::ScriptsExecutionDetails records;
  EXPECT_FALSE(model::ParseScriptsExecutionDetails(readFile(kState), records));
  return records;
}

/// Runs in a fresh temporary tree, from its folder "work", so that the state path
/// "../tmp/scripting/..." lands in "<tree>/tmp/scripting" (created by the code under test).
class ListenersOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/listeners-output-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Remembered before the change of directory, because TearDown has to go back there.
    previous_ = fs::current_path();
    fs::create_directory(root_ / "work");
    fs::current_path(root_ / "work");

    // Static, so the number keeps rising over the tests of this process, while the process ID
    // separates test processes that run at the same time. Together they give each fixture its own
    // logger name.
    static int loggers = 0;
    logger::Config config;
    config.Name = "output-test-" + std::to_string(::getpid()) + "-" + std::to_string(++loggers);
    config.LogLevel = logger::DEBUG;
    config.Destination = logger::DISCARD;
    auto [log, err] = logger::Create(config);
    ASSERT_FALSE(err) << err.Text();
    // The configured destination discards the log, so this writer is put in to catch it. The test
    // keeps a shared pointer to the same writer, and logText() reads what the logger has written
    // to it.
    logOutput_ = std::make_shared<io::StringWriter>();
    log->SetWriter(logOutput_);
    auto cfg = std::make_shared<model::ScriptingPluginConfig>();
    // Result answers are expected to name this value in their Quillaris-Plugin-Broker-Path header,
    // while "tid-7" below returns as X-Request-Id and transaction ID.
    cfg->AgentPath.Data = "/scripting/data";
    command_ = std::make_unique<Command>(cfg, log, "tid-7");
  }
  void TearDown() override {
    // Must come before the removal: with the working directory deleted, the next SetUp could not
    // ask for the current path.
    fs::current_path(previous_);
    // With an error code remove_all does not throw on a file system error, so a failed cleanup
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // One whole answer of a run, as the execution strategies ask for it.
  listeners::Answer answer(const std::string& out, const std::string& err, const ScriptPluginInputMessage& t,
                           const std::string& warning = "") {
    ScriptPluginReturnMessage result = listeners::formResponse(out, err, warning, {});
    result.ExecutionID = t.ExecutionID;
    result.OriginID = t.OriginID;
    result.ErrorCategory = "Execution_Completed";
    result.ExecutionContext = "System";
    result.ExecutedBy = "System";
    return command_->performHashComparisonAndOutputConvertation(out, err, t, result);
  }

  // Reads the response body and parses it, so tests compare fields rather than text. It suits
  // result answers only, since an error response has a plain text body that parse() would reject
  // with an exception.
  static nlohmann::json body(const listeners::Answer& a) {
    std::string text;
    EXPECT_FALSE(protocol::ReadBody(*a.first, text));
    return nlohmann::json::parse(text);
  }

  const std::string& logText() const { return logOutput_->Data(); }

  fs::path root_;
  fs::path previous_;
  std::shared_ptr<io::StringWriter> logOutput_;
  std::unique_ptr<Command> command_;
};

// ---- result message ---------------------------------------------------------------------------

TEST(ListenersFormResponse, StatusAndTextsFollowErrorAndStandardError) {
  struct Case {
    const char* name;
    std::string out, err, warning;
    errors::Error error;
    const char* status;
    std::string stdoutText, stderrText;
  };
  // Standard error alone is enough for "Failed", even with no error object. When both exist they
  // are joined with ". ", so error "E" and standard error "X" give "E. X".
  const Case cases[] = {
      {"nothing wrong", "out\n", "", "", {}, "Success", "out\n", ""},
      {"error and standard error", "", "X", "", errors::New("E"), "Failed", "", "E. X"},
      {"error only", "o", "", "", errors::New("exit status 3"), "Failed", "o", "exit status 3"},
      {"standard error only", "", "warn\n", "", {}, "Failed", "", "warn\n"},
      {"warning stands before the output", "O", "", "W\n", {}, "Success", "W\nO", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two clock readings bracket the call, so the time stamp can be checked without knowing
    // its exact value.
    const auto before = timeutil::Time::Now();
    ScriptPluginReturnMessage m = listeners::formResponse(c.out, c.err, c.warning, c.error);
    const auto after = timeutil::Time::Now();
    EXPECT_EQ(m.Status, c.status);
    EXPECT_EQ(m.Stdout, c.stdoutText);
    EXPECT_EQ(m.Stderr, c.stderrText);
    EXPECT_FALSE(m.TimestampUTC.Before(before));
    EXPECT_FALSE(after.Before(m.TimestampUTC));
    EXPECT_EQ(m.TimestampUTC.Offset(), 0);
    EXPECT_TRUE(m.Result.Absent());
    // The concatenation is empty only if all five fields are, so one comparison shows that
    // formResponse() leaves them for its caller to fill.
    EXPECT_EQ(m.ExecutionID + m.OriginID + m.ErrorCategory + m.ExecutionContext + m.ExecutedBy, "");
  }
}

TEST(ListenersOutputDigest, IsMD5OfStandardOutputThenStandardError) {
  // The digest covers the two texts joined without a separator: "abc" with "", "a" with "bc" and
  // "" with "abc" share one value. Text that merely moves between the streams therefore counts as
  // identical output. The row with a NUL byte gives its length explicitly, because a plain literal
  // would end at that byte.
  const struct {
    std::string out, err, hex;
  } cases[] = {
      {"", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "", "900150983cd24fb0d6963f7d28e17f72"},
      {"a", "bc", "900150983cd24fb0d6963f7d28e17f72"},
      {"", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message ", "digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string("\0\xff", 2), "", "d07d34efac6328007ad67c7e0a985e00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + "|" + c.err);
    EXPECT_EQ(listeners::outputDigest(c.out, c.err), c.hex);
  }
}

// ---- XML conversion ---------------------------------------------------------------------------

TEST_F(ListenersOutput, ConvertsXMLOnlyWhenJSONIsAskedExactly) {
  const std::string xml =
      "<Objects><Object><Property Name=\"A\">1</Property><Property Name=\"B\">x</Property></Object><Object/>"
      "</Objects>";
  // Each Object becomes one JSON object keyed by the Name of its properties, with the values kept
  // as strings: 1 becomes "1". An Object without properties becomes {}.
  const auto converted = nlohmann::json::parse(R"([{"A":"1","B":"x"},{}])");
  struct Case {
    const char* name;
    std::string format, out, warning;
    // Either the converted array or, where nothing is converted, an empty JSON string; the field
    // is not expected to be null.
    nlohmann::json wantResult;
    std::string wantStdout;
  };
  const Case cases[] = {
      {"two objects", "json", xml, "", converted, ""},
      {"warning goes with the converted output", "json", xml, "W\n", converted, ""},
      {"root without objects", "json", "<r/>", "", nlohmann::json::array(), ""},
      {"plain text stays text", "json", "plain text\n", "", "", "plain text\n"},
      {"malformed stays text", "json", "<r><Object>", "W\n", "", "W\n<r><Object>"},
      {"capitals: no conversion", "JSON", xml, "", "", xml},
      {"no format: no conversion", "", xml, "", "", xml},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty origin and zero counters keep the identical-output rule out of play. Otherwise
    // rows with the same text could be suppressed, and an empty result would not show whether the
    // conversion had run.
    auto a = answer(c.out, "", task("", 0, 0, c.format), c.warning);
    ASSERT_FALSE(a.second);
    const auto j = body(a);
    EXPECT_EQ(j["result"], c.wantResult);
    EXPECT_EQ(j["stdout"], c.wantStdout);
  }
}

TEST_F(ListenersOutput, ConversionWithCapturesViewingTheResultKeepsTheOriginalDigest) {
  // The strategies hand in views of the moved capture, which the conversion empties.
  const std::string xml = "<r><Object><Property Name=\"k\">v</Property></Object></r>";
  // With counters 1 and 1 the first run is sent and the second suppressed, provided both runs
  // produce the same digest.
  const auto t = task("o1", 1, 1, "json");
  for (int run = 0; run < 2; ++run) {
    ScriptPluginReturnMessage result = listeners::formResponse(xml, "", "", {});
    // The view points into the very string that the call may empty. The digest has to be taken
    // before the conversion, or it would not be that of the XML, which the record check at the end
    // would show.
    const std::string_view view = result.Stdout;
    auto a = command_->performHashComparisonAndOutputConvertation(view, "", t, result);
    ASSERT_FALSE(a.second);
    EXPECT_EQ(body(a)["result"], run == 0 ? nlohmann::json::parse(R"([{"k":"v"}])") : nlohmann::json(""));
  }
  const auto records = stateRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].HashOfOutput, listeners::outputDigest(xml, ""));
}

// ---- identical-output rule --------------------------------------------------------------------

TEST_F(ListenersOutput, IdenticalOutputsFollowTheSendSuppressCycle) {
  struct Case {
    std::int64_t send, suppress;
    std::vector<bool> sentForIdentical;
  };
  // A new output uses up one send, so {1, 2} stores 0 and 2. The next two runs are suppressed and
  // bring the second counter to 0; the fourth finds both used up, restarts the cycle and is sent.
  // With {2, 1} two runs are sent before one is suppressed.
  const Case cases[] = {
      {1, 2, {true, false, false, true, false, false}},
      {2, 1, {true, true, false, true, true, false}},
      {1, 1, {true, false, true, false, true, false}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh origin for each row gives it its own record, so the counters left by the previous
    // row have no influence.
    const std::string origin = "origin-" + std::to_string(++n);
    SCOPED_TRACE(origin);
    const auto t = task(origin, c.send, c.suppress);
    for (std::size_t run = 0; run < c.sentForIdentical.size(); ++run) {
      SCOPED_TRACE(run);
      auto [send, err] = listeners::validateIdenticalOutputs("same output\n", "", t);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(send, c.sentForIdentical[run]);
    }
    // A changed output is sent, whatever the counters say, and starts a new cycle.
    auto [send, err] = listeners::validateIdenticalOutputs("same output\n", "now with an error", t);
    EXPECT_FALSE(err);
    EXPECT_TRUE(send);
    for (const auto& record : stateRecords()) {
      if (record.OriginID != origin) continue;
      EXPECT_EQ(record.HashOfOutput, listeners::outputDigest("same output\n", "now with an error"));
      // The changed output has itself used one send of the new cycle, while the suppress counter
      // starts full: {2, 1} leaves 1 and 1.
      EXPECT_EQ(record.ActualSendIdenticalCounter, c.send - 1);
      EXPECT_EQ(record.ActualSuppressIdenticalCounter, c.suppress);
    }
  }
  // Three origins, one record each: repeated and changed outputs update a record in place instead
  // of adding another.
  EXPECT_EQ(stateRecords().size(), 3u);
}

TEST_F(ListenersOutput, NewCountersTakeEffectAtTheNextRestart) {
  // The rule is applied to records in memory here, so the counters can be followed without the
  // state file.
  model::ScriptsExecutionDetails records;
  const std::string digest = listeners::outputDigest("o", "");
  // 1 sent, 1 suppressed, then a restart with the counters the task carries at that moment.
  EXPECT_TRUE(listeners::applyIdenticalOutputRule(records, digest, task("x", 1, 1)));
  // The record still holds 0 sends and 1 suppression from the first call, so the 5 and 5 of this
  // task are ignored and the output is suppressed.
  EXPECT_FALSE(listeners::applyIdenticalOutputRule(records, digest, task("x", 5, 5)));
  // Both counters are now 0, so this call restarts with 3 and 1 and stores 2 and 1. The next two
  // calls use up those sends although their task says 1, and the third is suppressed.
  EXPECT_TRUE(listeners::applyIdenticalOutputRule(records, digest, task("x", 3, 1)));
  EXPECT_TRUE(listeners::applyIdenticalOutputRule(records, digest, task("x", 1, 1)));
  EXPECT_TRUE(listeners::applyIdenticalOutputRule(records, digest, task("x", 1, 1)));
  EXPECT_FALSE(listeners::applyIdenticalOutputRule(records, digest, task("x", 1, 1)));
  // Negative counters count as exhausted: every identical output restarts and is sent.
  EXPECT_TRUE(listeners::applyIdenticalOutputRule(records, digest, task("n", -2, -2)));
  EXPECT_TRUE(listeners::applyIdenticalOutputRule(records, digest, task("n", -2, -2)));
  ASSERT_EQ(records.size(), 2u);
  // One send is subtracted at the restart even from a negative counter: -2 becomes -3. The
  // suppress counter is stored as given.
  EXPECT_EQ(records[1], (model::ScriptExecutionDetails{"n", digest, -3, -2}));
  // The lowest send counter of a task: its next cycle's counter wraps round, it does not overflow.
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  EXPECT_TRUE(listeners::applyIdenticalOutputRule(records, digest, task("m", kLowest, 1)));
  EXPECT_TRUE(listeners::applyIdenticalOutputRule(records, digest, task("m", kLowest, 1)));
  ASSERT_EQ(records.size(), 3u);
  // The first call subtracts 1 from the minimum, which wraps round to the maximum. That is a
  // positive send counter, so the second call continues the cycle and lowers it by one more.
  EXPECT_EQ(records[2], (model::ScriptExecutionDetails{"m", digest, std::numeric_limits<std::int64_t>::max() - 1, 1}));
}

TEST_F(ListenersOutput, TasksWithoutIdenticalOutputHandlingLeaveTheStateAlone) {
  // A zero in either counter or an empty origin ID is enough to switch the handling off, even when
  // the other values would allow it.
  const ScriptPluginInputMessage cases[] = {task("o1", 0, 2), task("o1", 2, 0), task("", 1, 1)};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.OriginID + "/" + std::to_string(t.Script.SendIdenticalCounter) + "/" +
                 std::to_string(t.Script.SuppressIdenticalCounter));
    // Under a 1 and 1 cycle the second run would be suppressed, so three delivered outputs in a
    // row show that no cycle is being followed.
    for (int run = 0; run < 3; ++run) {
      auto a = answer("same", "", t);
      ASSERT_FALSE(a.second);
      EXPECT_EQ(body(a)["stdout"], "same");
    }
    // Not even the folder may appear, since the state code creates it on its first use.
    EXPECT_FALSE(fs::exists("../tmp"));
  }
  // An existing file is not rewritten either.
  fs::create_directories("../tmp/scripting");
  // This text is not valid state. Had the listener used the file, it would have rebuilt it, so
  // unchanged content shows that the file was left alone.
  writeFile(kState, "left as it is");
  for (const auto& t : cases) answer("same", "", t);
  EXPECT_EQ(readFile(kState), "left as it is");
}

TEST_F(ListenersOutput, ScriptsKeepSeparateRecordsInOneFile) {
  const auto a = task("script-a", 1, 1);
  const auto b = task("script-b", 1, 1);
  EXPECT_TRUE(listeners::validateIdenticalOutputs("A", "", a).first);
  EXPECT_TRUE(listeners::validateIdenticalOutputs("B", "", b).first);
  // The run of script-b in between must not reset script-a: its record still has 0 sends and 1
  // suppression left, so this output is held back.
  EXPECT_FALSE(listeners::validateIdenticalOutputs("A", "", a).first);
  EXPECT_FALSE(listeners::validateIdenticalOutputs("B", "", b).first);
  // Another script with the same output is its own record.
  EXPECT_TRUE(listeners::validateIdenticalOutputs("A", "", task("script-c", 1, 1)).first);
  const auto records = stateRecords();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].OriginID, "script-a");
  EXPECT_EQ(records[1].OriginID, "script-b");
  EXPECT_EQ(records[2].OriginID, "script-c");
  // Equal digests in two records show that records are told apart by origin ID, not by output.
  EXPECT_EQ(records[0].HashOfOutput, records[2].HashOfOutput);
  EXPECT_NE(records[0].HashOfOutput, records[1].HashOfOutput);
}

TEST_F(ListenersOutput, MissingFolderAndFileAreCreatedWithOneRecord) {
  // The umask is process-wide and affects the modes of new files, so it is fixed for this call to
  // make the expected modes predictable. It is put back before the checks, because a failed
  // assertion could leave the test early.
  const mode_t previousMask = ::umask(027);
  auto [send, err] = listeners::validateIdenticalOutputs("out", "", task("o1", 3, 2));
  ::umask(previousMask);
  EXPECT_TRUE(send);
  EXPECT_FALSE(err) << err.Text();
  // Pins the exact layout: two-space steps, this order of fields and no newline at the end. Of the
  // 3 sends one is already used, which leaves 2.
  EXPECT_EQ(readFile(kState), "[\n"
                              "  {\n"
                              "    \"OriginID\": \"o1\",\n"
                              "    \"HashOfOutput\": \"" + listeners::outputDigest("out", "") + "\",\n"
                              "    \"ActualSendIdenticalCounter\": 2,\n"
                              "    \"ActualSuppressIdenticalCounter\": 2\n"
                              "  }\n"
                              "]");
  struct stat st {};
  ASSERT_EQ(::stat(kState.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const char* folder : {"../tmp", "../tmp/scripting"}) {
    ASSERT_EQ(::stat(folder, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

TEST_F(ListenersOutput, RewriteKeepsTheFilesPermissionsAndReplacesItWhole) {
  fs::create_directories("../tmp/scripting");
  writeFile(kState, "");  // an empty file means no records
  // An unusual mode, so that finding it again after the rewrite points to a copy from the old file
  // rather than to a default for new files.
  ASSERT_EQ(::chmod(kState.c_str(), 0604), 0);
  struct stat before {};
  ASSERT_EQ(::stat(kState.c_str(), &before), 0);
  EXPECT_TRUE(listeners::validateIdenticalOutputs("out", "", task("o1", 1, 1)).first);
  struct stat after {};
  ASSERT_EQ(::stat(kState.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place
  EXPECT_EQ(stateRecords().size(), 1u);
  // Only the state file and its lock file remain beside each other.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("../tmp/scripting")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // No temporary file may be left after a successful write. The lock file does stay, so code that
  // lists this folder has to expect it.
  EXPECT_EQ(names, (std::vector<std::string>{"scripts_execution_details.json", "scripts_execution_details.json.lock"}));
}

TEST_F(ListenersOutput, SuppressedAnswerKeepsEverythingButTheOutput) {
  const auto t = task("o1", 1, 1, "json");
  const std::string xml = "<r><Object><Property Name=\"a\">1</Property></Object></r>";
  ScriptPluginReturnMessage first = listeners::formResponse(xml, "X", "", errors::New("E"));
  first.ExecutionID = t.ExecutionID;
  first.OriginID = t.OriginID;
  first.ErrorCategory = "Execution_Completed";
  first.ExecutionContext = "System";
  first.ExecutedBy = "System";
  // Copied before the first call, because that call changes the message it is given. The copy also
  // keeps the same time stamp, without which the two bodies could not be compared as a whole.
  ScriptPluginReturnMessage second = first;
  const auto sent = body(command_->performHashComparisonAndOutputConvertation(xml, "X", t, first));
  EXPECT_EQ(sent["result"], nlohmann::json::parse(R"([{"a":"1"}])"));

  // The same output under counters 1 and 1: the first answer used the one send, so this one is
  // suppressed. A response is still produced, with its output fields emptied.
  auto a = command_->performHashComparisonAndOutputConvertation(xml, "X", t, second);
  ASSERT_FALSE(a.second);
  EXPECT_EQ(a.first->Status, 200);
  EXPECT_EQ(a.first->Headers.GetKeyValue("Quillaris-Plugin-Broker-Path"), "/scripting/data");
  EXPECT_EQ(a.first->Headers.GetKeyValue("Quillaris-Plugin-Persist-Data"), "true");
  EXPECT_EQ(a.first->Headers.GetKeyValue("Content-Type"), "text/json");
  EXPECT_EQ(a.first->Headers.GetKeyValue("X-Request-Id"), "tid-7");
  EXPECT_EQ(a.first->TransactionID, "tid-7");
  auto j = body(a);
  EXPECT_EQ(j["stdout"], "");
  EXPECT_EQ(j["result"], "");
  auto expected = sent;
  expected["stdout"] = "";
  expected["result"] = "";
  EXPECT_EQ(j, expected);  // status, stderr, category, time stamp and identifiers unchanged
  EXPECT_EQ(j["status"], "Failed");
  EXPECT_EQ(j["stderr"], "E. X");
}

// ---- a state that cannot be kept never holds the result back ---------------------------------

TEST_F(ListenersOutput, UnreadableStateIsRebuiltAndTheResultDelivered) {
  // These range from text that is not JSON, through valid JSON of the wrong shape or field type,
  // to a list that breaks off. Blanks alone count as unreadable, unlike a file of zero length,
  // which means no records.
  const char* contents[] = {"   ", "garbage", "{\"OriginID\":\"o1\"}", "[1]", "[{\"OriginID\":5}]",
                            "[{\"OriginID\":\"o1\",\"HashOfOutput\":\"h\""};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    fs::create_directories("../tmp/scripting");
    writeFile(kState, content);
    // The log grows over all rounds. Searching from this offset makes sure that the message found
    // belongs to the current one.
    const std::size_t logBefore = logText().size();
    auto a = answer("result text", "", task("o1", 1, 5));
    ASSERT_FALSE(a.second) << a.second.Text();
    EXPECT_EQ(a.first->Status, 200);
    EXPECT_EQ(body(a)["stdout"], "result text");
    EXPECT_NE(logText().find("ErrorvalidateIdenticalOutputs", logBefore), std::string::npos);
    const auto records = stateRecords();
    ASSERT_EQ(records.size(), 1u);
    // Nothing of the damaged content survives: the record is that of a first run, with one of 1
    // sends used and all 5 suppressions left.
    EXPECT_EQ(records[0], (model::ScriptExecutionDetails{"o1", listeners::outputDigest("result text", ""), 0, 5}));
    // The rebuilt file serves the next run normally.
    EXPECT_FALSE(listeners::validateIdenticalOutputs("result text", "", task("o1", 1, 5)).first);
  }
}

TEST_F(ListenersOutput, StateThatCannotBeOpenedOrWrittenStillSendsTheOutput) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
  };
  // The first two put something of the wrong kind in the way of the state file. The third leaves
  // the file intact but occupies the temporary's name with a folder that is not empty, so reading
  // works and replacing fails.
  const Case cases[] = {
      {"folder is a file",
       [] {
         fs::remove_all("../tmp/scripting");
         writeFile("../tmp/scripting", "x");
       }},
      {"state path is a folder",
       [] {
         fs::remove(kState);
         fs::create_directories(kState);
       }},
      {"temporary cannot be made", [] { fs::create_directories(kState + ".tmp/blocker"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears away the obstacle of the previous case, so that the run below starts with no records.
    fs::remove_all("../tmp", ec);
    // One run without trouble, so that the next identical output would be suppressed.
    ASSERT_TRUE(listeners::validateIdenticalOutputs("same", "", task("o1", 1, 5)).first);
    const std::string kept = readFile(kState);
    c.breakIt();

    const std::size_t logBefore = logText().size();
    auto a = answer("same", "", task("o1", 1, 5));
    ASSERT_FALSE(a.second) << a.second.Text();
    EXPECT_EQ(a.first->Status, 200);
    EXPECT_EQ(body(a)["stdout"], "same");
    EXPECT_NE(logText().find("ErrorvalidateIdenticalOutputs", logBefore), std::string::npos);
    // Holds just for the case with the blocked temporary, as the other two leave no regular file
    // at this path. There a failed write must leave the old records untouched.
    if (fs::is_regular_file(kState)) {
      EXPECT_EQ(readFile(kState), kept);
    }
  }
}

// ---- concurrency and crashes ------------------------------------------------------------------

TEST_F(ListenersOutput, ConcurrentProcessesLoseNoUpdate) {
  constexpr int kProcesses = 8;
  constexpr int kRuns = 10;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must not return into the test framework. It leaves through _exit(), which skips
    // exit handlers and the flushing of inherited buffers, and TearDown does not run to delete the
    // tree the other processes still use.
    if (pid == 0) {
      // Each process alternates on its own script (sent, suppressed, ...) and all of them share
      // one script; the exit status carries how many shared outputs this process was told to send.
      int sharedSent = 0;
      // A failed expectation in a child would not reach the parent, so problems are gathered here
      // and reported as exit status 100. That cannot be mistaken for a count, which is at most 10.
      bool ownOk = true;
      const auto own = task("own-" + std::to_string(p), 1, 1);
      const auto shared = task("shared", 1, 1);
      for (int run = 0; run < kRuns; ++run) {
        auto [sendOwn, errOwn] = listeners::validateIdenticalOutputs("o", "", own);
        // With counters 1 and 1 even runs are sent and odd ones suppressed. A lost update of this
        // process's record would shift that pattern.
        ownOk = ownOk && !errOwn && sendOwn == (run % 2 == 0);
        auto [sendShared, errShared] = listeners::validateIdenticalOutputs("s", "", shared);
        ownOk = ownOk && !errShared;
        sharedSent += sendShared ? 1 : 0;
      }
      ::_exit(ownOk ? sharedSent : 100);
    }
    children.push_back(pid);
  }
  int totalShared = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "a process saw its own script's cycle broken";
    totalShared += WEXITSTATUS(status);
  }
  // Shared identical outputs alternate whoever runs them: exactly half are sent.
  EXPECT_EQ(totalShared, kProcesses * kRuns / 2);
  const auto records = stateRecords();
  // One record for each of the 8 own scripts and one for the shared script.
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kProcesses + 1));
}

TEST_F(ListenersOutput, WriterKilledAtAnyMomentLeavesOldOrNewContent) {
  fs::create_directories("../tmp/scripting");
  model::ScriptsExecutionDetails first, second;
  // 3000 records make each write long enough for a kill to land in the middle. The two sets differ
  // in every hash, and the minus signs also make their texts differ in length, so a mixture of old
  // and new content matches neither.
  for (int i = 0; i < 3000; ++i) {
    first.push_back({"origin-" + std::to_string(i), std::string(32, 'a'), i, i});
    second.push_back({"origin-" + std::to_string(i), std::string(32, 'b'), -i, -i});
  }
  const std::string firstText = model::FormatScriptsExecutionDetails(first);
  const std::string secondText = model::FormatScriptsExecutionDetails(second);
  // Puts complete content in place first, so that a child killed before finishing its first write
  // still leaves something valid to find.
  ASSERT_FALSE(listeners::writeJSONtoFile(first, kState));

  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Runs until the parent kills it and starts with the second set, so content changes from the
      // first write on. The loop has no exit, which keeps the child from returning into the test.
      for (unsigned i = 0;; ++i) (void)listeners::writeJSONtoFile(i % 2 ? first : second, kState);
    }
    // Waits between 500 and 20499 microseconds. The fixed seed repeats the same delays in each
    // test run, though the point the writer has reached still varies.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once the wait returns, the writer is gone and cannot replace the file while it is being
    // read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string now = readFile(kState);
    EXPECT_TRUE(now == firstText || now == secondText) << "content of " << now.size() << " bytes";
  }
  // A temporary left by a killed writer is taken over by the next one, not piled up.
  ASSERT_FALSE(listeners::writeJSONtoFile(first, kState));
  // The temporary has one fixed name, so a successful write reuses a leftover and then moves it
  // into place.
  EXPECT_FALSE(fs::exists(kState + ".tmp"));
  EXPECT_EQ(readFile(kState), firstText);
}

// ---- responses --------------------------------------------------------------------------------

TEST_F(ListenersOutput, MakeResponseCarriesTheResultAndLogsIt) {
  ScriptPluginReturnMessage m = listeners::formResponse("a<b", "", "", {});
  m.ExecutionID = "e";
  auto a = command_->makeResponse(m);
  ASSERT_FALSE(a.second);
  std::string text;
  ASSERT_FALSE(protocol::ReadBody(*a.first, text));
  std::string want;
  tasking::AppendReturnMessageJSON(want, m);
  EXPECT_EQ(text, want);
  EXPECT_NE(text.find("a\\u003cb"), std::string::npos);
  EXPECT_EQ(a.first->Status, 200);
  EXPECT_EQ(a.first->Headers.GetKeyValue("Quillaris-Plugin-Broker-Path"), "/scripting/data");
  EXPECT_NE(logText().find("send response for /command: " + want), std::string::npos);
}

TEST_F(ListenersOutput, ErrorResponseCarriesTheErrorBothWays) {
  const errors::Error e = errors::New("taskInput is blank");
  auto a = command_->errorResponse(e);
  // The error is handed back beside the response, so the caller has both the failure and an answer
  // to send.
  EXPECT_EQ(a.second.Detail(), e.Detail());
  EXPECT_EQ(a.first->Status, 500);
  EXPECT_EQ(a.first->Headers.GetKeyValue("Quillaris-Plugin-Broker-Path"), "/errors");
  EXPECT_EQ(a.first->Headers.GetKeyValue("Quillaris-Plugin-Persist-Data"), "true");
  EXPECT_EQ(a.first->Headers.GetKeyValue("X-Request-Id"), "tid-7");
  // Read as raw text, since the body is the bare error message and not JSON.
  std::string text;
  ASSERT_FALSE(protocol::ReadBody(*a.first, text));
  EXPECT_EQ(text, "taskInput is blank");
}

TEST(ListenersCreateResponseBody, SetsHeadersOnlyWhereTheyHoldSomething) {
  struct Case {
    std::string broker, persist, tid;
  };
  const Case cases[] = {{"/scripting/data", "true", "t1"}, {"", "", ""}, {"/errors", "", "t2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker + "|" + c.persist + "|" + c.tid);
    auto r = listeners::createResponseBody("body bytes", c.broker, c.persist, 404, c.tid);
    EXPECT_EQ(r->Status, 404);
    EXPECT_EQ(r->Headers.GetKeyValues("Content-Type"), std::vector<std::string>{"text/json"});
    // Counting is needed because GetKeyValue() gives an empty string for a missing header, which
    // would look the same as a header with an empty value.
    EXPECT_EQ(r->Headers.count("Quillaris-Plugin-Broker-Path"), c.broker.empty() ? 0u : 1u);
    EXPECT_EQ(r->Headers.GetKeyValue("Quillaris-Plugin-Broker-Path"), c.broker);
    EXPECT_EQ(r->Headers.count("Quillaris-Plugin-Persist-Data"), c.persist.empty() ? 0u : 1u);
    // Unlike the two plugin headers, this one is set even for an empty transaction ID, and then
    // holds one empty value.
    EXPECT_EQ(r->Headers.GetKeyValues("X-Request-Id"), std::vector<std::string>{c.tid});
    EXPECT_EQ(r->TransactionID, c.tid);
    std::string text;
    ASSERT_FALSE(io::ReadAll(*r->Body, text));
    EXPECT_EQ(text, "body bytes");
  }
}

}  // namespace
