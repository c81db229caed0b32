#pragma once

// The interpreter table: every interpreter the plugin can run, one row each.

#include <span>
#include <string_view>

namespace task {

/// The placeholder that stands for a task's script folder followed by "/".
inline constexpr std::string_view kFileDirPlaceholder = "<filedir>";

/// The arguments an interpreter gets in one execution context: those that run the script file
/// (the version probes get the same) and those of the syntax check, empty when the interpreter
/// has none. Texts hold "<filedir>" where the task's folder goes.
struct ContextArguments {
  std::span<const std::string_view> run;
  std::span<const std::string_view> check;
};

/// One interpreter: its name in lower case (also the program started for the run and the syntax
/// check), the script file's name inside the task's folder, its arguments per execution context
/// and its version probes, tried in order while one fails (only powershell has a second, older
/// form). A row of the fixed table, never a task's own record: preparation copies what a task
/// needs into a job of its own. Every text is a constant of the program: the table costs nothing
/// to set up.
struct Interpreter {
  std::string_view name;
  std::string_view scriptFileName;
  ContextArguments system;
  ContextArguments loggedInUser;
  std::span<const std::string_view> probes;

  /// The arguments for an execution context word: the logged-in user's row for exactly
  /// "Current Logged In User", the system's row otherwise (the empty word included).
  const ContextArguments& ArgumentsFor(std::string_view context) const;
};

/// The fixed table: bash, powershell, cmd, cscript.
std::span<const Interpreter> Interpreters();

/// The row of `name` in any letter case; nullptr when the plugin has none of that name.
const Interpreter* FindInterpreter(std::string_view name);

}  // namespace task
