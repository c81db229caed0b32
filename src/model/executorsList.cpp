#include "model/executorsList.h"

#include "common/text/text.h"

namespace model {

namespace {

// The syntax check of a PowerShell script: read the file, join its lines and build a script block
// from them without running it, so that a syntax error ends the check with an error.
constexpr std::string_view kPowershellCheckCommand =
    "$contents = get-content \"<filedir>script.ps1\"\n"
    "\t\t$contents = [string]::Join([Environment]::NewLine, $contents)\n"
    "\t\t[void]$ExecutionContext.InvokeCommand.NewScriptBlock($contents)";

std::vector<Interpreter> buildTable() {
  const std::vector<std::string> bashRun = {"<filedir>script.sh"};
  const std::vector<std::string> bashCheck = {"-n", "<filedir>script.sh"};
  const std::vector<std::string> cmdRun = {"/c", "<filedir>script.cmd"};
  const std::vector<std::string> cscriptRun = {"/Nologo", "<filedir>script.vbs"};
  const std::string psCheck(kPowershellCheckCommand);
  // The two PowerShell rows differ in letter case on purpose: each list reaches the interpreter
  // exactly as written.
  return {
      {"bash", "script.sh", {bashRun, bashCheck}, {bashRun, bashCheck},
       {"echo $BASH_VERSION | awk -F\\( '{print $1}'"}},
      {"powershell",
       "script.ps1",
       {{"-executionpolicy", "unrestricted", "-NonInteractive", "-file", "<filedir>script.ps1"},
        {"-executionpolicy", "unrestricted", "-NonInteractive", psCheck}},
       {{"-ExecutionPolicy", "Bypass", "-NoProfile", "-file", "<filedir>script.ps1"},
        {"-ExecutionPolicy", "Bypass", "-NoProfile", psCheck}},
       {"[string]$PSVersionTable.PSVersion.Major", "[string]$PSVersionTable.PSVersion"}},
      {"cmd", "script.cmd", {cmdRun, {}}, {cmdRun, {}},
       {"@echo off\nfor /f \"tokens=4 delims=[] \" %%i in ('ver') do @echo %%i"}},
      {"cscript", "script.vbs", {cscriptRun, {}}, {cscriptRun, {}},
       {"WScript.Echo(ScriptEngineMajorVersion & \".\" & ScriptEngineMinorVersion & \".\" & "
        "ScriptEngineBuildVersion)"}},
  };
}

}  // namespace

const ContextArguments& Interpreter::ArgumentsFor(std::string_view context) const {
  return context == "Current Logged In User" ? loggedInUser : system;
}

const std::vector<Interpreter>& Interpreters() {
  static const std::vector<Interpreter> table = buildTable();
  return table;
}

const Interpreter* FindInterpreter(std::string_view name) {
  const std::string lowered = text::ToLower(name);
  for (const Interpreter& row : Interpreters()) {
    if (row.name == lowered) return &row;
  }
  return nullptr;
}

}  // namespace model
