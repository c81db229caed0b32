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
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/address_space.h"
#include "support/io/io.h"
#include "logger/logger.h"
#include "support/log_capture.h"
#include "task/answer.h"
#include "task/result.h"
#include "identical/state_file.h"
#include "identical/execution_details.h"

namespace {

namespace fs = std::filesystem;
using task::ScriptPluginInputMessage;
using task::ScriptPluginReturnMessage;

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

identical::IdenticalOutputTask rule(const ScriptPluginInputMessage& t) {
  return {t.OriginID, t.Script.SendIdenticalCounter, t.Script.SuppressIdenticalCounter};
}

// The result message of a step's outputs, as the handler builds it for a task of its own.
ScriptPluginReturnMessage formResponse(std::string out, std::string err, std::string warning, errors::Error error) {
  task::StepResult step;
  step.stdoutText = std::move(out);
  step.stderrText = std::move(err);
  step.error = std::move(error);
  step.versionWarning = std::move(warning);
  return task::BuildResult(ScriptPluginInputMessage{}, std::move(step), "", "").message;
}

/// A fresh temporary tree whose "tmp/scripting" is the base folder handed to the code under test
/// (it creates the folders).
class TaskOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/listeners-output-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;

    logger::LogPtr log;
    std::tie(log, logOutput_) = testsupport::CapturingLogger(logger::DEBUG);
    ASSERT_NE(log, nullptr);
    auto cfg = std::make_shared<app::ScriptingPluginConfig>();
    cfg->AgentPath.Data = "/scripting/data";
    ctx_ = task::TaskContext{cfg, log, "tid-7", scripting()};
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string tmp() const { return (root_ / "tmp").string(); }
  std::string scripting() const { return (root_ / "tmp" / "scripting").string(); }
  std::string state() const { return ctx_.StatePath(); }

  identical::ScriptsExecutionDetails stateRecords() const {
    auto records = identical::ParseScriptsExecutionDetails(readFile(state()));
    EXPECT_TRUE(records) << records.Err().Text();
    return records ? *records : identical::ScriptsExecutionDetails{};
  }

  // The identical-output decision over the state file, sending when the state cannot be kept.
  std::pair<bool, errors::Error> decide(std::string_view out, std::string_view err,
                                        const ScriptPluginInputMessage& t) const {
    auto send = identical::DecideIdenticalOutput(state(), task::OutputDigest(out, err), rule(t));
    if (!send) return {true, send.Err()};
    return {*send, {}};
  }

  // One whole answer of a run of `t` with these outputs.
  task::ResponsePtr answer(const std::string& out, const std::string& err, const ScriptPluginInputMessage& t,
                                const std::string& warning = "", errors::Error error = {}) {
    task::StepResult step;
    step.stdoutText = out;
    step.stderrText = err;
    step.error = std::move(error);
    step.errorCategory = "Execution_Completed";
    step.versionWarning = warning;
    task::TaskResult result = task::BuildResult(t, std::move(step), "System", "System");
    task::ApplyOutputRules(ctx_, t, result);
    return task::Answer(ctx_, result.message);
  }

  static nlohmann::json body(const task::ResponsePtr& a) {
    auto text = http::ReadBody(*a);
    EXPECT_TRUE(text) << text.Err().Text();
    return nlohmann::json::parse(text ? *text : std::string());
  }

  std::string logText() const { return logOutput_->Text(); }

  fs::path root_;
  std::shared_ptr<testsupport::LogCapture> logOutput_;
  task::TaskContext ctx_;
};

// ---- result message ---------------------------------------------------------------------------

