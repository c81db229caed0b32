#include "support/errors/exception.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/errors/image.h"
#include "support/format/format.h"

namespace {

// One frame as it is written: a function line and a file:line line.
const std::regex kFrame(R"(\t\t[^\n]+\n\t[^\n]+:[0-9]+\n)");

// Splits the text that follows the code line into frames; gives what is left after them.
std::vector<std::string> takeFrames(std::string& text) {
  std::vector<std::string> frames;
  std::smatch m;
  while (std::regex_search(text, m, kFrame, std::regex_constants::match_continuous)) {
    frames.push_back(m.str());
    text = m.suffix();
  }
  return frames;
}

// What a shell command prints on its standard output.
std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string selfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

[[gnu::noinline]] errors::Error makeInHelper() { return exception::New("ErrInHelper", errors::Error{}); }

TEST(ExceptionNew, TextIsTheCodeAlone) {
  errors::Error cause = errors::New("EOF");
  errors::Error err = exception::New("ErrScriptingMsgListener", cause);
  EXPECT_EQ(err.Text(), "ErrScriptingMsgListener");
  auto ex = err.As<exception::Exception>();
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->Error(), "ErrScriptingMsgListener");
  EXPECT_EQ(ex->GetErrorCode(), "ErrScriptingMsgListener");
  EXPECT_EQ(ex->GetInnerError().Detail(), cause.Detail());
  EXPECT_FALSE(ex->GetData().has_value());
  EXPECT_FALSE(ex->GetStack().empty());
  EXPECT_LE(ex->GetStack().size(), exception::kMaxFrames);
}

TEST(ExceptionFormat, PlainVerbGivesTheFirstFrameOnlyAndTheCause) {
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
  EXPECT_NE(frames[0].find("exception_test.cpp:"), std::string::npos) << frames[0];

  errors::Error wrapped = exception::New("ErrOuter", errors::New("EOF"));
  std::string withCause = format::Sprintf("%v", wrapped);
  std::string afterCode = withCause.substr(std::string("ErrOuter\n").size());
  ASSERT_EQ(takeFrames(afterCode).size(), 1u) << withCause;
  EXPECT_EQ(afterCode, "EOF\n");
}

TEST(ExceptionFormat, PlusVerbGivesEveryFrameStartingInTheCaller) {
  errors::Error err = exception::New("ErrScriptingMsgListener", errors::New("EOF"));
  std::string text = format::Sprintf("%+v", err);
  std::string rest = text.substr(std::string("ErrScriptingMsgListener\n").size());
  auto frames = takeFrames(rest);
  auto ex = err.As<exception::Exception>();
  ASSERT_EQ(frames.size(), ex->GetStack().size()) << text;
  ASSERT_GT(frames.size(), 1u);
  EXPECT_NE(frames[0].find("ExceptionFormat_PlusVerbGivesEveryFrameStartingInTheCaller_Test::TestBody"),
            std::string::npos)
      << frames[0];
  EXPECT_EQ(rest, "EOF\n");
}

TEST(ExceptionFormat, NestedCauseIsFormattedWithTheSameVerb) {
  errors::Error inner = exception::New("ErrInner", errors::New("EOF"));
  errors::Error outer = exception::New("ErrOuter", inner);
  const std::size_t innerFrames = inner.As<exception::Exception>()->GetStack().size();
  const std::size_t outerFrames = outer.As<exception::Exception>()->GetStack().size();
  struct Case {
    const char* format;
    std::size_t innerFrames, outerFrames;
  };
  for (const Case& c : {Case{"%v", 1, 1}, Case{"%+v", innerFrames, outerFrames}}) {
    SCOPED_TRACE(c.format);
    std::string text = format::Sprintf(c.format, outer);
    ASSERT_EQ(text.rfind("ErrOuter\n", 0), 0u) << text;
    std::string rest = text.substr(9);
    EXPECT_EQ(takeFrames(rest).size(), c.outerFrames);
    ASSERT_EQ(rest.rfind("ErrInner\n", 0), 0u) << text;
    rest = rest.substr(9);
    EXPECT_EQ(takeFrames(rest).size(), c.innerFrames);
    // The inner cause's line end, then the outer one's.
    EXPECT_EQ(rest, "EOF\n\n");
  }
}

