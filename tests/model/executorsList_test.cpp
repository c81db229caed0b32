#include "model/executorsList.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

TEST(ModelExecutorCatalogue, TemplatesOfTheFourInterpreters) {
  struct Case {
    const char* name;
    const char* scriptFileName;
    Args scriptArguments;
    const char* versBody;
    const char* oldVersBody;
  };
  const Case cases[] = {
      {"bash", "<filedir>script.sh", {"<filedir>script.sh"}, "echo $BASH_VERSION | awk -F\\( '{print $1}'", ""},
      {"powershell", "<filedir>script.ps1", {}, "[string]$PSVersionTable.PSVersion.Major",
       "[string]$PSVersionTable.PSVersion"},
      {"cmd", "<filedir>script.cmd", {"/c", "<filedir>script.cmd"},
       "@echo off\nfor /f \"tokens=4 delims=[] \" %%i in ('ver') do @echo %%i", ""},
      {"cscript", "<filedir>script.vbs", {"/Nologo", "<filedir>script.vbs"},
       "WScript.Echo(ScriptEngineMajorVersion & \".\" & ScriptEngineMinorVersion & \".\" & ScriptEngineBuildVersion)",
       ""},
  };
  const auto& catalogue = model::ExecutorCatalogue();
  EXPECT_EQ(catalogue.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = catalogue.find(c.name);
    ASSERT_NE(it, catalogue.end());
    const model::Executor& e = it->second;
    EXPECT_EQ(e.ScriptFileName, c.scriptFileName);
    EXPECT_EQ(e.ScriptArguments, c.scriptArguments);
    EXPECT_EQ(e.ScriptVersBody, c.versBody);
    EXPECT_EQ(e.OldScriptVersBody, c.oldVersBody);
    // Syntax-check lists and the program come from preparation, never from the template.
    EXPECT_TRUE(e.ValidationScriptArguments.empty());
    EXPECT_EQ(e.AbsolutePath, "");
    EXPECT_FALSE(e.fileSystem.Owner().has_value());
  }
  // Keys are lower case only: preparation lowers the task's name before looking it up.
  for (const char* other : {"Bash", "BASH", "perl", "sh", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(catalogue.find(other), catalogue.end());
  }
  // The cmd probe is two lines with no line feed at its end.
  const std::string& cmdProbe = catalogue.find("cmd")->second.ScriptVersBody;
  EXPECT_EQ(std::count(cmdProbe.begin(), cmdProbe.end(), '\n'), 1);
  EXPECT_NE(cmdProbe.back(), '\n');
}

TEST(ModelExecutorCatalogue, SyntaxCheckAndPowershellRows) {
  const auto& run = model::PowershellScriptArguments();
  const auto& check = model::PowershellValidationArguments();
  ASSERT_EQ(run.size(), 2u);
  ASSERT_EQ(check.size(), 2u);
  EXPECT_EQ(run.at("System"), (Args{"-executionpolicy", "unrestricted", "-NonInteractive", "-file", "<filedir>script.ps1"}));
  EXPECT_EQ(run.at("Current Logged In User"),
            (Args{"-ExecutionPolicy", "Bypass", "-NoProfile", "-file", "<filedir>script.ps1"}));
  EXPECT_EQ(run.count(""), 0u) << "the empty context is mapped to System by preparation, not here";

  const std::string command =
      "$contents = get-content \"<filedir>script.ps1\"\n\t\t$contents = [string]::Join([Environment]::NewLine, "
      "$contents)\n\t\t[void]$ExecutionContext.InvokeCommand.NewScriptBlock($contents)";
  EXPECT_EQ(check.at("System"), (Args{"-executionpolicy", "unrestricted", "-NonInteractive", command}));
  EXPECT_EQ(check.at("Current Logged In User"), (Args{"-ExecutionPolicy", "Bypass", "-NoProfile", command}));
  const std::string& stored = check.at("System").back();
  EXPECT_EQ(stored.size(), 175u);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), 2);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\t'), 4);

  // The bash syntax check is one list for every context.
  EXPECT_EQ(model::BashValidationArguments(), (Args{"-n", "<filedir>script.sh"}));
}

}  // namespace
