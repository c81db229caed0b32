#pragma once

// What every stage of a task is given: the task context and the task's one deadline.

#include <memory>
#include <string>

#include "process/process.h"
#include "logger/logger.h"
#include "support/timeutil/duration.h"
#include "app/config.h"

namespace task {

class Cleanup;

/// The context of one task, made at start-up and passed by const reference to every stage: the
/// configuration (read once, shared read-only), the plugin's logger, the transaction identifier
/// put on every log line and on the answer (empty until the task input has been taken), and the
/// base folder of script folders, which also holds the identical-output state file, and the
/// clean-up that runs after the answer (absent: each stage cleans up at once). No stage reads
/// process-wide state instead.
struct TaskContext {
  app::ConfigPtr cfg;
  logger::LogPtr logger;
  std::string transactionID;
  std::string baseFolder;
  std::shared_ptr<Cleanup> cleanup = nullptr;

  /// The same context under another transaction identifier.
  TaskContext WithTransaction(std::string id) const {
    TaskContext copy = *this;
    copy.transactionID = std::move(id);
    return copy;
  }
  /// The identical-output state file inside the base folder.
  std::string StatePath() const;
};

/// The base folder of script folders of the plugin's own account, relative to the working folder.
inline constexpr std::string_view kDefaultBaseFolder = "../tmp/scripting";

/// The one deadline of a task, computed once when the task is taken: every step that runs an
/// interpreter (version probes, syntax check, script run) and the lookup of the logged-in user
/// ends by it. `limit` is the time limit it was made from, for the texts that name it.
struct TaskDeadline {
  process::Deadline at;
  timeutil::Duration limit{};
};

}  // namespace task
