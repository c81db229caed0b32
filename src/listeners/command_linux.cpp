// Running a task's script as the user logged in at the console.

#include "listeners/command_linux.h"

#include <charconv>
#include <limits>

#include "common/timeutil/duration.h"
#include "listeners/script_runner.h"

namespace listeners {

namespace {

// Finds the account a script runs under, hands the script to the shared runner with that account,
// and turns the outcome into the task's answer. FindLoggedInUserAndExecuteScript drives this: it
// takes the user it was passed or asks getCurrentUserInfo, then calls executeScriptAsUser, then
// formResponse, then the output processing of Command. Failures on the way don't leave the
// function early without an answer; they become the text and status of a result message. The
// identity and environment helpers supply what the runner needs to start processes as that user.
constexpr std::string_view kNoUserText = "No user was logged in during task execution";
constexpr std::string_view kCodeNoUser = "ErrorGetLoggedInUser";
constexpr std::string_view kCodeUserRun = "ErrorFailedToExecuteBashScriptForLinuxOs";

}  // namespace

// runSteps calls this only after both numeric identifiers have parsed, and gives the same list to
// the syntax check and the main run. The values are copied in unchecked.
std::vector<std::string> userEnvironment(const users::User& user) {
  return {
      "USER=" + user.Username,
      "HOME=" + user.HomeDir,
      "UID=" + user.Uid,
      "PATH=" + std::string(kUserSearchPath),
      "LANG=" + std::string(kUserLanguage),
  };
}

errors::Error parseNumericID(std::string_view text, std::uint32_t& out) {
  // Digits only: no sign, no blanks. from_chars alone would take a leading '-' for an unsigned
  // type as an error too, but the explicit check keeps the two error texts apart.
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits) return fmt::Errorf("parsing %q: invalid syntax", text);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits are already known to be good, so only size can fail here: 4294967295 is accepted,
  // 4294967296 is out of range.
  if (ec == std::errc::result_out_of_range) return fmt::Errorf("parsing %q: value out of range", text);
  if (ec != std::errc() || end != text.data() + text.size()) return fmt::Errorf("parsing %q: invalid syntax", text);
  // Written only on success, so a caller's value survives a failed parse.
  out = value;
  return {};
}

// A failure gives back a default Identity rather than one with only the uid filled in, so test the
// error before using the first element. runSteps parses the two identifiers itself to log which
// one failed; a changed rule belongs in parseNumericID, which both share.
std::pair<process::Identity, errors::Error> userIdentity(const users::User& user) {
  process::Identity identity;
  if (auto err = parseNumericID(user.Uid, identity.uid)) return {process::Identity{}, err};
  if (auto err = parseNumericID(user.Gid, identity.gid)) return {process::Identity{}, err};
  return {identity, {}};
}

std::pair<users::User, errors::Error> getCurrentUserInfo(std::string_view passwdPath) {
  auto [names, whoErr] = listLoggedInUsers();
  if (whoErr) return {users::User{}, whoErr};
  // Must come before names.front(), which is undefined on an empty list. The empty Error is what
  // puts "<nil>" into the text.
  if (names.empty()) return {users::User{}, fmt::Errorf("failed to get current user: %v", errors::Error{})};
  users::User user;
  if (auto err = users::LookupUser(names.front(), user, passwdPath)) {
    return {users::User{}, fmt::Errorf("failed to get current user: %v", err)};
  }
  // userEnvironment builds HOME from this field, so an account without a home folder is refused
  // here, before anything is started.
  if (user.HomeDir.empty()) {
    return {users::User{}, fmt::Errorf("failed to get home directory for user: %v", user.Username)};
  }
  return {std::move(user), {}};
}

RunResult executeScriptAsUser(const std::shared_ptr<const model::ScriptingPluginConfig>& cfg,
                              const logger::LogPtr& logger, const std::string& transactionID,
                              const users::User& user, timeutil::Duration timeLimit,
                              const tasking::ScriptPluginInputMessage& task, const model::Executor& executor) {
  // The non-null user pointer is what selects the runner's user path; Command::runCommand passes
  // nullptr to the same function. The runner turns the user into its own identity and environment,
  // so its detached task doesn't refer to this object. cfg is dereferenced and must not be null.
  return detail::runScript(*cfg, logger, transactionID, executor, timeLimit, task, &user);
}