TEST(TaskBuildResult, StatusAndTextsFollowErrorAndStandardError) {
  struct Case {
    const char* name;
    std::string out, err, warning;
    errors::Error error;
    const char* status;
    std::string stdoutText, stderrText;
  };
  const Case cases[] = {
      {"nothing wrong", "out\n", "", "", {}, "Success", "out\n", ""},
      {"error and standard error", "", "X", "", errors::New("E"), "Failed", "", "E. X"},
      {"error only", "o", "", "", errors::New("exit status 3"), "Failed", "o", "exit status 3"},
      {"standard error only", "", "warn\n", "", {}, "Failed", "", "warn\n"},
      {"warning stands before the output", "O", "", "W\n", {}, "Success", "W\nO", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = timeutil::Time::Now();
    ScriptPluginReturnMessage m = formResponse(c.out, c.err, c.warning, c.error);
    const auto after = timeutil::Time::Now();
    EXPECT_EQ(m.Status, c.status);
    EXPECT_EQ(m.Stdout, c.stdoutText);
    EXPECT_EQ(m.Stderr, c.stderrText);
    EXPECT_FALSE(m.TimestampUTC.Before(before));
    EXPECT_FALSE(after.Before(m.TimestampUTC));
    EXPECT_EQ(m.TimestampUTC.Offset(), 0);
    EXPECT_TRUE(m.Result.Absent());
    EXPECT_EQ(m.ExecutionID + m.OriginID + m.ErrorCategory + m.ExecutionContext + m.ExecutedBy, "");
  }
}

TEST(TaskOutputDigest, IsMD5OfStandardOutputThenStandardError) {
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
    EXPECT_EQ(task::OutputDigest(c.out, c.err), c.hex);
  }
}

// ---- XML conversion ---------------------------------------------------------------------------

TEST_F(TaskOutput, ConvertsXMLOnlyWhenJSONIsAskedExactly) {
  const std::string xml =
      "<Objects><Object><Property Name=\"A\">1</Property><Property Name=\"B\">x</Property></Object><Object/>"
      "</Objects>";
  const auto converted = nlohmann::json::parse(R"([{"A":"1","B":"x"},{}])");
  struct Case {
    const char* name;
    std::string format, out, warning;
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
    auto a = answer(c.out, "", task("", 0, 0, c.format), c.warning);
    const auto j = body(a);
    EXPECT_EQ(j["result"], c.wantResult);
    EXPECT_EQ(j["stdout"], c.wantStdout);
  }
}

TEST_F(TaskOutput, ConversionKeepsTheDigestOfTheOriginalOutput) {
  // The capture is the tail of the result's text, which the conversion empties.
  const std::string xml = "<r><Object><Property Name=\"k\">v</Property></Object></r>";
  const auto t = task("o1", 1, 1, "json");
  for (int run = 0; run < 2; ++run) {
    auto a = answer(xml, "", t, "W\n");
    EXPECT_EQ(body(a)["result"], run == 0 ? nlohmann::json::parse(R"([{"k":"v"}])") : nlohmann::json(""));
  }
  const auto records = stateRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].HashOfOutput, task::OutputDigest(xml, ""));
}

// ---- identical-output rule --------------------------------------------------------------------

TEST_F(TaskOutput, IdenticalOutputsFollowTheSendSuppressCycle) {
  struct Case {
    std::int64_t send, suppress;
    std::vector<bool> sentForIdentical;
  };
  const Case cases[] = {
      {1, 2, {true, false, false, true, false, false}},
      {2, 1, {true, true, false, true, true, false}},
      {1, 1, {true, false, true, false, true, false}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string origin = "origin-" + std::to_string(++n);
    SCOPED_TRACE(origin);
    const auto t = task(origin, c.send, c.suppress);
    for (std::size_t run = 0; run < c.sentForIdentical.size(); ++run) {
      SCOPED_TRACE(run);
      auto [send, err] = decide("same output\n", "", t);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(send, c.sentForIdentical[run]);
    }
    // A changed output is sent, whatever the counters say, and starts a new cycle.
    auto [send, err] = decide("same output\n", "now with an error", t);
    EXPECT_FALSE(err);
    EXPECT_TRUE(send);
    for (const auto& record : stateRecords()) {
      if (record.OriginID != origin) continue;
      EXPECT_EQ(record.HashOfOutput, task::OutputDigest("same output\n", "now with an error"));
      EXPECT_EQ(record.ActualSendIdenticalCounter, c.send - 1);
      EXPECT_EQ(record.ActualSuppressIdenticalCounter, c.suppress);
    }
  }
  EXPECT_EQ(stateRecords().size(), 3u);
}

TEST_F(TaskOutput, NewCountersTakeEffectAtTheNextRestart) {
  identical::ScriptsExecutionDetails records;
  const std::string digest = task::OutputDigest("o", "");
  // 1 sent, 1 suppressed, then a restart with the counters the task carries at that moment.
  EXPECT_TRUE(identical::ApplyIdenticalOutputRule(records, digest, rule(task("x", 1, 1))));
  EXPECT_FALSE(identical::ApplyIdenticalOutputRule(records, digest, rule(task("x", 5, 5))));
  EXPECT_TRUE(identical::ApplyIdenticalOutputRule(records, digest, rule(task("x", 3, 1))));
  EXPECT_TRUE(identical::ApplyIdenticalOutputRule(records, digest, rule(task("x", 1, 1))));
  EXPECT_TRUE(identical::ApplyIdenticalOutputRule(records, digest, rule(task("x", 1, 1))));
  EXPECT_FALSE(identical::ApplyIdenticalOutputRule(records, digest, rule(task("x", 1, 1))));
  // Negative counters count as exhausted: every identical output restarts and is sent.
  EXPECT_TRUE(identical::ApplyIdenticalOutputRule(records, digest, rule(task("n", -2, -2))));
  EXPECT_TRUE(identical::ApplyIdenticalOutputRule(records, digest, rule(task("n", -2, -2))));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], (identical::ScriptExecutionDetails{"n", digest, -3, -2}));
  // The lowest send counter of a task: its next cycle's counter wraps round, it does not overflow.
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  EXPECT_TRUE(identical::ApplyIdenticalOutputRule(records, digest, rule(task("m", kLowest, 1))));
  EXPECT_TRUE(identical::ApplyIdenticalOutputRule(records, digest, rule(task("m", kLowest, 1))));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2],
            (identical::ScriptExecutionDetails{"m", digest, std::numeric_limits<std::int64_t>::max() - 1, 1}));
}

