/*
 * Runs a real text logger into a capture and checks that the written text comes back as records,
 * counts and lines, and that the logger's threshold still applies. A further test puts a capture
 * over a pipe's write end and then gives the descriptor back. Each test builds its own logger or
 * pipe, so they share no state and need no order.
 */
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using testsupport::LogCapture;

// "LEVEL|transactionID|text" for each record, so that a mismatch prints readably.
std::vector<std::string> Shown(const std::vector<LogCapture::Record>& records) {
  std::vector<std::string> shown;
  for (const LogCapture::Record& r : records) shown.push_back(r.level + "|" + r.transactionID + "|" + r.text);
  return shown;
}

// The records are read back from what the real text logger writes, so a change of its line shape
// shows here rather than as missing lines in the tests that read records.
TEST(TestsupportLogCapture, RecordsFollowTheTextLoggersLines) {
  auto [log, lines] = testsupport::CapturingLogger(logger::TRACE);
  ASSERT_NE(log, nullptr);
  log->Trace("tid-1", "at %s", "trace");
  log->Debug("", "no transaction identifier");
  log->Info("tid 2", "two\nlines");
  log->Warn("tid-3", "ends with its own line end\n");
  log->Error("tid-4", "ErrCode", "coded %d", 5);
  // This goes past the logger, so the text carries no level or identifier: its record has both
  // fields empty and, unlike the WARN message, keeps its line feed.
  ASSERT_FALSE(lines->Write("not a record\n"));

  EXPECT_EQ(Shown(lines->Records()), (std::vector<std::string>{
                                         "TRACE|tid-1|at trace",
                                         "DEBUG||no transaction identifier",
                                         "INFO|tid 2|two\nlines",
                                         "WARN|tid-3|ends with its own line end",
                                         "ERROR|tid-4|ErrCode coded 5",
                                         "||not a record\n",
                                     }))
      << lines->Text();
  EXPECT_EQ(lines->Texts("INFO"), std::vector<std::string>{"two\nlines"});
  // Five logger calls and one direct Write make six, so each logger call has to arrive as a single
  // write.
  EXPECT_EQ(lines->Writes(), 6);
  EXPECT_EQ(lines->Lines().size(), 7u) << "the message of two lines counts twice";
  // The INFO and the WARN message hold "line" once each.
  EXPECT_EQ(lines->Count("line"), 2);
  EXPECT_EQ(lines->Line("lines"), "lines");
  EXPECT_EQ(lines->Line("absent"), "");
  EXPECT_TRUE(lines->Has("coded 5"));
  EXPECT_FALSE(lines->Has("coded 6"));
}

TEST(TestsupportLogCapture, CapturingLoggerHonoursItsLevel) {
  auto [log, lines] = testsupport::CapturingLogger(logger::WARN);
  ASSERT_NE(log, nullptr);
  log->Info("t", "below");
  log->Warn("t", "at");
  EXPECT_EQ(lines->Texts("WARN"), std::vector<std::string>{"at"});
  EXPECT_FALSE(lines->Has("below"));
}

TEST(TestsupportFdCapture, CatchesTheDescriptorUntilRestored) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    testsupport::FdCapture caught(fds[1]);
    ASSERT_EQ(::write(fds[1], "one\ntwo\n", 8), 8);
    EXPECT_EQ(caught.Lines(), (std::vector<std::string>{"one", "two"}));
    caught.Restore();
    ASSERT_EQ(::write(fds[1], "after", 5), 5);
    EXPECT_EQ(caught.Text(), "one\ntwo\n");
  }
  char back[16] = {};
  // The buffer is large enough for a leak to show: if the captured bytes had reached the pipe too,
  // the read would return 8 + 5 = 13.
  EXPECT_EQ(::read(fds[0], back, sizeof back), 5) << "only what came after Restore reaches the pipe";
  EXPECT_EQ(std::string(back, 5), "after");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