Answer FindLoggedInUserAndExecuteScript(const std::shared_ptr<const model::ScriptingPluginConfig>& cfg,
                                        const logger::LogPtr& logger, const std::string& transactionID,
                                        timeutil::Duration timeLimit, std::string_view versionWarning,
                                        StartTime startTime, const std::optional<users::User>& passedUser,
                                        const tasking::ScriptPluginInputMessage& task,
                                        const model::Executor& executor) {
  const Command command(cfg, logger, transactionID);
  logger->Debug(transactionID, "FindLoggedInUserAndExecuteScript");

  users::User user;
  // A passed user is taken as it stands; the lookup and the home folder check belong to the other
  // branch only.
  if (passedUser) {
    logger->Debug(transactionID, "Using passed current user info: %v", *passedUser);
    user = *passedUser;
  } else {
    logger->Debug(transactionID, "No user passed, retrieving current user info");
    auto [found, err] = getCurrentUserInfo();
    if (err) {
      logger->Error(transactionID, kCodeNoUser, "Failed to get logged in user for executionID=%v, originID=%v: %s",
                    task.ExecutionID, task.OriginID, err.Text());
      tasking::ScriptPluginReturnMessage result =
          formResponse(std::string(), std::string_view(), versionWarning, errors::New(std::string(kNoUserText)));
      result.ExecutionID = task.ExecutionID;
      result.OriginID = task.OriginID;
      result.ErrorCategory = std::string(tasking::kCategoryExecutionCompleted);
      result.ExecutionContext = task.Script.ExecutionContext;
      // The fixed text stands in for standard error in the digest, so repeated runs with nobody
      // logged in count as identical outputs. With a send counter of 2 and a suppress counter of
      // 3, runs 1 and 2 are sent whole, runs 3 to 5 go out with their output emptied, and run 6
      // starts a new cycle.
      return command.performHashComparisonAndOutputConvertation(std::string_view(), kNoUserText, task, result);
    }
    user = std::move(found);
  }
  logger->Debug(transactionID, "Current user info: %v", user);

  RunResult run = executeScriptAsUser(cfg, logger, transactionID, user, timeLimit, task, executor);

  // Logging only: the flow goes on, because partial output still has to reach the answer. A
  // timeout sets both Err and Stderr and so writes both error lines.
  if (run.Err) {
    logger->Error(transactionID, kCodeUserRun,
                  "failed to execute script for task input err : %v, scriptParams : %+v, executionID: %v, originID: "
                  "%v, user: %v",
                  run.Err, executor, task.ExecutionID, task.OriginID, user.Username);
  }
  if (!run.Stderr.empty()) {
    logger->Error(transactionID, kCodeUserRun,
                  "failed in RunCommand for task input err : %v, scriptParams : %+v and executionId : %v and "
                  "originId: %v, user: %v",
                  run.Stderr, executor, task.ExecutionID, task.OriginID, user.Username);
  }
  logger->Debug(transactionID, "Script executed with user : %+v stdout: %s, stderr: %s", user, run.Stdout,
                run.Stderr);

  // The standard output moves into the result (behind the warning); the capture handed to output
  // processing is the tail of the result's text.
  const std::size_t stdoutSize = run.Stdout.size();
  // Any standard error text marks the result as failed, even without Err. When both are set they
  // are joined, as in "context deadline exceeded. Task execution ran out of time ...".
  tasking::ScriptPluginReturnMessage result = formResponse(std::move(run.Stdout), run.Stderr, versionWarning, run.Err);
  result.ExecutionID = task.ExecutionID;
  result.OriginID = task.OriginID;
  result.ErrorCategory = run.Category;
  result.ExecutedBy = user.Username;
  result.ExecutionContext = task.Script.ExecutionContext;
  // Logged before output processing, so it shows standard output that conversion or the
  // identical-output rule may empty afterwards.
  logger->Debug(transactionID, "response body %v", result);
  logger->Info(transactionID,
               "Handler: Completed the request to execute a script received with user : %+v, executionId : %v and "
               "originId:  %v with elapsed time: %v",
               user.Username, task.ExecutionID, task.OriginID,
               std::chrono::duration_cast<timeutil::Duration>(std::chrono::steady_clock::now() - startTime));
  // With a 10-byte warning and 50 bytes of output the text is 60 bytes long and the view starts at
  // 10. Leaving the warning out keeps it from affecting the digest or the XML check. The view
  // points into result.Stdout, which must not change before the call below.
  const std::string_view capturedStdout = std::string_view(result.Stdout).substr(result.Stdout.size() - stdoutSize);
  // The result is moved into the response here, so nothing may read it afterwards.
  return command.performHashComparisonAndOutputConvertation(capturedStdout, run.Stderr, task, result);
}

}  // namespace listeners
