#pragma once

// The workspace of one task: its script folder, the file steps on it, and the logged-in user the
// task runs for, decided once.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "safefs/tree.h"
#include "support/io/fd.h"
#include "users/passwd.h"
#include "task/context.h"
#include "task/job.h"
#include "task/messages.h"

namespace task {

/// The search path written into the environment of a logged-in user's processes.
inline constexpr std::string_view kUserSearchPath = "/usr/local/bin:/usr/bin:/bin";
/// The language setting written into that environment.
inline constexpr std::string_view kUserLanguage = "en_US.UTF-8";

/// The logged-in user a task runs for, decided once when the task's workspace is prepared and
/// read by every step that starts a process for the user.
struct TaskUser {
  users::User entry;  // the password-file entry
  /// The identity the user's processes get, or why the entry's ids do not read (a
  /// users::UnreadableId): then nothing is run for the user.
  errors::Result<users::Identity> identity;
  /// The whole environment of the user's processes (UserEnvironment).
  std::vector<std::string> environment;

  /// The identity and the environment of `entry`, worked out here once.
  static TaskUser Of(users::User entry);
};

/// The folder of one task and everything made in it. Prepare picks the interpreter row, decides
/// the logged-in user (only for the "Current Logged In User" context, looked up once, bounded by
/// the task's deadline), creates a fresh folder "scripts<random number>" in the base folder (the
/// plugin's own, or "tmp/scripting" in the user's home for a bash task of a user who was found)
/// and makes the task's job. The destructor hands the removal of the whole folder (the script
/// file, then the folder with whatever the script left in it, never leaving its file system) to
/// the run's clean-up after the answer (context.h; without one it is done at once), on every way
/// out of the task, a crash unwinding included; failures there are only logged. In a user's home
/// every file step runs with that user's file-system identity and follows no link; the home is
/// used only when it is the user's own folder reached by a way that only root controls (a link
/// on it root's, in a folder of root's), through a descriptor opened once. The plugin's
/// own base folder is used only when root alone controls it (every folder on the way root's and
/// writable by nobody else, a sticky folder such as /tmp excepted), through a descriptor opened
/// once. The script folder is made and locked in one step and stays locked for the task's life;
/// folders of killed plugins (unlocked, a few seconds old) in the base folder, or in the user's
/// home for that user's task, are swept after the answer too. Not copyable; lives on the
/// handler's stack for one task.
class Workspace {
 public:
  /// Errors (nothing is left on disk): "interpreter not implemented"; "<cause> ; error while
  /// creating folder" (base folder or its parents, or "<base> refused: <folder> <why>", or
  /// "<home> refused: <folder> <why>" for a user's home that cannot be used);
  /// "<cause> ; error while creating script".
  /// Logged under "ErrorcreateScriptArguments".
  static errors::Result<std::unique_ptr<Workspace>> Prepare(const TaskContext& ctx,
                                                            const task::ScriptPluginInputMessage& task,
                                                            const TaskDeadline& deadline);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const task::Job& Job() const { return job_; }
  const safefs::Tree& FileSystem() const { return tree_; }
  /// True for a task of the "Current Logged In User" context, whether or not its user was found.
  bool ForLoggedInUser() const { return forLoggedInUser_; }
  /// The user the task runs for: set for a "Current Logged In User" task whose user was found
  /// (with a home folder, unless the script folder is in that home); null otherwise.
  const TaskUser* User() const { return user_ ? &*user_ : nullptr; }
  /// Why there is no user for a "Current Logged In User" task (for the log); empty otherwise.
  const errors::Error& UserError() const { return userErr_; }
  /// True when the folder lies in the user's home: the probe then runs as the user too.
  bool InUserHome() const { return inUserHome_; }

  /// Writes a version probe's body to the script file (0644 less the creation mask, truncating).
  errors::Error WriteProbe(std::string_view body) const;
  /// Writes the task's body to the script file, 0755 for a bash task of the logged-in-user
  /// context and 0644 otherwise (a failed permission change is only logged). When the file is
  /// gone right after writing, the job moves to a fresh folder (the old one is removed) and the
  /// body is written there.
  errors::Error WriteScript(std::string_view body);

 private:
  Workspace(const TaskContext& ctx, const task::ScriptPluginInputMessage& task);
  errors::Error makeFolder();
  errors::Error makeRootFolder();
  process::Deadline lockDeadline() const;

  const TaskContext& ctx_;
  const task::ScriptPluginInputMessage& task_;
  const task::Interpreter* row_ = nullptr;
  std::string base_;
  safefs::Tree tree_;
  bool forLoggedInUser_ = false;
  std::optional<TaskUser> user_;
  errors::Error userErr_;
  bool inUserHome_ = false;
  std::string folder_;  // empty until made
  // The plugin's own base folder, opened once (not used in a user's home).
  std::shared_ptr<const io::UniqueFd> baseDir_;
  // The user's home, opened once (see safefs::OpenHomeFolder); every step in it starts there.
  std::shared_ptr<const io::UniqueFd> homeDir_;
  task::Job job_;
  // Held for the task's whole life on a descriptor of the script folder: a later plugin's sweep
  // leaves a locked folder alone. Released once the folder is removed. In root's base folder the
  // script folder's steps are walked from this descriptor too.
  std::shared_ptr<const io::UniqueFd> folderLock_;
  // The task's deadline: waiting for the base folder's lock ends by it.
  process::Deadline deadline_{};
  bool homeSwept_ = false;
};

/// The whole environment of a process run for `user`, in this order and nothing inherited:
/// USER, HOME, UID, PATH, LANG.
std::vector<std::string> UserEnvironment(const users::User& user);

/// The logged-in user: the first, in byte order, of the names `who` lists (found on the search
/// path, the plugin's environment, ended at the deadline), looked up in the password file.
/// Errors: "failed to execute 'who' command: <cause>", "no logged-in user found", or the lookup's.
errors::Result<users::User> FindLoggedInUser(const TaskDeadline& deadline, std::string_view passwdPath = "/etc/passwd");

/// The first field of every non-blank line of `who` output, sorted in byte order.
std::vector<std::string> LoggedInUserNames(std::string_view whoOutput);

}  // namespace task