TEST_F(TaskOutput, TasksWithoutIdenticalOutputHandlingLeaveTheStateAlone) {
  const ScriptPluginInputMessage cases[] = {task("o1", 0, 2), task("o1", 2, 0), task("", 1, 1)};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.OriginID + "/" + std::to_string(t.Script.SendIdenticalCounter) + "/" +
                 std::to_string(t.Script.SuppressIdenticalCounter));
    for (int run = 0; run < 3; ++run) {
      auto a = answer("same", "", t);
      EXPECT_EQ(body(a)["stdout"], "same");
    }
    EXPECT_FALSE(fs::exists(tmp()));
  }
  // An existing file is not rewritten either.
  fs::create_directories(scripting());
  writeFile(state(), "left as it is");
  for (const auto& t : cases) answer("same", "", t);
  EXPECT_EQ(readFile(state()), "left as it is");
}

TEST_F(TaskOutput, ScriptsKeepSeparateRecordsInOneFile) {
  const auto a = task("script-a", 1, 1);
  const auto b = task("script-b", 1, 1);
  EXPECT_TRUE(decide("A", "", a).first);
  EXPECT_TRUE(decide("B", "", b).first);
  EXPECT_FALSE(decide("A", "", a).first);
  EXPECT_FALSE(decide("B", "", b).first);
  // Another script with the same output is its own record.
  EXPECT_TRUE(decide("A", "", task("script-c", 1, 1)).first);
  const auto records = stateRecords();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].OriginID, "script-a");
  EXPECT_EQ(records[1].OriginID, "script-b");
  EXPECT_EQ(records[2].OriginID, "script-c");
  EXPECT_EQ(records[0].HashOfOutput, records[2].HashOfOutput);
  EXPECT_NE(records[0].HashOfOutput, records[1].HashOfOutput);
}

