/*
 * Checks what an errors::Exception keeps, how StackAddresses lists its frames, and whether those
 * addresses and the build id agree with the running program. The test finds its own executable
 * through /proc/self/exe, hands the path to addr2line and readelf, and compares their output with
 * what the errors functions return. Those checks need both tools installed and a program linked
 * with debug information and a build id.
 */
#include "support/errors/exception.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/errors/image.h"

namespace {

// What a shell command prints on its standard output.
std::string commandOutput(const std::string& command) {
  // Stays empty when popen fails, so a tool that cannot be started shows up as a failed match in
  // the calling test.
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
  // readlink writes no terminating null, so the string is built from the returned length; a
  // failure (-1) gives an empty path.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Kept out of line so that the call has a frame of its own for addr2line to name. The empty cause
// selects the coded form of New, which records a stack; New with the text alone makes a plain
// error.
[[gnu::noinline]] errors::Error makeInHelper() { return errors::New("ErrInHelper", errors::Error{}); }

TEST(ExceptionNew, TextIsTheCodeAlone) {
  errors::Error cause = errors::New("EOF");
  errors::Error err = errors::New("ErrScriptingMsgListener", cause);
  EXPECT_EQ(err.Text(), "ErrScriptingMsgListener");
  auto ex = err.As<errors::Exception>();
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->Text(), "ErrScriptingMsgListener");
  EXPECT_EQ(ex->Code(), "ErrScriptingMsgListener");
  EXPECT_EQ(ex->Cause().Detail(), cause.Detail());
  EXPECT_FALSE(ex->DataTable().has_value());
  EXPECT_FALSE(ex->Stack().empty());
  EXPECT_LE(ex->Stack().size(), errors::kMaxFrames);
}

TEST(ExceptionStackAddresses, OnePerFrameOfEveryExceptionInTheChain) {
  errors::Error inner = errors::New("ErrInner", errors::New("EOF"));
  errors::Error outer = errors::New("ErrOuter", inner);
  // Stack depth depends on how the test is run, so the expected count is taken from the two
  // exceptions instead of being written as a number.
  const std::size_t frames =
      inner.As<errors::Exception>()->Stack().size() + outer.As<errors::Exception>()->Stack().size();
  const std::vector<std::string> addresses = words(errors::StackAddresses(outer));
  EXPECT_EQ(addresses.size(), frames);
  // A bare address lies in the program itself; a suffix after "@" marks one that lies elsewhere.
  for (const auto& a : addresses) EXPECT_TRUE(std::regex_match(a, std::regex("0x[0-9a-f]+(@.+)?"))) << a;

  // Only exceptions carry stacks: a plain cause adds nothing, a plain error or none gives nothing.
  EXPECT_EQ(words(errors::StackAddresses(errors::New("ErrOuter", errors::New("EOF")))).size(),
            errors::New("ErrOuter", errors::Error{}).As<errors::Exception>()->Stack().size());
  EXPECT_EQ(errors::StackAddresses(errors::New("EOF")), "");
  EXPECT_EQ(errors::StackAddresses(errors::Error{}), "");
}

// The first address is the call in the function that made the exception, as the program's own
// debug information resolves it (this test program keeps it in every build).
TEST(ExceptionStackAddresses, FirstAddressResolvesToTheCallerWithTheDebugInformation) {
  const std::vector<std::string> addresses = words(errors::StackAddresses(makeInHelper()));
  ASSERT_FALSE(addresses.empty());
  // addr2line is given only the program's file, so an address outside it could not be resolved
  // there.
  ASSERT_EQ(addresses[0].find('@'), std::string::npos) << addresses[0] << " is not in the program";
  const std::string resolved = commandOutput("addr2line -f -C -e '" + selfPath() + "' " + addresses[0]);
  // rfind with position 0 matches only at the start, which makes this a prefix test on the
  // function name line.
  EXPECT_EQ(resolved.rfind("(anonymous namespace)::makeInHelper()\n", 0), 0u) << resolved;
  EXPECT_NE(resolved.find("exception_test.cpp:"), std::string::npos) << resolved;
}

TEST(ExceptionImage, BuildIDIsTheProgramsOwn) {
  // The C locale keeps the "Build ID:" label untranslated for the regex below.
  const std::string notes = commandOutput("LC_ALL=C readelf -n '" + selfPath() + "'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(notes, m, std::regex("Build ID: ([0-9a-f]+)"))) << "linked without a build id";
  EXPECT_EQ(errors::BuildID(), m[1].str());
}

TEST(ExceptionImage, AddressInNoLoadedObject) {
  EXPECT_EQ(errors::ResolvableAddress(nullptr), "0x0@?");
  EXPECT_EQ(errors::ResolvableAddress(reinterpret_cast<const void*>(std::uintptr_t{8})), "0x8@?");
}

TEST(ExceptionFrame, UnresolvableAddress) {
  std::string out;
  errors::AppendFrame(out, reinterpret_cast<const void*>(std::uintptr_t{8}));
  EXPECT_EQ(out, "\t\tunknown\n\tunknown:0\n");
}

}  // namespace
