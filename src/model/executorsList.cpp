#include "model/executorsList.h"

namespace model {

namespace {

using ArgumentTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// The syntax check of a PowerShell script: read the file, join its lines and build a script block
// from them without running it, so that a syntax error ends the check with an error.
constexpr std::string_view kPowershellValidationCommand =
    "$contents = get-content \"<filedir>script.ps1\"\n"
    "\t\t$contents = [string]::Join([Environment]::NewLine, $contents)\n"
    "\t\t[void]$ExecutionContext.InvokeCommand.NewScriptBlock($contents)";

Executor makeTemplate(std::string scriptFileName, std::vector<std::string> scriptArguments, std::string versBody,
                      std::string oldVersBody) {
  Executor e;
  e.ScriptFileName = std::move(scriptFileName);
  e.ScriptArguments = std::move(scriptArguments);
  e.ScriptVersBody = std::move(versBody);
  e.OldScriptVersBody = std::move(oldVersBody);
  return e;
}

}  // namespace

const std::map<std::string, Executor, std::less<>>& ExecutorCatalogue() {
  static const std::map<std::string, Executor, std::less<>> catalogue = {
      {"bash", makeTemplate("<filedir>script.sh", {"<filedir>script.sh"},
                            "echo $BASH_VERSION | awk -F\\( '{print $1}'", "")},
      {"powershell", makeTemplate("<filedir>script.ps1", {}, "[string]$PSVersionTable.PSVersion.Major",
                                  "[string]$PSVersionTable.PSVersion")},
      {"cmd", makeTemplate("<filedir>script.cmd", {"/c", "<filedir>script.cmd"},
                           "@echo off\nfor /f \"tokens=4 delims=[] \" %%i in ('ver') do @echo %%i", "")},
      {"cscript",
       makeTemplate("<filedir>script.vbs", {"/Nologo", "<filedir>script.vbs"},
                    "WScript.Echo(ScriptEngineMajorVersion & \".\" & ScriptEngineMinorVersion & \".\" & "
                    "ScriptEngineBuildVersion)",
                    "")},
  };
  return catalogue;
}

// The two PowerShell tables differ in letter case on purpose: each list is passed to the
// interpreter exactly as written.
const std::map<std::string, std::vector<std::string>, std::less<>>& PowershellScriptArguments() {
  static const ArgumentTable table = {
      {"System", {"-executionpolicy", "unrestricted", "-NonInteractive", "-file", "<filedir>script.ps1"}},
      {"Current Logged In User", {"-ExecutionPolicy", "Bypass", "-NoProfile", "-file", "<filedir>script.ps1"}},
  };
  return table;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& PowershellValidationArguments() {
  static const ArgumentTable table = {
      {"System",
       {"-executionpolicy", "unrestricted", "-NonInteractive", std::string(kPowershellValidationCommand)}},
      {"Current Logged In User",
       {"-ExecutionPolicy", "Bypass", "-NoProfile", std::string(kPowershellValidationCommand)}},
  };
  return table;
}

const std::vector<std::string>& BashValidationArguments() {
  static const std::vector<std::string> arguments = {"-n", "<filedir>script.sh"};
  return arguments;
}

namespace {

// Builds every table during static initialisation, before main runs and before any request is
// read. The tables live in function-local statics, so a caller from another translation unit's
// static initialiser still finds them built (no initialisation-order hazard); afterwards they are
// only read.
[[maybe_unused]] const bool tablesBuilt = (ExecutorCatalogue(), PowershellScriptArguments(),
                                           PowershellValidationArguments(), BashValidationArguments(), true);

}  // namespace

}  // namespace model
