#include "task/interpreters.h"

#include <array>

#include "support/text/text.h"
#include "task/messages.h"

namespace task {

namespace {

// The syntax check of a PowerShell script: read the file, join its lines and build a script block
// from them without running it, so that a syntax error ends the check with an error.
constexpr std::string_view kPowershellCheckCommand =
    "$contents = get-content \"<filedir>script.ps1\"\n"
    "\t\t$contents = [string]::Join([Environment]::NewLine, $contents)\n"
    "\t\t[void]$ExecutionContext.InvokeCommand.NewScriptBlock($contents)";

constexpr std::array<std::string_view, 1> kBashRun = {"<filedir>script.sh"};
constexpr std::array<std::string_view, 2> kBashCheck = {"-n", "<filedir>script.sh"};
constexpr std::array<std::string_view, 1> kBashProbes = {"echo $BASH_VERSION | awk -F\\( '{print $1}'"};

// The two PowerShell rows differ in letter case on purpose: each list reaches the interpreter
// exactly as written.
constexpr std::array<std::string_view, 5> kPowershellSystemRun = {"-executionpolicy", "unrestricted",
                                                                   "-NonInteractive", "-file", "<filedir>script.ps1"};
constexpr std::array<std::string_view, 4> kPowershellSystemCheck = {"-executionpolicy", "unrestricted",
                                                                     "-NonInteractive", kPowershellCheckCommand};
constexpr std::array<std::string_view, 5> kPowershellUserRun = {"-ExecutionPolicy", "Bypass", "-NoProfile", "-file",
                                                                 "<filedir>script.ps1"};
constexpr std::array<std::string_view, 4> kPowershellUserCheck = {"-ExecutionPolicy", "Bypass", "-NoProfile",
                                                                   kPowershellCheckCommand};
constexpr std::array<std::string_view, 2> kPowershellProbes = {"[string]$PSVersionTable.PSVersion.Major",
                                                                "[string]$PSVersionTable.PSVersion"};

constexpr std::array<std::string_view, 2> kCmdRun = {"/c", "<filedir>script.cmd"};
constexpr std::array<std::string_view, 1> kCmdProbes = {
    "@echo off\nfor /f \"tokens=4 delims=[] \" %%i in ('ver') do @echo %%i"};

constexpr std::array<std::string_view, 2> kCscriptRun = {"/Nologo", "<filedir>script.vbs"};
constexpr std::array<std::string_view, 1> kCscriptProbes = {
    "WScript.Echo(ScriptEngineMajorVersion & \".\" & ScriptEngineMinorVersion & \".\" & "
    "ScriptEngineBuildVersion)"};

constexpr std::array<Interpreter, 4> kTable = {{
    {"bash", "script.sh", {kBashRun, kBashCheck}, {kBashRun, kBashCheck}, kBashProbes},
    {"powershell", "script.ps1", {kPowershellSystemRun, kPowershellSystemCheck},
     {kPowershellUserRun, kPowershellUserCheck}, kPowershellProbes},
    {"cmd", "script.cmd", {kCmdRun, {}}, {kCmdRun, {}}, kCmdProbes},
    {"cscript", "script.vbs", {kCscriptRun, {}}, {kCscriptRun, {}}, kCscriptProbes},
}};

}  // namespace

const ContextArguments& Interpreter::ArgumentsFor(std::string_view context) const {
  return context == kContextLoggedInUser ? loggedInUser : system;
}

std::span<const Interpreter> Interpreters() { return kTable; }

const Interpreter* FindInterpreter(std::string_view name) {
  const std::string lowered = text::ToLower(name);
  for (const Interpreter& row : kTable) {
    if (row.name == lowered) return &row;
  }
  return nullptr;
}

}  // namespace task
