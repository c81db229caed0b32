#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/plugin/protocol/model.h"
#include "common/runtime/logger/logger.h"
#include "common/timeutil/duration.h"
#include "common/timeutil/time.h"
#include "common/users/passwd.h"
#include "model/config.h"
#include "model/executionDetails.h"
#include "model/executorsList.h"
#include "resourceModel/tasking/messages.h"

namespace listeners {

using ResponsePtr = std::shared_ptr<protocol::Response>;
/// An answer of the handler: a response, or an error that the listener answers itself.
using Answer = std::pair<ResponsePtr, errors::Error>;

class ScriptExecutor;
/// Picks the execution strategy for an execution context word.
using StrategyPicker = std::function<const ScriptExecutor&(std::string_view context)>;

/// What a script run gives back: both captures, an error or none, and the category word. The
/// standard output is the capture's own buffer, handed over without a copy.
struct RunResult {
  io::Buffer Stdout;
  std::string Stderr;
  errors::Error Err;
  std::string Category;
};

/// What the interpreter version check gives back: the probe's captures, the warning text (empty
/// when there is none), an error or none, and the category word ("Execution_Error" on failure).
struct VersionCheck {
  std::string Stdout;
  std::string Stderr;
  std::string Warning;
  errors::Error Err;
  std::string Category;
};

/// What preparation gives back: the task's executor, the logged-in user whose home holds the
/// script folder (absent otherwise), and an error or none.
struct Preparation {
  model::Executor executor;
  std::optional<users::User> user;
  errors::Error err;
};

/// The handler state of one request: the shared read-only configuration, the logger, and the
/// transaction identifier put on every log line and on the answer. `Handle` works on its own copy
/// so that taking the request's identifier changes nothing outside the call.
class Command {
 public:
  Command(std::shared_ptr<const model::ScriptingPluginConfig> cfg, logger::LogPtr logger, std::string transactionID)
      : cfg(std::move(cfg)), logger(std::move(logger)), transactionID(std::move(transactionID)) {}

  /// Takes one task from request to answer; cleans the script folder up on every way out.
  Answer Handle(protocol::Request& request) const;
  /// Handle with the strategy for the task's context word taken from `pickStrategy` instead of
  /// executorForContext.
  Answer Handle(protocol::Request& request, const StrategyPicker& pickStrategy) const;
  /// The script time limit: the "Plugin-Execution-Timeout" header in seconds, else the
  /// configured duration, else 600 seconds.
  timeutil::Duration generateTimeOut(const protocol::Request& request) const;
  /// The raw task input: the task-input header's first value, else the whole body.
  std::pair<std::string, errors::Error> extractTaskInput(protocol::Request& request) const;

  /// Writes the task's body to the script file (retrying once with fresh preparation when the
  /// file vanished); gives the executor now in use.
  std::pair<model::Executor, errors::Error> writeFile(const model::Executor& executor,
                                                      const tasking::ScriptPluginInputMessage& task) const;
  /// Removes the script file and its folder; failures are only logged.
  void cleanup(const model::Executor& executor) const;

  /// Runs the interpreter for the plugin's own account: schedule check, optional syntax check,
  /// run under the time limit, kill at the deadline.
  RunResult runCommand(const model::Executor& executor, timeutil::Duration timeLimit,
                       tasking::ScriptPluginInputMessage task) const;

  /// Converts XML output into `Result` objects when it reads as XML; leaves `result` untouched
  /// otherwise.
  void tryConvertXMLToJSON(std::string_view capturedStdout, tasking::ScriptPluginReturnMessage& result) const;
  /// XML conversion, identical-output rule, serialisation: the final answer of a task.
  /// `capturedStdout`/`capturedStderr` are the raw captures (they may view into `result`).
  Answer performHashComparisonAndOutputConvertation(std::string_view capturedStdout, std::string_view capturedStderr,
                                                    const tasking::ScriptPluginInputMessage& task,
                                                    tasking::ScriptPluginReturnMessage& result) const;
  /// The 200 answer carrying the result message as JSON. The body is written while it is sent,
  /// straight from the message, which the answer keeps until then.
  Answer makeResponse(tasking::ScriptPluginReturnMessage result) const;
  /// The error answer for `err` (the listener answers the error itself).
  Answer errorResponse(errors::Error err) const;

