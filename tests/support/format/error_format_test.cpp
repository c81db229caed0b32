/*
 * Checks the text format::Sprintf writes for errors under different verbs. A coded error's text is
 * taken apart from the front: the code line is cut off, takeFrames removes the stack frames, and
 * what remains must be the cause or nothing. Under %v a stack shows its first frame and under %+v
 * all of them, and a nested cause follows the same verb. Expected frame counts for %+v come from
 * Stack(), since depth varies with how the test runs.
 */
#include "support/format/format.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/errors/exception.h"

// The forms the formatter gives errors: a plain error is its text, a coded error its code, stack
// and cause (errors::Exception).

namespace {

// One frame as it is written: a function line and a file:line line.
const std::regex kFrame(R"(\t\t[^\n]+\n\t[^\n]+:[0-9]+\n)");

// Splits the text that follows the code line into frames; gives what is left after them.
std::vector<std::string> takeFrames(std::string& text) {
  std::vector<std::string> frames;
  std::smatch m;
  // match_continuous ties each match to the start of the remaining text, so the loop ends at the
  // first line that is not a frame, such as "EOF". Without it the search would skip over a cause's
  // code line and count the cause's frames too.
  while (std::regex_search(text, m, kFrame, std::regex_constants::match_continuous)) {
    frames.push_back(m.str());
    // The match refers into text, so the frame has to be stored before this assignment replaces
    // it.
    text = m.suffix();
  }
  return frames;
}

// Not inlined, so that the first frame of the stack carries this function's name.
[[gnu::noinline]] errors::Error makeInHelper() { return errors::New("ErrInHelper", errors::Error{}); }

TEST(ErrorFormat, NoErrorAndPlainError) {
  EXPECT_EQ(format::Sprintf("%v", errors::Error{}), "<nil>");
  errors::Error e = errors::New("taskInput is blank");
  EXPECT_EQ(format::Sprintf("err : %v / %s / %+v", e, e, e),
            "err : taskInput is blank / taskInput is blank / taskInput is blank");
  // A plain error answers an unfitting verb with a marker; a coded error writes nothing for it, as
  // OtherVerbs shows.
  EXPECT_EQ(format::Sprintf("%d", e), "%!d(error=taskInput is blank)");
  EXPECT_EQ(format::Sprintf("%v", errors::SysError("open /x", 2)), "open /x: No such file or directory");
}

TEST(ErrorFormatCoded, PlainVerbGivesTheFirstFrameOnlyAndTheCause) {
  errors::Error err = makeInHelper();
  std::string text = format::Sprintf("%v", err);
  const std::string head = "ErrInHelper\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  std::string rest = text.substr(head.size());
  auto frames = takeFrames(rest);
  ASSERT_EQ(frames.size(), 1u) << text;
  EXPECT_EQ(rest, "") << "no cause: the text ends right after the stack";
  EXPECT_NE(frames[0].find("makeInHelper"), std::string::npos) << frames[0];
  // Every preset builds with line tables (the release build splits them off its shipped binary
  // only, not off this test program).
  EXPECT_NE(frames[0].find("error_format_test.cpp:"), std::string::npos) << frames[0];

  errors::Error wrapped = errors::New("ErrOuter", errors::New("EOF"));
  std::string withCause = format::Sprintf("%v", wrapped);
  // The code line has to go first, because takeFrames only takes frames from the very start.
  std::string afterCode = withCause.substr(std::string("ErrOuter\n").size());
  ASSERT_EQ(takeFrames(afterCode).size(), 1u) << withCause;
  // The cause is written with a line end of its own, so "EOF" becomes "EOF\n".
  EXPECT_EQ(afterCode, "EOF\n");
}

TEST(ErrorFormatCoded, PlusVerbGivesEveryFrameStartingInTheCaller) {
  errors::Error err = errors::New("ErrScriptingMsgListener", errors::New("EOF"));
  std::string text = format::Sprintf("%+v", err);
  std::string rest = text.substr(std::string("ErrScriptingMsgListener\n").size());
  auto frames = takeFrames(rest);
  auto ex = err.As<errors::Exception>();
  ASSERT_EQ(frames.size(), ex->Stack().size()) << text;
  // With a single frame, %+v could not be told apart from %v.
  ASSERT_GT(frames.size(), 1u);
  // The top frame is the test body itself: the stack starts at the caller of errors::New, without
  // frames of the errors code above it.
  EXPECT_NE(frames[0].find("ErrorFormatCoded_PlusVerbGivesEveryFrameStartingInTheCaller_Test::TestBody"),
            std::string::npos)
      << frames[0];
  EXPECT_EQ(rest, "EOF\n");
}

TEST(ErrorFormatCoded, NestedCauseIsFormattedWithTheSameVerb) {
  errors::Error inner = errors::New("ErrInner", errors::New("EOF"));
  errors::Error outer = errors::New("ErrOuter", inner);
  const std::size_t innerFrames = inner.As<errors::Exception>()->Stack().size();
  const std::size_t outerFrames = outer.As<errors::Exception>()->Stack().size();
  struct Case {
    const char* format;
    std::size_t innerFrames, outerFrames;
  };
  // Under %v both levels show one frame; under %+v each shows its whole stack.
  for (const Case& c : {Case{"%v", 1, 1}, Case{"%+v", innerFrames, outerFrames}}) {
    SCOPED_TRACE(c.format);
    std::string text = format::Sprintf(c.format, outer);
    ASSERT_EQ(text.rfind("ErrOuter\n", 0), 0u) << text;
    // "ErrOuter\n" is nine characters long, and so is "ErrInner\n" further down.
    std::string rest = text.substr(9);
    EXPECT_EQ(takeFrames(rest).size(), c.outerFrames);
    ASSERT_EQ(rest.rfind("ErrInner\n", 0), 0u) << text;
    rest = rest.substr(9);
    EXPECT_EQ(takeFrames(rest).size(), c.innerFrames);
    // The inner cause's line end, then the outer one's.
    EXPECT_EQ(rest, "EOF\n\n");
  }
}

TEST(ErrorFormatCoded, OtherVerbs) {
  errors::Error err = errors::New("ErrCode", errors::New("cause"));
  // %s stops after the code line: neither stack nor cause follows, and the plus flag changes
  // nothing.
  EXPECT_EQ(format::Sprintf("%s", err), "ErrCode\n");
  EXPECT_EQ(format::Sprintf("%+s", err), "ErrCode\n");
  EXPECT_EQ(format::Sprintf("[%d]", err), "[]");
  EXPECT_EQ(format::Sprintf("[%x]", err), "[]");
}

TEST(ErrorFormatCoded, DataLineFollowsTheCode) {
  // The pairs are given with b first and printed with a first, since the data is held in key
  // order.
  errors::Error err = errors::NewWithData("ErrCode", errors::Error{}, {{"b", "2"}, {"a", "1"}});
  std::string text = format::Sprintf("%v", err);
  ASSERT_EQ(text.rfind("ErrCode\n\tdata-map[a:1 b:2]\n", 0), 0u) << text;
  std::string rest = text.substr(std::string("ErrCode\n\tdata-map[a:1 b:2]\n").size());
  EXPECT_EQ(takeFrames(rest).size(), 1u);
  EXPECT_EQ(rest, "");

  // Empty data leaves the line out altogether instead of printing data-map[].
  errors::Error empty = errors::NewWithData("ErrCode", errors::Error{}, {});
  EXPECT_EQ(format::Sprintf("%v", empty).find("data-"), std::string::npos);
}

}  // namespace
