// The call stack of a coded answer, from the built binary as it ships: every frame names its
// function, and the log line beside the answer gives this binary's build id and one address per
// frame that the build's debug information resolves (the binary itself in a build that keeps it,
// the debug file split off beside it in a release build).

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support.h"

namespace e2e {
namespace {

// The functions of the frames of a detailed coded-error body: the code line, then per frame a
// "\t\t<function>" line and a "\t<file>:<line>" line, then the cause.
std::vector<std::string> frameFunctions(const std::string& body) {
  std::vector<std::string> functions;
  std::istringstream lines(body);
  std::string line;
  std::getline(lines, line);  // the code
  while (std::getline(lines, line) && line.rfind("\t\t", 0) == 0) {
    functions.push_back(line.substr(2));
    std::string where;
    if (!std::getline(lines, where) || where.rfind('\t', 0) != 0 || where.find(':') == std::string::npos) {
      ADD_FAILURE() << "frame without a file:line line: " << body;
      break;
    }
  }
  return functions;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(E2eStack, FramesNameTheirFunctionsAndLoggedAddressesResolveWithTheDebugInformation) {
  Sandbox box;
  Outcome o = RunPlugin(box, Config{}, Stdin::Data, "NOT A REQUEST\r\n\r\n");
  Response r;
  std::string why;
  ASSERT_TRUE(ParseResponse(o.out, r, why)) << why;
  ASSERT_EQ(r.header("Quillaris-Plugin-Error-Code"), "ErrScriptingMsgListener");

  const std::vector<std::string> functions = frameFunctions(r.body);
  ASSERT_GE(functions.size(), 2u) << r.body;
  EXPECT_EQ(functions[0], "task::RequestHandler::handleRequest()") << r.body;
  // Every frame of the program up to main names its function (frames below main are the C
  // library's start-up code, which a shared C library need not name).
  bool sawMain = false;
  for (const auto& f : functions) {
    if (f == "main") sawMain = true;
    if (!sawMain) {
      EXPECT_NE(f, "unknown") << r.body;
    }
  }
  EXPECT_TRUE(sawMain) << r.body;

  std::smatch m;
  const std::regex logged("COMMUNICATION_ERROR call stack of build id ([0-9a-f]+): ([^\n]*)\n");
  ASSERT_TRUE(std::regex_search(o.err, m, logged)) << o.err;
  const std::string buildID = m[1];
  const std::vector<std::string> addresses = words(m[2]);
  EXPECT_EQ(addresses.size(), functions.size()) << m[0];

  // The build id is this binary's own.
  Launch readelf;
  readelf.program = PLUGIN_READELF;
  readelf.args = {"-n", PluginBinary()};
  const Outcome notes = Start(readelf);
  EXPECT_NE(notes.out.find("Build ID: " + buildID + "\n"), std::string::npos) << notes.out;

  const std::string debugFile = PluginBinary() + ".debug";
  Launch addr2line;
  addr2line.program = PLUGIN_ADDR2LINE;
  addr2line.args = {"-f", "-C", "-e", std::filesystem::exists(debugFile) ? debugFile : PluginBinary(), addresses[0]};
  const Outcome resolved = Start(addr2line);
  EXPECT_EQ(resolved.out.rfind("task::RequestHandler::handleRequest()\n", 0), 0u) << resolved.out << resolved.err;
  EXPECT_NE(resolved.out.find("task/handler.cpp:"), std::string::npos) << resolved.out;
}

}  // namespace
}  // namespace e2e
