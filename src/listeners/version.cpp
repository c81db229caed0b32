// The interpreter version check.

#include "listeners/version.h"

#include <charconv>
#include <string>

#include "common/exec/process/process.h"
#include "listeners/command_linux.h"

namespace listeners {

namespace {

VersionCheck failed(VersionCheck check, errors::Error err) {
  check.Err = std::move(err);
  check.Category = std::string(tasking::kCategoryExecutionError);
  return check;
}

VersionCheck probe(std::string_view body, const model::Executor& executor,
                   const tasking::ScriptPluginInputMessage& task, const std::optional<users::User>& user) {
  VersionCheck check;
  const std::int64_t tested = task.Script.ExecutorVersion;
  if (tested == 0) return check;

  // The probe is the script file itself, written through the executor's file-system steps: in a
  // user's home they run with that user's identity and follow no link.
  if (auto err = executor.fileSystem.WriteFile(executor.ScriptFileName, body, 0644)) {
    return failed(std::move(check), err);
  }

  // The interpreter name is started as the task gave it (not lowered), with the run's own
  // arguments and no time limit.
  process::Options options;
  options.program = task.Script.Executor;
  options.args = executor.ScriptArguments;
  if (user) {
    auto [identity, idErr] = userIdentity(*user);
    if (idErr) return failed(std::move(check), idErr);
    options.identity = identity;
    options.env = userEnvironment(*user);
  }
  process::Outcome outcome = process::Run(options, check.Stdout, check.Stderr);
  errors::Error runErr = outcome.Err();
  if (runErr || !check.Stderr.empty()) return failed(std::move(check), runErr);

  std::int64_t installed = 0;
  if (!parseMajorVersion(check.Stdout, installed)) {
    return failed(std::move(check), errors::New(std::string(kVersionUnreadable)));
  }
  if (installed > tested) {
    check.Warning = "WARNING: this script was tested on " + task.Script.Executor + " " + std::to_string(tested) +
                    ".x. The installed version is " + check.Stdout;
  }
  return check;
}

}  // namespace

bool parseMajorVersion(std::string_view probeOutput, std::int64_t& out) {
  std::string_view text = probeOutput.substr(0, probeOutput.find('.'));
  // An explicit '+' is allowed as well as '-'; from_chars takes only the latter.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return false;
  }
  if (text.empty()) return false;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

VersionCheck versionComparison(const model::Executor& executor, const tasking::ScriptPluginInputMessage& task,
                               const std::optional<users::User>& user) {
  return probe(executor.ScriptVersBody, executor, task, user);
}

VersionCheck oldVersionComparison(const model::Executor& executor, const tasking::ScriptPluginInputMessage& task,
                                  const std::optional<users::User>& user) {
  return probe(executor.OldScriptVersBody, executor, task, user);
}

VersionCheck versionComparison(const model::Executor& executor, const tasking::ScriptPluginInputMessage& task) {
  return probe(executor.ScriptVersBody, executor, task, std::nullopt);
}

VersionCheck oldVersionComparison(const model::Executor& executor, const tasking::ScriptPluginInputMessage& task) {
  return probe(executor.OldScriptVersBody, executor, task, std::nullopt);
}

}  // namespace listeners
