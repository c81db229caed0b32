#pragma once

// Running a task's script as the user logged in at the console: finding that user, the identity
// and minimal environment the user's processes get, and the runner that starts the interpreter
// under them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/exec/process/process.h"
#include "common/users/passwd.h"
#include "listeners/command.h"
#include "listeners/executor.h"

namespace listeners {

/// The search path written into the environment of a logged-in user's processes.
inline constexpr std::string_view kUserSearchPath = "/usr/local/bin:/usr/bin:/bin";
/// The language setting written into that environment.
inline constexpr std::string_view kUserLanguage = "en_US.UTF-8";

/// The whole environment of a process run for `user`, in this order and nothing inherited:
/// USER, HOME, UID, PATH, LANG.
std::vector<std::string> userEnvironment(const users::User& user);

/// Reads a numeric user or group identifier: decimal digits only, fitting 32 bits unsigned.
/// Errors: `parsing "<text>": invalid syntax`, `parsing "<text>": value out of range`.
errors::Error parseNumericID(std::string_view text, std::uint32_t& out);

/// The process identity of `user` (its uid and primary gid; no supplementary groups). The error
/// is the one of parseNumericID for whichever identifier does not read.
std::pair<process::Identity, errors::Error> userIdentity(const users::User& user);

/// The logged-in user a script runs as: the first, in byte order, of the names `who` lists,
/// looked up in the password file. Errors: "failed to execute 'who' command: <cause>",
/// "failed to get current user: <nil>" (nobody listed), "failed to get current user: <lookup
/// error>", "failed to get home directory for user: <name>" (empty home folder). The name is
/// looked up in the password file at `passwdPath`.
std::pair<users::User, errors::Error> getCurrentUserInfo(std::string_view passwdPath = "/etc/passwd");

/// The logged-in-user strategy's work: takes the user handed on by preparation or looks one up,
/// runs the script as that user and gives the task's answer. Nobody found: a "Failed" result with
/// "No user was logged in during task execution" and nothing run.
Answer FindLoggedInUserAndExecuteScript(const std::shared_ptr<const model::ScriptingPluginConfig>& cfg,
                                        const logger::LogPtr& logger, const std::string& transactionID,
                                        timeutil::Duration timeLimit, std::string_view versionWarning,
                                        StartTime startTime, const std::optional<users::User>& user,
                                        const tasking::ScriptPluginInputMessage& task, const model::Executor& executor);

/// runCommand for a logged-in user: the same steps and texts, with the user's identity and the
/// five-entry environment for the syntax check and the run, the script named by its absolute
/// path, and the user identifier appended to the syntax check's arguments.
RunResult executeScriptAsUser(const std::shared_ptr<const model::ScriptingPluginConfig>& cfg,
                              const logger::LogPtr& logger, const std::string& transactionID,
                              const users::User& user, timeutil::Duration timeLimit,
                              const tasking::ScriptPluginInputMessage& task, const model::Executor& executor);

}  // namespace listeners