TEST_F(TaskOutput, MissingFolderAndFileAreCreatedWithOneRecord) {
  const mode_t previousMask = ::umask(027);
  auto [send, err] = decide("out", "", task("o1", 3, 2));
  ::umask(previousMask);
  EXPECT_TRUE(send);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(readFile(state()), "[\n"
                              "  {\n"
                              "    \"OriginID\": \"o1\",\n"
                              "    \"HashOfOutput\": \"" + task::OutputDigest("out", "") + "\",\n"
                              "    \"ActualSendIdenticalCounter\": 2,\n"
                              "    \"ActualSuppressIdenticalCounter\": 2\n"
                              "  }\n"
                              "]");
  struct stat st {};
  ASSERT_EQ(::stat(state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const std::string& folder : {tmp(), scripting()}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

TEST_F(TaskOutput, RewriteKeepsTheFilesPermissionsAndReplacesItWhole) {
  fs::create_directories(scripting());
  writeFile(state(), "");  // an empty file means no records
  ASSERT_EQ(::chmod(state().c_str(), 0604), 0);
  struct stat before {};
  ASSERT_EQ(::stat(state().c_str(), &before), 0);
  EXPECT_TRUE(decide("out", "", task("o1", 1, 1)).first);
  struct stat after {};
  ASSERT_EQ(::stat(state().c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place
  EXPECT_EQ(stateRecords().size(), 1u);
  // Only the state file and its lock file remain beside each other.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scripting())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"scripts_execution_details.json", "scripts_execution_details.json.lock"}));
}

TEST_F(TaskOutput, SuppressedAnswerKeepsEverythingButTheOutput) {
  const auto t = task("o1", 1, 1, "json");
  const std::string xml = "<r><Object><Property Name=\"a\">1</Property></Object></r>";
  const auto sent = body(answer(xml, "X", t, "", errors::New("E")));
  EXPECT_EQ(sent["result"], nlohmann::json::parse(R"([{"a":"1"}])"));

  auto a = answer(xml, "X", t, "", errors::New("E"));
  EXPECT_EQ(a->Status, 200);
  EXPECT_EQ(a->Headers.GetKeyValue("Quillaris-Plugin-Broker-Path"), "/scripting/data");
  EXPECT_EQ(a->Headers.GetKeyValue("Quillaris-Plugin-Persist-Data"), "true");
  EXPECT_EQ(a->Headers.GetKeyValue("Content-Type"), "text/json");
  EXPECT_EQ(a->Headers.GetKeyValue("X-Request-Id"), "tid-7");
  EXPECT_EQ(a->TransactionID, "tid-7");
  auto j = body(a);
  EXPECT_EQ(j["stdout"], "");
  EXPECT_EQ(j["result"], "");
  auto expected = sent;
  expected["stdout"] = "";
  expected["result"] = "";
  expected["timestampUTC"] = j["timestampUTC"];
  EXPECT_EQ(j, expected);  // status, stderr, category and identifiers unchanged
  EXPECT_EQ(j["status"], "Failed");
  EXPECT_EQ(j["stderr"], "E. X");
}

// A step whose own work crashed leaves the identical-output state alone: its empty result must
// not be counted as an output seen.
TEST_F(TaskOutput, CrashedStepKeepsNoState) {
  const auto t = task("o1", 1, 1);
  task::StepResult step;
  step.error = errors::New("script run failed: std::bad_alloc");
  step.errorCategory = "Execution_Error";
  step.crashed = true;
  task::TaskResult result = task::BuildResult(t, std::move(step), "System", "System");
  task::ApplyOutputRules(ctx_, t, result);
  EXPECT_FALSE(fs::exists(tmp()));
  EXPECT_EQ(result.message.Status, "Failed");
  EXPECT_EQ(result.message.Stderr, "script run failed: std::bad_alloc");
  EXPECT_EQ(result.message.ErrorCategory, "Execution_Error");
}

// A standard error capture of megabytes, as the process module hands it over (its own mapping),
// moves into the message: the error's text stands in front of the same bytes, the digest reads
// the capture alone, and the answer carries text and capture whole and in order.
TEST_F(TaskOutput, LargeStandardErrorMovesIntoTheAnswerBehindTheErrorText) {
  std::string lines;
  for (int i = 0; lines.size() < (3u << 20); ++i) lines += "line " + std::to_string(i) + " <\"\xc3\xa9\\\t>\n";
  const struct {
    const char* name;
    errors::Error error;
    std::string prefix;
  } cases[] = {
      {"no error", {}, ""},
      {"error", errors::New("exit status 2"), "exit status 2. "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = task("large-" + std::to_string(++n), 1, 1);
    io::Buffer capture;
    std::size_t room = 0;
    char* tail = capture.Tail(lines.size(), room);
    ASSERT_NE(tail, nullptr);
    std::copy(lines.begin(), lines.end(), tail);
    capture.Commit(lines.size());
    const char* where = capture.data();

    task::StepResult step;
    step.stdoutText = "out\n";
    step.stderrText = std::move(capture);
    step.error = c.error;
    step.errorCategory = "Execution_Completed";
    task::TaskResult result = task::BuildResult(t, std::move(step), "System", "System");
    EXPECT_EQ(result.message.Stderr.capture.data(), where) << "the capture was copied";
    EXPECT_EQ(result.message.Stderr.lead, c.prefix);
    EXPECT_TRUE(result.message.Stderr.capture == lines);
    EXPECT_EQ(result.message.Status, "Failed");

    task::ApplyOutputRules(ctx_, t, result);
    bool found = false;
    for (const auto& record : stateRecords()) {
      if (record.OriginID != t.OriginID) continue;
      found = true;
      EXPECT_EQ(record.HashOfOutput, task::OutputDigest("out\n", lines));
    }
    EXPECT_TRUE(found);

    const nlohmann::json j = body(task::Answer(ctx_, std::move(result.message)));
    EXPECT_EQ(j["stdout"], "out\n");
    const std::string got = j["stderr"].get<std::string>();
    EXPECT_EQ(got.size(), c.prefix.size() + lines.size());
    EXPECT_TRUE(got == c.prefix + lines) << got.substr(0, 200);
  }
}

// A capture that fills its mapping exactly, with no address space left to grow it, still gets the
// error's text in front: the text stands apart, so the capture is neither grown nor moved.
TEST(TaskBuildResult, ErrorTextGoesInFrontOfAFullCaptureWithoutGrowingIt) {
  const std::string report = exectest::WithLittleAddressSpace(24 << 20, []() -> std::string {
    io::Buffer capture;
    std::size_t room = 0;
    char* tail = capture.Tail(16u << 20, room);
    if (tail == nullptr || room != (16u << 20)) return "no full mapping: room " + std::to_string(room);
    std::fill(tail, tail + room, 'e');
    capture.Commit(room);
    const char* where = capture.data();
    task::StepResult step;
    step.stderrText = std::move(capture);
    step.error = errors::New("exit status 2");
    try {
      task::TaskResult result = task::BuildResult(ScriptPluginInputMessage{}, std::move(step), "", "");
      const task::OutputText& err = result.message.Stderr;
      if (err.capture.data() != where) return "the capture moved";
      return "built, \"" + err.lead + "\" before " + std::to_string(err.capture.size()) + " bytes";
    } catch (const std::bad_alloc&) {
      return "bad_alloc";
    }
  });
  EXPECT_EQ(report, "built, \"exit status 2. \" before " + std::to_string(16u << 20) + " bytes");
}

// ---- a state that cannot be kept never holds the result back ---------------------------------

TEST_F(TaskOutput, UnreadableStateIsRebuiltAndTheResultDelivered) {
  const char* contents[] = {"   ", "garbage", "{\"OriginID\":\"o1\"}", "[1]", "[{\"OriginID\":5}]",
                            "[{\"OriginID\":\"o1\",\"HashOfOutput\":\"h\""};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    fs::create_directories(scripting());
    writeFile(state(), content);
    const std::size_t logBefore = logText().size();
    auto a = answer("result text", "", task("o1", 1, 5));
    EXPECT_EQ(a->Status, 200);
    EXPECT_EQ(body(a)["stdout"], "result text");
    EXPECT_NE(logText().find("ErrorvalidateIdenticalOutputs", logBefore), std::string::npos);
    const auto records = stateRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (identical::ScriptExecutionDetails{"o1", task::OutputDigest("result text", ""), 0, 5}));
    // The rebuilt file serves the next run normally.
    EXPECT_FALSE(decide("result text", "", task("o1", 1, 5)).first);
  }
}

TEST_F(TaskOutput, StateThatCannotBeOpenedOrWrittenStillSendsTheOutput) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
  };
  const Case cases[] = {
      {"folder is a file",
       [this] {
         fs::remove_all(scripting());
         writeFile(scripting(), "x");
       }},
      {"state path is a folder",
       [this] {
         fs::remove(state());
         fs::create_directories(state());
       }},
      {"temporary cannot be made", [this] { fs::create_directories(state() + ".tmp/blocker"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(tmp(), ec);
    // One run without trouble, so that the next identical output would be suppressed.
    ASSERT_TRUE(decide("same", "", task("o1", 1, 5)).first);
    const std::string kept = readFile(state());
    c.breakIt();

    const std::size_t logBefore = logText().size();
    auto a = answer("same", "", task("o1", 1, 5));
    EXPECT_EQ(a->Status, 200);
    EXPECT_EQ(body(a)["stdout"], "same");
    EXPECT_NE(logText().find("ErrorvalidateIdenticalOutputs", logBefore), std::string::npos);
    if (fs::is_regular_file(state())) {
      EXPECT_EQ(readFile(state()), kept);
    }
  }
}

// ---- concurrency and crashes ------------------------------------------------------------------

TEST_F(TaskOutput, ConcurrentProcessesLoseNoUpdate) {
  constexpr int kProcesses = 8;
  constexpr int kRuns = 10;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each process alternates on its own script (sent, suppressed, ...) and all of them share
      // one script; the exit status carries how many shared outputs this process was told to send.
      int sharedSent = 0;
      bool ownOk = true;
      const auto own = task("own-" + std::to_string(p), 1, 1);
      const auto shared = task("shared", 1, 1);
      for (int run = 0; run < kRuns; ++run) {
        auto [sendOwn, errOwn] = decide("o", "", own);
        ownOk = ownOk && !errOwn && sendOwn == (run % 2 == 0);
        auto [sendShared, errShared] = decide("s", "", shared);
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
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kProcesses + 1));
}

TEST_F(TaskOutput, WriterKilledAtAnyMomentLeavesOldOrNewContent) {
  fs::create_directories(scripting());
  identical::ScriptsExecutionDetails first, second;
  for (int i = 0; i < 3000; ++i) {
    first.push_back({"origin-" + std::to_string(i), std::string(32, 'a'), i, i});
    second.push_back({"origin-" + std::to_string(i), std::string(32, 'b'), -i, -i});
  }
  const std::string firstText = identical::FormatScriptsExecutionDetails(first);
  const std::string secondText = identical::FormatScriptsExecutionDetails(second);
  ASSERT_FALSE(identical::WriteStateFile(first, state()));

  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned i = 0;; ++i) (void)identical::WriteStateFile(i % 2 ? first : second, state());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string now = readFile(state());
    EXPECT_TRUE(now == firstText || now == secondText) << "content of " << now.size() << " bytes";
  }
  // A temporary left by a killed writer is taken over by the next one, not piled up.
  ASSERT_FALSE(identical::WriteStateFile(first, state()));
  EXPECT_FALSE(fs::exists(state() + ".tmp"));
  EXPECT_EQ(readFile(state()), firstText);
}

// ---- outputs whose answer did not arrive, and the cap --------------------------------------

using identical::ScriptExecutionDetails;

// One decision over the state file, with what it wrote when it sent.
struct Decision {
  bool send = false;
  errors::Error err;
  std::optional<identical::SentOutput> sent;
};

Decision decideWith(const std::string& statePath, const std::string& digest, std::int64_t send,
                    std::int64_t suppress, const identical::StateAccess& access = {}, const std::string& origin = "o") {
  Decision d;
  auto r = identical::DecideIdenticalOutput(statePath, digest, {origin, send, suppress}, access, &d.sent);
  d.send = r ? *r : true;
  if (!r) d.err = r.Err();
  return d;
}

TEST_F(TaskOutput, TakingBackASendUndoesNoLaterDecision) {
  struct Step {
    std::string digest;
    std::int64_t send = 1, suppress = 3;
    std::string origin = "o";
  };
  struct Case {
    std::string name;
    std::vector<Step> before;   // decided first
    Step takenBack;             // sent, then taken back once the steps after it are decided
    std::vector<Step> after;    // decided while its answer was under way
    std::vector<ScriptExecutionDetails> want;  // after the other script's record
    std::vector<std::pair<std::string, bool>> next;  // later outputs of "o" and whether they are sent
  };
  const std::vector<Case> cases = {
      {"appended, nothing since: the record goes", {}, {"a"}, {}, {}, {{"a", true}, {"a", false}}},
      {"updated, nothing since: the record as it was", {{"a"}}, {"b"}, {}, {{"o", "a", 0, 3}},
       {{"a", false}, {"b", true}}},
      {"suppressed since: one more to send, that suppression stands", {}, {"a"}, {{"a"}}, {{"o", "a", 1, 2}},
       {{"a", true}, {"a", false}, {"a", false}, {"a", true}}},
      {"the next of a cycle sent since: one more to send", {}, {"a", 2, 1}, {{"a", 2, 1}}, {{"o", "a", 1, 1}},
       {{"a", true}, {"a", false}, {"a", true}}},
      {"another output since: left alone", {}, {"a"}, {{"b"}}, {{"o", "b", 0, 3}}, {{"b", false}}},
      // The record looks as the taken-back decision left it, but "a" was sent for good since: the
      // last output the broker has is "b", so "a" must not be suppressed on the record of before.
      {"the same record again after other outputs: not the record of before", {{"a"}}, {"b"}, {{"a"}, {"b"}},
       {{"o", "b", 1, 3}}, {{"a", true}}},
      {"another script decided since: one more to send", {}, {"a"}, {{"x", 1, 3, "p"}},
       {{"o", "a", 1, 3}, {"p", "x", 0, 3}}, {{"a", true}, {"a", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(tmp(), ec);
    ASSERT_FALSE(decide("x", "", task("other", 1, 7)).second);
    const auto other = stateRecords().front();
    auto run = [this](const Step& s) { return decideWith(state(), s.digest, s.send, s.suppress, {}, s.origin); };
    for (const Step& s : c.before) ASSERT_FALSE(run(s).err);
    const std::string beforeText = readFile(state());

    Decision taken = run(c.takenBack);
    ASSERT_FALSE(taken.err) << taken.err.Text();
    ASSERT_TRUE(taken.send);
    ASSERT_TRUE(taken.sent);
    for (const Step& s : c.after) ASSERT_FALSE(run(s).err);
    EXPECT_FALSE(identical::TakeBackSentOutput(state(), *taken.sent, {}));

    std::vector<ScriptExecutionDetails> want{other};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(stateRecords(), want);
    if (c.after.empty()) {
      EXPECT_EQ(readFile(state()), beforeText);
    }
    for (const auto& [digest, sent] : c.next) {
      SCOPED_TRACE(digest);
      EXPECT_EQ(run({digest, c.takenBack.send, c.takenBack.suppress}).send, sent);
    }
  }
}

TEST_F(TaskOutput, OnlyASendIsHandedOverForTakingBack) {
  Decision first = decideWith(state(), "a", 1, 2);
  ASSERT_TRUE(first.sent);
  EXPECT_EQ(first.sent->written, (ScriptExecutionDetails{"o", "a", 0, 2}));
  EXPECT_FALSE(first.sent->before);
  Decision suppressed = decideWith(state(), "a", 1, 2);
  EXPECT_FALSE(suppressed.send);
  EXPECT_FALSE(suppressed.sent);
  Decision changed = decideWith(state(), "b", 1, 2);
  ASSERT_TRUE(changed.sent);
  EXPECT_EQ(changed.sent->before, (ScriptExecutionDetails{"o", "a", 0, 1}));

  // Content that is not a list of records is not taken back into: it stays for the next decision.
  writeFile(state(), "garbage");
  const errors::Error err = identical::TakeBackSentOutput(state(), *changed.sent, {});
  EXPECT_NE(err.Text().find("is not a list of records"), std::string::npos) << err.Text();
  EXPECT_EQ(readFile(state()), "garbage");
}

// Processes of one script side by side, each taking back every other output it was told to send
// (its answer "did not arrive"): however they interleave, no decision is undone, so the outputs
// sent for good plus the sends still owed come to exactly the one of the cycle, and the suppress
// counter went down once per suppressed output.
TEST_F(TaskOutput, TakingBackBesideConcurrentDecisionsKeepsTheCounts) {
  constexpr int kProcesses = 8;
  constexpr int kRuns = 12;
  constexpr std::int64_t kSuppress = 1000;
  std::vector<std::pair<pid_t, int>> children;
  for (int p = 0; p < kProcesses; ++p) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int counts[3] = {0, 0, 0};  // kept sends, suppressions, failures
      int sends = 0;
      for (int run = 0; run < kRuns; ++run) {
        Decision d = decideWith(state(), "same", 1, kSuppress);
        if (d.err || d.send != d.sent.has_value()) {
          ++counts[2];
        } else if (!d.send) {
          ++counts[1];
        } else if (sends++ % 2 == 0) {
          if (identical::TakeBackSentOutput(state(), *d.sent, {})) ++counts[2];
        } else {
          ++counts[0];
        }
      }
      const bool written = ::write(report[1], counts, sizeof counts) == static_cast<ssize_t>(sizeof counts);
      ::_exit(written ? 0 : 1);
    }
    ::close(report[1]);
    children.emplace_back(pid, report[0]);
  }
  int kept = 0, suppressed = 0;
  for (auto [pid, fd] : children) {
    int counts[3] = {0, 0, -1};
    EXPECT_EQ(::read(fd, counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(counts[2], 0);
    kept += counts[0];
    suppressed += counts[1];
  }
  const auto records = stateRecords();
  ASSERT_LE(records.size(), 1u);
  // No record: it was taken back whole, and the next output is sent.
  const std::int64_t owed = records.empty() ? 1 : records[0].ActualSendIdenticalCounter;
  EXPECT_EQ(kept + owed, 1);
  EXPECT_EQ(records.empty() ? kSuppress : records[0].ActualSuppressIdenticalCounter, kSuppress - suppressed);
  EXPECT_GT(suppressed, 0);
}

// Large records against a small cap: the record that would take the file past it is not stored
// (the output is sent and nothing is handed over for taking back), and every record already
// there stays and keeps serving its script.
TEST_F(TaskOutput, StateFileNeverGrowsPastItsCap) {
  identical::StateAccess access;
  access.maxBytes = 4096;
  std::vector<std::string> stored;
  std::string refused;
  for (int i = 0; i < 6 && refused.empty(); ++i) {
    const std::string origin = "origin-" + std::to_string(i) + std::string(180, '<');
    const std::string beforeText = fs::exists(state()) ? readFile(state()) : "";
    std::optional<identical::SentOutput> sent;
    auto r = identical::DecideIdenticalOutput(state(), "same", {origin, 1, 5}, access, &sent);
    if (r) {
      EXPECT_TRUE(*r);
      stored.push_back(origin);
    } else {
      refused = origin;
      EXPECT_EQ(r.Err().Text(), "state file " + state() +
                                    " would hold more than 4096 bytes: not written, its records stay as they were");
      EXPECT_FALSE(sent);
      EXPECT_EQ(readFile(state()), beforeText);
    }
    EXPECT_LE(fs::file_size(state()), access.maxBytes);
  }
  // Each record takes about 1,220 bytes once its origin is escaped: the fourth does not fit.
  EXPECT_EQ(stored.size(), 3u);
  ASSERT_FALSE(refused.empty());
  auto again = identical::DecideIdenticalOutput(state(), "same", {stored.front(), 1, 5}, access);
  ASSERT_TRUE(again) << again.Err().Text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(stateRecords().size(), 3u);
}

// ---- responses --------------------------------------------------------------------------------

TEST_F(TaskOutput, AnswerCarriesTheResultAndLogsIt) {
  ScriptPluginReturnMessage m = formResponse("a<b", "", "", {});
  m.ExecutionID = "e";
  auto a = task::Answer(ctx_, m);
  auto text = http::ReadBody(*a);
  ASSERT_TRUE(text) << text.Err().Text();
  std::string want;
  task::AppendReturnMessageJSON(want, m);
  EXPECT_EQ(*text, want);
  EXPECT_NE(text->find("a\\u003cb"), std::string::npos);
  EXPECT_EQ(a->Status, 200);
  EXPECT_EQ(a->Headers.GetKeyValue("Quillaris-Plugin-Broker-Path"), "/scripting/data");
  EXPECT_NE(logText().find("send response for /command: " + want), std::string::npos);
}

TEST(TaskBuildTaskResponse, SetsHeadersOnlyWhereTheyHoldSomething) {
  struct Case {
    std::string broker, persist, tid;
  };
  const Case cases[] = {{"/scripting/data", "true", "t1"}, {"", "", ""}, {"/errors", "", "t2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker + "|" + c.persist + "|" + c.tid);
    auto r = task::BuildTaskResponse("body bytes", c.broker, c.persist, 404, c.tid);
    EXPECT_EQ(r->Status, 404);
    EXPECT_EQ(r->Headers.GetKeyValues("Content-Type"), std::vector<std::string>{"text/json"});
    EXPECT_EQ(r->Headers.count("Quillaris-Plugin-Broker-Path"), c.broker.empty() ? 0u : 1u);
    EXPECT_EQ(r->Headers.GetKeyValue("Quillaris-Plugin-Broker-Path"), c.broker);
    EXPECT_EQ(r->Headers.count("Quillaris-Plugin-Persist-Data"), c.persist.empty() ? 0u : 1u);
    EXPECT_EQ(r->Headers.GetKeyValues("X-Request-Id"), std::vector<std::string>{c.tid});
    EXPECT_EQ(r->TransactionID, c.tid);
    std::string text;
    ASSERT_FALSE(io::ReadAll(*r->Body, text));
    EXPECT_EQ(text, "body bytes");
  }
}

}  // namespace
