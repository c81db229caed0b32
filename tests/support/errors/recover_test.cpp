/*
 * Runs with::Recover over callables that throw and watches its two outlets: the handler, which
 * receives the tid and the error, and the logger passed in by the caller. The fixture gives each
 * test a fresh logger and capture, and messages() reduces captured lines to level and text so they
 * can be compared. A crash logs an INFO line first; a FATAL line follows when the handler is null
 * or throws itself.
 */
#include "support/errors/recover.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/log_capture.h"

namespace {

// A text logger writing into a capture, handed to the wrappers.
class ErrorsRecover : public ::testing::Test {
 protected:
  // The logger and its capture come as a pair, and both are replaced before each test, so no lines
  // carry over.
  void SetUp() override { std::tie(log_, out_) = testsupport::CapturingLogger(logger::INFO); }

  // The messages of the captured lines (what follows the level field).
  std::vector<std::string> messages() const {
    // A line holding " INFO   text" becomes "INFO |text": substr(1, 5) skips the leading space and
    // keeps the five-character level column. Lines with neither level are left out.
    std::vector<std::string> out;
    for (const auto& line : out_->Lines()) {
      for (std::string_view level : {" INFO   ", " FATAL  "}) {
        if (auto pos = line.find(level); pos != std::string::npos) {
          out.push_back(std::string(level.substr(1, 5)) + "|" + line.substr(pos + level.size()));
          break;
        }
      }
    }
    return out;
  }

  logger::LogPtr log_;
  std::shared_ptr<testsupport::LogCapture> out_;
};

constexpr std::string_view kName = "scriting-plugin-runCommand";

TEST_F(ErrorsRecover, NormalReturnCallsNothing) {
  int ran = 0, handled = 0;
  with::Recover(log_, kName, "tid", [&] { ++ran; }, [&](std::string_view, errors::Error) { ++handled; });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(out_->Text(), "");
}

TEST_F(ErrorsRecover, CrashValuesBecomeTheErrorText) {
  const struct {
    const char* what;
    std::function<void()> fn;
    std::string value;
  } cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"std::string", [] { throw std::string("text thrown"); }, "text thrown"},
      {"C string", [] { throw "literal"; }, "literal"},
      {"error value", [] { throw errors::New("err value"); }, "err value"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string gotTid;
    errors::Error gotErr;
    int calls = 0;
    with::Recover(log_, kName, "req-9", c.fn, [&](std::string_view tid, errors::Error err) {
      ++calls;
      // Copied into a string because the view need not outlive the handler's call.
      gotTid = std::string(tid);
      gotErr = err;
    });
    // The counter is reset for each case, so this proves exactly one handler call per crash.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gotTid, "req-9");
    const std::string prefix = std::string(kName) + "-Recovered:" + c.value + " Stack Trace :: ";
    EXPECT_TRUE(gotErr.Text().starts_with(prefix)) << gotErr.Text();
    EXPECT_GT(gotErr.Text().size(), prefix.size());  // the stack text follows
  }
  const auto lines = messages();
  // The capture gathers lines over the whole loop. One line per case means that a crash whose
  // handler returns normally logs nothing at FATAL.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (const auto& line : lines) EXPECT_EQ(line, "INFO |" + std::string(kName) + " Recovered and Handler called");
}

TEST_F(ErrorsRecover, CrashingHandlerIsContained) {
  // Recover returns normally (an escaping exception would fail the test) and logs the handler's crash.
  with::Recover(
      log_, kName, "tid", [] { throw std::runtime_error("boom"); },
      [](std::string_view, errors::Error) { throw std::logic_error("handler boom"); });
  const auto lines = messages();
  // Stops the test before lines[1] is read when the second line is absent.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO |" + std::string(kName) + " Recovered and Handler called");
  // The FATAL line reports the handler's own exception, "handler boom", not the "boom" that caused
  // the handler to run.
  const std::string want = "FATAL|" + std::string(kName) + "-handlerRecovered handleRecovered : Routine " +
                           std::string(kName) + ", error handler boom, trace : ";
  EXPECT_TRUE(lines[1].starts_with(want)) << lines[1];
  EXPECT_GT(lines[1].size(), want.size());
}

TEST_F(ErrorsRecover, NoHandlerLogsAtFatal) {
  with::Recover(log_, kName, "tid", [] { throw std::runtime_error("boom"); }, nullptr);
  const auto lines = messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO |" + std::string(kName) + " Recovered and Handler called");
  // With nobody to receive the error, its full text goes into the log, stack included.
  const std::string want = "FATAL|" + std::string(kName) + "-Recovered-No-Handler " + std::string(kName) +
                           "-Recovered:boom Stack Trace :: ";
  EXPECT_TRUE(lines[1].starts_with(want)) << lines[1];
  // Searches the raw capture because messages() drops whatever precedes the level.
  EXPECT_NE(out_->Text().find(" tid "), std::string::npos);
}

// The lines of a crash go to the logger the caller hands over (the plugin's own), not to a
// logger of the package's that nothing ever reads.
TEST_F(ErrorsRecover, CrashLinesGoToTheCallersLogger) {
  with::Recover(log_, kName, "tid", [] { throw std::runtime_error("boom"); }, nullptr);
  // The lookup is expected to throw, which shows that the crash above left no logger registered
  // under this name.
  EXPECT_ANY_THROW(logger::GetViaName("ExecuteWith"));
  EXPECT_NE(out_->Text().find("FATAL"), std::string::npos) << out_->Text();
  // Without a logger nothing is written and nothing escapes.
  with::Recover(nullptr, kName, "tid", [] { throw std::runtime_error("boom"); }, nullptr);
}

}  // namespace