  std::shared_ptr<const model::ScriptingPluginConfig> cfg;
  logger::LogPtr logger;
  std::string transactionID;
};

Command newCommand(std::shared_ptr<const model::ScriptingPluginConfig> cfg, logger::LogPtr logger,
                   std::string transactionID);

// ---- task checks -----------------------------------------------------------------------------

/// The first failing rule of a decoded task: "executionID is blank", "script is empty", then
/// "invalid execution context" (only "", "System" and "Current Logged In User" pass).
errors::Error validateRequest(const tasking::ScriptPluginInputMessage& task);
/// True when the schedule has passed: `waitTime` is not the zero time and the current time is
/// strictly after it.
bool validateWaitTime(const timeutil::Time& waitTime);
/// The same against a given current time.
bool validateWaitTime(const timeutil::Time& waitTime, const timeutil::Time& now);

// ---- script preparation ----------------------------------------------------------------------

/// Picks the template, creates a fresh script folder and fills the "<filedir>" placeholders.
Preparation createScriptArguments(const tasking::ScriptPluginInputMessage& task);
/// The logged-in user whose home receives a bash script of the logged-in-user context: the first,
/// in byte order, of the names `who` lists, looked up in the password file. Errors: "failed to
/// execute 'who' command: <cause>", "no logged-in user found", or the lookup's error.
std::pair<users::User, errors::Error> getCurrentUserForTempDir();
/// Runs `who` (found on the search path, the plugin's environment) and gives the names it lists,
/// sorted in byte order, one per login; error "failed to execute 'who' command: <cause>".
std::pair<std::vector<std::string>, errors::Error> listLoggedInUsers();
/// The first field of every non-blank line of `who` output, sorted in byte order.
std::vector<std::string> loggedInUserNames(std::string_view whoOutput);
/// True for a task whose script file is made executable: the "Current Logged In User" context
/// with the "bash" interpreter in any letter case.
bool isBashForLoggedInUser(const tasking::ScriptPluginInputMessage& task);
/// Every "<filedir>" of every element replaced by `filedir`.
std::vector<std::string> replaceFileDirInArgs(const std::vector<std::string>& args, std::string_view filedir);

// ---- interpreter version check ---------------------------------------------------------------

VersionCheck versionComparison(const model::Executor& executor, const tasking::ScriptPluginInputMessage& task);
VersionCheck oldVersionComparison(const model::Executor& executor, const tasking::ScriptPluginInputMessage& task);

// ---- output processing -----------------------------------------------------------------------

/// Status, Stdout (warning then output), Stderr (error text and standard error joined by ". ")
/// and the UTC time stamp; every other field empty. Takes the captures by value so that callers
/// can move large outputs in.
tasking::ScriptPluginReturnMessage formResponse(io::Buffer capturedStdout, std::string_view capturedStderr,
                                                std::string_view versionWarning, const errors::Error& err);
/// The identical-output state file, relative to the working folder, and the folder that holds it.
inline constexpr std::string_view kScriptsExecutionDetailsFolder = "../tmp/scripting";
inline constexpr std::string_view kScriptsExecutionDetailsPath = "../tmp/scripting/scripts_execution_details.json";
/// Suffix of the lock file beside the state file. Writers hold an exclusive lock on it across
/// read, decision and rewrite; it is a file of its own because the state file is replaced by a
/// rename, which would drop a lock held on the replaced file.
inline constexpr std::string_view kStateLockSuffix = ".lock";

/// MD5 of standard output followed by standard error, as 32 lower-case hexadecimal digits.
std::string outputDigest(std::string_view capturedStdout, std::string_view capturedStderr);
/// Identical-output rule over the state file; gives whether to send the output. A state that
/// cannot be kept never holds the output back: on any failure the decision is "send" and the
/// error says what went wrong (for the log). State content that is not a JSON array of records is
/// replaced by a fresh file holding the current record.
std::pair<bool, errors::Error> validateIdenticalOutputs(std::string_view capturedStdout, std::string_view capturedStderr,
                                                        const tasking::ScriptPluginInputMessage& task);
/// validateIdenticalOutputs for an output whose digest is already known, over the state file at
/// `statePath` (the folder is created with 0700, parents included, when missing).
std::pair<bool, errors::Error> decideIdenticalOutput(
    std::string_view digest, const tasking::ScriptPluginInputMessage& task,
    std::string_view statePath = kScriptsExecutionDetailsPath);
/// The rule on records in memory: finds the task's record by exact `OriginID`, updates or appends
/// it for `digest`, and gives true to send, false to suppress.
bool applyIdenticalOutputRule(model::ScriptsExecutionDetails& records, std::string_view digest,
                              const tasking::ScriptPluginInputMessage& task);
/// Creates `path` empty (0666 less the creation mask) when it does not exist.
errors::Error createFileIfNotExist(const std::string& path);
/// Replaces the content of `path` by the records' indented JSON form, atomically: a temporary
/// file beside it is written, flushed to disk and renamed over the old one, so a reader or a
/// crash sees either the old or the new content. The file keeps its permissions (0666 less the
/// creation mask when new). Writers of the same path must not overlap (decideIdenticalOutput
/// holds the state lock around it): they share the temporary file's name, so that a temporary
/// left by a killed writer is reused instead of piling up.
errors::Error writeJSONtoFile(const model::ScriptsExecutionDetails& value, const std::string& path);
/// The handler's responses: status, "Content-Type" "text/json", broker path and persist-data
/// headers when not empty, "X-Request-Id" and `TransactionID` set to the identifier.
ResponsePtr createResponseBody(std::string body, std::string_view brokerPath, std::string_view persistData,
                               protocol::ResponseStatus status, std::string_view transactionID);

}  // namespace listeners
