#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/fmt/format.h"
#include "common/fsas/fsas.h"

namespace model {

/// The placeholder that stands for a task's script folder followed by "/".
inline constexpr std::string_view kFileDirPlaceholder = "<filedir>";

/// One interpreter's way of running a script. In the catalogue it is a template whose texts hold
/// "<filedir>"; after preparation it is the task's own record with the folder filled in.
/// `AbsolutePath` is empty in templates; preparation sets it to the interpreter name in lower case.
/// `fileSystem` says how the steps on the script file and folder are made: plain paths of the
/// plugin's own account (templates, and folders under the plugin's own base folder), or, for a
/// folder in a logged-in user's home, that user's file-system identity with no link followed.
/// It is not part of the printed record.
struct Executor {
  std::string ScriptFileName;
  std::vector<std::string> ScriptArguments;
  std::string ScriptVersBody;
  std::string OldScriptVersBody;
  std::vector<std::string> ValidationScriptArguments;
  std::string AbsolutePath;
  fsas::Tree fileSystem;

  template <class V>
  void visitFields(V&& v) const {
    v("ScriptFileName", ScriptFileName);
    v("ScriptArguments", ScriptArguments);
    v("ScriptVersBody", ScriptVersBody);
    v("OldScriptVersBody", OldScriptVersBody);
    v("ValidationScriptArguments", ValidationScriptArguments);
    v("AbsolutePath", AbsolutePath);
  }
};

/// Interpreter name in lower case → template. Built before main runs; read-only afterwards.
const std::map<std::string, Executor, std::less<>>& ExecutorCatalogue();
/// Execution context word → arguments that run a PowerShell script file.
const std::map<std::string, std::vector<std::string>, std::less<>>& PowershellScriptArguments();
/// Execution context word → arguments of the PowerShell syntax check.
const std::map<std::string, std::vector<std::string>, std::less<>>& PowershellValidationArguments();
/// Arguments of the bash syntax check, for every context.
const std::vector<std::string>& BashValidationArguments();

}  // namespace model