TEST(ExceptionFormat, OtherVerbs) {
  errors::Error err = exception::New("ErrCode", errors::New("cause"));
  EXPECT_EQ(format::Sprintf("%s", err), "ErrCode\n");
  EXPECT_EQ(format::Sprintf("%+s", err), "ErrCode\n");
  EXPECT_EQ(format::Sprintf("[%d]", err), "[]");
  EXPECT_EQ(format::Sprintf("[%x]", err), "[]");
}

TEST(ExceptionFormat, DataLineFollowsTheCode) {
  errors::Error err = exception::NewWithData("ErrCode", errors::Error{}, {{"b", "2"}, {"a", "1"}});
  std::string text = format::Sprintf("%v", err);
  ASSERT_EQ(text.rfind("ErrCode\n\tdata-map[a:1 b:2]\n", 0), 0u) << text;
  std::string rest = text.substr(std::string("ErrCode\n\tdata-map[a:1 b:2]\n").size());
  EXPECT_EQ(takeFrames(rest).size(), 1u);
  EXPECT_EQ(rest, "");

  errors::Error empty = exception::NewWithData("ErrCode", errors::Error{}, {});
  EXPECT_EQ(format::Sprintf("%v", empty).find("data-"), std::string::npos);
}

TEST(ExceptionStackAddresses, OnePerFrameOfEveryExceptionInTheChain) {
  errors::Error inner = exception::New("ErrInner", errors::New("EOF"));
  errors::Error outer = exception::New("ErrOuter", inner);
  const std::size_t frames =
      inner.As<exception::Exception>()->GetStack().size() + outer.As<exception::Exception>()->GetStack().size();
  const std::vector<std::string> addresses = words(exception::StackAddresses(outer));
  EXPECT_EQ(addresses.size(), frames);
  for (const auto& a : addresses) EXPECT_TRUE(std::regex_match(a, std::regex("0x[0-9a-f]+(@.+)?"))) << a;

  // Only exceptions carry stacks: a plain cause adds nothing, a plain error or none gives nothing.
  EXPECT_EQ(words(exception::StackAddresses(exception::New("ErrOuter", errors::New("EOF")))).size(),
            exception::New("ErrOuter", errors::Error{}).As<exception::Exception>()->GetStack().size());
  EXPECT_EQ(exception::StackAddresses(errors::New("EOF")), "");
  EXPECT_EQ(exception::StackAddresses(errors::Error{}), "");
}

// The first address is the call in the function that made the exception, as the program's own
// debug information resolves it (this test program keeps it in every build).
TEST(ExceptionStackAddresses, FirstAddressResolvesToTheCallerWithTheDebugInformation) {
  const std::vector<std::string> addresses = words(exception::StackAddresses(makeInHelper()));
  ASSERT_FALSE(addresses.empty());
  ASSERT_EQ(addresses[0].find('@'), std::string::npos) << addresses[0] << " is not in the program";
  const std::string resolved = commandOutput("addr2line -f -C -e '" + selfPath() + "' " + addresses[0]);
  EXPECT_EQ(resolved.rfind("(anonymous namespace)::makeInHelper()\n", 0), 0u) << resolved;
  EXPECT_NE(resolved.find("exception_test.cpp:"), std::string::npos) << resolved;
}

TEST(ExceptionImage, BuildIDIsTheProgramsOwn) {
  const std::string notes = commandOutput("LC_ALL=C readelf -n '" + selfPath() + "'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(notes, m, std::regex("Build ID: ([0-9a-f]+)"))) << "linked without a build id";
  EXPECT_EQ(exception::BuildID(), m[1].str());
}

TEST(ExceptionImage, AddressInNoLoadedObject) {
  EXPECT_EQ(exception::ResolvableAddress(nullptr), "0x0@?");
  EXPECT_EQ(exception::ResolvableAddress(reinterpret_cast<const void*>(std::uintptr_t{8})), "0x8@?");
}

TEST(ExceptionFrame, UnresolvableAddress) {
  std::string out;
  exception::AppendFrame(out, reinterpret_cast<const void*>(std::uintptr_t{8}));
  EXPECT_EQ(out, "\t\tunknown\n\tunknown:0\n");
}

}  // namespace
