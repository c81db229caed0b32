#include "task/interpreters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Args = std::vector<std::string>;

Args of(std::span<const std::string_view> list) { return Args(list.begin(), list.end()); }

TEST(TaskInterpreters, RowsOfTheFourInterpreters) {
  struct Case {
    const char* name;
    const char* scriptFileName;
    Args systemRun;
    Args userRun;
    Args probes;
  };
  const Case cases[] = {
      {"bash", "script.sh", {"<filedir>script.sh"}, {"<filedir>script.sh"},
       {"echo $BASH_VERSION | awk -F\\( '{print $1}'"}},
      {"powershell", "script.ps1",
       {"-executionpolicy", "unrestricted", "-NonInteractive", "-file", "<filedir>script.ps1"},
       {"-ExecutionPolicy", "Bypass", "-NoProfile", "-file", "<filedir>script.ps1"},
       {"[string]$PSVersionTable.PSVersion.Major", "[string]$PSVersionTable.PSVersion"}},
      {"cmd", "script.cmd", {"/c", "<filedir>script.cmd"}, {"/c", "<filedir>script.cmd"},
       {"@echo off\nfor /f \"tokens=4 delims=[] \" %%i in ('ver') do @echo %%i"}},
      {"cscript", "script.vbs", {"/Nologo", "<filedir>script.vbs"}, {"/Nologo", "<filedir>script.vbs"},
       {"WScript.Echo(ScriptEngineMajorVersion & \".\" & ScriptEngineMinorVersion & \".\" & "
        "ScriptEngineBuildVersion)"}},
  };
  ASSERT_EQ(task::Interpreters().size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const task::Interpreter* row = task::FindInterpreter(c.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->name, c.name);
    EXPECT_EQ(row->scriptFileName, c.scriptFileName);
    EXPECT_EQ(of(row->system.run), c.systemRun);
    EXPECT_EQ(of(row->loggedInUser.run), c.userRun);
    EXPECT_EQ(of(row->probes), c.probes);
  }
  // The cmd probe is two lines with no line feed at its end.
  const std::string_view cmdProbe = task::FindInterpreter("cmd")->probes.front();
  EXPECT_EQ(std::count(cmdProbe.begin(), cmdProbe.end(), '\n'), 1);
  EXPECT_NE(cmdProbe.back(), '\n');
}

TEST(TaskInterpreters, NamesInAnyLetterCase) {
  for (const char* name : {"Bash", "BASH", "bash", "CScript"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(task::FindInterpreter(name), nullptr);
  }
  for (const char* other : {"perl", "sh", "", "bash "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(task::FindInterpreter(other), nullptr);
  }
}

TEST(TaskInterpreters, SyntaxChecksPerContext) {
  const std::string command =
      "$contents = get-content \"<filedir>script.ps1\"\n\t\t$contents = [string]::Join([Environment]::NewLine, "
      "$contents)\n\t\t[void]$ExecutionContext.InvokeCommand.NewScriptBlock($contents)";
  const task::Interpreter& ps = *task::FindInterpreter("powershell");
  EXPECT_EQ(of(ps.system.check), (Args{"-executionpolicy", "unrestricted", "-NonInteractive", command}));
  EXPECT_EQ(of(ps.loggedInUser.check), (Args{"-ExecutionPolicy", "Bypass", "-NoProfile", command}));
  const std::string_view stored = ps.system.check.back();
  EXPECT_EQ(stored.size(), 175u);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), 2);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\t'), 4);

  // The bash syntax check is one list for every context; cmd and cscript have none.
  const task::Interpreter& bash = *task::FindInterpreter("bash");
  EXPECT_EQ(of(bash.system.check), (Args{"-n", "<filedir>script.sh"}));
  EXPECT_EQ(of(bash.loggedInUser.check), of(bash.system.check));
  for (const char* name : {"cmd", "cscript"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(task::FindInterpreter(name)->system.check.empty());
    EXPECT_TRUE(task::FindInterpreter(name)->loggedInUser.check.empty());
  }

  // Only the exact logged-in-user word picks that row; the empty context is the system's.
  EXPECT_EQ(&ps.ArgumentsFor(""), &ps.system);
  EXPECT_EQ(&ps.ArgumentsFor("System"), &ps.system);
  EXPECT_EQ(&ps.ArgumentsFor("Current Logged In User"), &ps.loggedInUser);
  EXPECT_EQ(&ps.ArgumentsFor("current logged in user"), &ps.system);
}

}  // namespace
