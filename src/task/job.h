#pragma once

// The prepared job of one task: what the interpreter table's row becomes once the task's folder
// is known.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "task/interpreters.h"

namespace task {

/// A task's own way of running its script: the script file in the task's folder, the program,
/// the run and syntax-check arguments for the task's execution context with the folder filled in,
/// and the version probes to try in order. Made from an interpreter row by MakeJob and owned by
/// the task's workspace; never written back into the table. Prints as the record the log lines
/// have always shown.
struct Job {
  std::string scriptFile;
  std::vector<std::string> runArgs;
  std::vector<std::string> probes;
  std::vector<std::string> checkArgs;  // empty: no syntax check
  std::string program;                 // the interpreter name in lower case

  template <class V>
  void visitFields(V&& v) const {
    static const std::string none;
    v("ScriptFileName", scriptFile);
    v("ScriptArguments", runArgs);
    v("ScriptVersBody", probes.empty() ? none : probes[0]);
    v("OldScriptVersBody", probes.size() < 2 ? none : probes[1]);
    v("ValidationScriptArguments", checkArgs);
    v("AbsolutePath", program);
  }
};

/// The job of `row` for the execution context word `context` in the script folder `folder`
/// (without a final "/").
Job MakeJob(const task::Interpreter& row, std::string_view context, std::string_view folder);

/// Every "<filedir>" of every element replaced by `filedir`.
std::vector<std::string> ReplaceFileDirInArgs(std::span<const std::string_view> args, std::string_view filedir);

}  // namespace task
