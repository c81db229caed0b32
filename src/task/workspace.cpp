#include "task/workspace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <random>

#include "process/process.h"
#include "process/termination.h"
#include "safefs/sweep.h"
#include "safefs/trust.h"
#include "support/format/format.h"
#include "support/paths/paths.h"
#include "task/cleanup.h"

namespace task {

namespace {

// Attempts at a fresh script folder name before giving up on a folder that is full of them.
constexpr int kMaxNameAttempts = 10000;
constexpr std::string_view kScriptFolderPrefix = "scripts";
// Script folders left unlocked at least this long are swept from the base folder.
constexpr std::chrono::seconds kSweepAge{5};
constexpr std::chrono::milliseconds kShortestLockWait{100};

// A fresh random number for a folder name, from the kernel's generator.
std::uint32_t randomNumber() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  std::random_device device;
  return static_cast<std::uint32_t>(device());
}

errors::Error withStep(const errors::Error& cause, std::string_view step) {
  return errors::New(cause.Text() + " ; " + std::string(step));
}

// Runs a clean-up step after the answer when the run has a clean-up to hand it to, else at once,
// with the same bound.
void later(const TaskContext& ctx, bool ownFolder, Cleanup::Step step) {
  if (ctx.cleanup) {
    ownFolder ? ctx.cleanup->AddRemoval(std::move(step)) : ctx.cleanup->AddSweep(std::move(step));
    return;
  }
  safefs::RemovalBounds bounds;
  bounds.deadline = std::chrono::steady_clock::now() + kCleanupLimit;
  step(bounds);
}

safefs::SweepRules sweepRules(uid_t owner, const safefs::RemovalBounds& bounds) {
  safefs::SweepRules rules;
  rules.prefix = kScriptFolderPrefix;
  rules.minAge = kSweepAge;
  rules.owner = owner;
  rules.bounds = bounds;
  return rules;
}

void logMountPoint(const logger::LogPtr& log, const std::string& tid, const std::string& point) {
  log->Warn(tid, "left the mount point %s in place, with what is below it", point);
}

void logSweep(const logger::LogPtr& log, const std::string& tid, const safefs::SweepReport& report) {
  if (report.removed > 0) log->Info(tid, "removed %d script folders left by ended plugins", report.removed);
  for (const std::string& point : report.mountPoints) logMountPoint(log, tid, point);
  for (const safefs::StuckFolder& stuck : report.stuck) {
    log->Warn(tid, "script folder %s left by an ended plugin not removed: %d entries left, first error: %v", stuck.path,
              stuck.left, stuck.firstError);
  }
  if (report.firstError) {
    log->Warn(tid, "script folders left by ended plugins not removed: %v", report.firstError);
  }
  if (report.stopped) log->Debug(tid, "the sweep of script folders stopped before its end; the next one goes on");
}

}  // namespace

std::vector<std::string> UserEnvironment(const users::User& user) {
  return {
      "USER=" + user.Username,
      "HOME=" + user.HomeDir,
      "UID=" + user.Uid,
      "PATH=" + std::string(kUserSearchPath),
      "LANG=" + std::string(kUserLanguage),
  };
}

TaskUser TaskUser::Of(users::User entry) {
  errors::Result<users::Identity> identity = users::IdentityOf(entry);
  std::vector<std::string> environment = UserEnvironment(entry);
  return TaskUser{std::move(entry), std::move(identity), std::move(environment)};
}

std::vector<std::string> LoggedInUserNames(std::string_view whoOutput) {
  constexpr std::string_view kBlanks = " \t\v\f\r";
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos <= whoOutput.size()) {
    std::size_t end = whoOutput.find('\n', pos);
    if (end == std::string_view::npos) end = whoOutput.size();
    std::string_view line = whoOutput.substr(pos, end - pos);
    std::size_t start = line.find_first_not_of(kBlanks);
    if (start != std::string_view::npos) {
      std::size_t stop = line.find_first_of(kBlanks, start);
      names.emplace_back(line.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
    }
    pos = end + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

errors::Result<users::User> FindLoggedInUser(const TaskDeadline& deadline, std::string_view passwdPath) {
  process::Options options;
  options.program = "who";
  options.killWithParent = true;
  options.interruptFd = process::TerminationFd();
  const process::Finished who = process::Run(options, deadline.at);
  const process::Outcome& outcome = who.outcome;
  if (auto failure = outcome.Err()) return format::Errorf("failed to execute 'who' command: %v", failure);
  if (outcome.deadlineExceeded) {
    return format::Errorf("failed to execute 'who' command: %v",
                          format::Sprintf("did not finish within %v", deadline.limit));
  }
  const std::vector<std::string> names = LoggedInUserNames(who.out);
  if (names.empty()) return errors::New("no logged-in user found");
  return users::LookupUser(names.front(), passwdPath);
}

Workspace::Workspace(const TaskContext& ctx, const task::ScriptPluginInputMessage& task) : ctx_(ctx), task_(task) {}

errors::Result<std::unique_ptr<Workspace>> Workspace::Prepare(const TaskContext& ctx,
                                                              const task::ScriptPluginInputMessage& task,
                                                              const TaskDeadline& deadline) {
  const auto fail = [&](const errors::Error& err) {
    ctx.logger->Debug(ctx.transactionID, "unable to createScriptArguments for task input err : %v, contents : %+v", err,
                      task);
    ctx.logger->Error(ctx.transactionID, "ErrorcreateScriptArguments",
                      "unable to createScriptArguments for task input err %v and executionId : %v and originId:  %v",
                      err, task.ExecutionID, task.OriginID);
    return err;
  };
  const task::Interpreter* row = task::FindInterpreter(task.Script.Executor);
  if (row == nullptr) return fail(errors::New("interpreter not implemented"));

  std::unique_ptr<Workspace> ws(new Workspace(ctx, task));
  ws->row_ = row;
  ws->deadline_ = deadline.at;
  ws->base_ = ctx.baseFolder;
  ws->forLoggedInUser_ = task.Script.ExecutionContext == task::kContextLoggedInUser;
  if (ws->forLoggedInUser_) {
    auto found = FindLoggedInUser(deadline);
    if (!found) {
      ws->userErr_ = found.Err();
    } else if (row->name == "bash") {
      // In a user's home every step runs with that user's own file-system identity and refuses
      // links: the user owns the home and can rearrange it between our steps, so a path-based
      // step of the plugin's account could be redirected onto any file of the machine. An entry
      // whose ids do not read keeps the plugin's folder; the run then starts nothing.
      TaskUser user = TaskUser::Of(std::move(*found));
      if (user.identity) {
        ws->base_ = paths::JoinPath(paths::JoinPath(user.entry.HomeDir, "tmp"), "scripting");
        ws->tree_ = safefs::Tree(*user.identity, user.entry.HomeDir);
        ws->inUserHome_ = true;
      }
      ws->user_ = std::move(user);
    } else if (found->HomeDir.empty()) {
      ws->userErr_ = format::Errorf("failed to get home directory for user: %v", found->Username);
    } else {
      ws->user_ = TaskUser::Of(std::move(*found));
    }
  }
  if (auto err = ws->makeFolder()) return fail(err);
  ws->job_ = MakeJob(*row, task.Script.ExecutionContext, ws->folder_);
  return ws;
}

// A sweep holds the base folder's lock for a moment only: even a task whose time is up waits that
// long for it rather than failing.
process::Deadline Workspace::lockDeadline() const {
  return std::max(deadline_, std::chrono::steady_clock::now() + kShortestLockWait);
}

errors::Error Workspace::makeRootFolder() {
  // Root's own base folder: it must be one that only root controls, and it is used through the
  // descriptor opened here, so nothing can swap a folder on the way for a link between the steps.
  if (!baseDir_) {
    auto base = safefs::OpenTrustedFolder(base_, 0700);
    if (!base) return withStep(base.Err(), "error while creating folder");
    const struct stat baseFacts = base->facts;
    baseDir_ = std::make_shared<const io::UniqueFd>(std::move(base->dir));
    // Folders of plugins that were killed (their lock is free) go once the answer is out.
    later(ctx_, false,
          [baseDir = baseDir_, base = base_, baseFacts, log = ctx_.logger,
           tid = ctx_.transactionID](const safefs::RemovalBounds& bounds) {
            logSweep(log, tid,
                     safefs::SweepUnlockedFolders(baseDir->get(), base, sweepRules(::geteuid(), bounds), &baseFacts));
          });
  }
  for (int attempt = 1;; ++attempt) {
    const std::string name = std::string(kScriptFolderPrefix) + std::to_string(randomNumber());
    auto lock =
        safefs::CreateLockedFolder(baseDir_->get(), base_, name, 0700, lockDeadline(), process::TerminationFd());
    const errors::Error& err = lock.Err();
    if (!err) {
      folder_ = base_ + "/" + name;
      folderLock_ = std::make_shared<const io::UniqueFd>(std::move(*lock));
      // The folder was made and opened without following a link in root's own base folder: the
      // steps on the script file start from its descriptor rather than walking to it again.
      tree_ = safefs::Tree(baseDir_, base_).WithFolder(folderLock_, folder_);
      return {};
    }
    if (errors::ErrnoOf(err) == EEXIST && attempt < kMaxNameAttempts) continue;
    return withStep(err, "error while creating script");
  }
}

errors::Error Workspace::makeFolder() {
  if (!inUserHome_) return makeRootFolder();
  const mode_t folderMode = 0755;
  if (!homeDir_ && !user_->entry.HomeDir.empty()) {
    // The home is reached once, as root reaches its own base folder, and every step below starts
    // from that descriptor: a home reached through a link another account controls would let it
    // point the steps (and root's hand-over of its own folders) at any folder of the machine.
    auto home = safefs::OpenHomeFolder(user_->entry.HomeDir, *tree_.Owner(), folderMode);
    if (!home) return withStep(home.Err(), "error while creating folder");
    homeDir_ = std::make_shared<const io::UniqueFd>(std::move(*home));
    tree_ = safefs::Tree(*tree_.Owner(), homeDir_, user_->entry.HomeDir);
  }
  errors::Error baseErr = tree_.Stat(base_).Err();
  if (baseErr && errors::ErrnoOf(baseErr) == ENOENT) {
    const std::string parent = paths::Dir(base_);
    errors::Error parentErr = tree_.Stat(parent).Err();
    if (parentErr && errors::ErrnoOf(parentErr) == ENOENT) {
      if (auto err = tree_.MkdirAll(parent, folderMode)) return withStep(err, "error while creating folder");
    }
    // Another plugin process may make the same folder at the same moment; finding it made is
    // as good as making it (what is in the way otherwise fails the next step).
    if (auto err = tree_.Mkdir(base_, folderMode); err && errors::ErrnoOf(err) != EEXIST) {
      return withStep(err, "error while creating folder");
    }
  }

  // mkdir is the atomic existence check: a name that exists already is drawn again. The folder
  // is locked as it is made, as in root's base folder, so that the user's next task can sweep
  // the folders that killed plugins left here.
  for (int attempt = 1;; ++attempt) {
    std::string folder = base_ + "/" + std::string(kScriptFolderPrefix) + std::to_string(randomNumber());
    auto lock = tree_.CreateLockedFolder(folder, 0700, lockDeadline(), process::TerminationFd());
    const errors::Error& err = lock.Err();
    if (!err) {
      folder_ = std::move(folder);
      folderLock_ = std::make_shared<const io::UniqueFd>(std::move(*lock));
      break;
    }
    if (errors::ErrnoOf(err) == EEXIST && attempt < kMaxNameAttempts) continue;
    return withStep(err, "error while creating script");
  }
  (void)tree_.Chmod(folder_, 0755);
  if (!homeSwept_) {
    homeSwept_ = true;
    // As the user, for the user's own folders only (the tree sets the owner).
    later(ctx_, false, [tree = tree_, base = base_, log = ctx_.logger,
                        tid = ctx_.transactionID](const safefs::RemovalBounds& bounds) {
      logSweep(log, tid, tree.Sweep(base, sweepRules(0, bounds)));
    });
  }
  return {};
}

Workspace::~Workspace() {
  if (folder_.empty()) return;
  try {
    // The folder goes whole, with what the script left in it, once the answer is out; its lock
    // is held until then, and given up with the step.
    later(ctx_, true,
          [tree = tree_, folder = folder_, name = folder_.substr(folder_.rfind('/') + 1), file = job_.scriptFile,
           lock = folderLock_, baseDir = baseDir_, log = ctx_.logger,
           tid = ctx_.transactionID](const safefs::RemovalBounds& bounds) {
            if (auto err = tree.Remove(file)) log->Debug(tid, "failed to remove file, error: %v", err);
            safefs::RemovalReport report;
            errors::Error folderErr;
            if (baseDir && lock) {
              // In root's base folder the removal starts from the descriptor the folder was made with,
              // which stays this folder whatever is mounted on its path since.
              report = safefs::RemoveContents(lock->get(), folder, bounds);
              if (!report.stopped) {
                if (::unlinkat(baseDir->get(), name.c_str(), AT_REMOVEDIR) == 0) {
                  report.gone = true;
                } else if (errno == EBUSY) {
                  report.mountPoints.push_back(folder);
                } else {
                  folderErr = safefs::MakePathError("remove", folder, errno);
                }
              }
            } else {
              report = tree.RemoveFolderTree(folder, bounds);
            }
            for (const std::string& point : report.mountPoints) logMountPoint(log, tid, point);
            if (report.stopped) {
              log->Info(tid, "script folder %s not removed within its time; a later sweep removes the rest", folder);
            } else if (!report.gone && (folderErr || report.firstError)) {
              log->Debug(tid, "failed to remove folder, error: %v", folderErr ? folderErr : report.firstError);
            }
          });
  } catch (...) {
    // A failed clean-up is only ever logged; it must not turn into a crash of the handler.
  }
}

errors::Error Workspace::WriteProbe(std::string_view body) const {
  return tree_.WriteFile(job_.scriptFile, body, 0644);
}

errors::Error Workspace::WriteScript(std::string_view body) {
  // The logged-in user's bash script is made executable (0755); every other one is 0644.
  const bool executable = forLoggedInUser_ && row_->name == "bash";
  const mode_t mode = executable ? 0755 : 0644;
  if (auto err = tree_.WriteFile(job_.scriptFile, body, mode)) return err;

  errors::Error remembered;
  if (errors::Error err = tree_.Stat(job_.scriptFile).Err()) {
    if (errors::ErrnoOf(err) == ENOENT) {
      ctx_.logger->Debug(ctx_.transactionID, "File does not exist, to retry write file");
      const std::string vanished = folder_;
      if (auto folderErr = makeFolder()) return folderErr;
      // The vanished file's folder is ours and would be left behind: only the fresh one is
      // removed at the end.
      (void)tree_.RemoveDir(vanished);
      job_ = MakeJob(*row_, task_.Script.ExecutionContext, folder_);
      if (auto writeErr = tree_.WriteFile(job_.scriptFile, body, mode)) return writeErr;
    } else {
      remembered = err;
    }
  }

  if (executable) {
    if (auto err = tree_.Chmod(job_.scriptFile, 0755)) {
      ctx_.logger->Warn(ctx_.transactionID, "Failed to set executable permissions for script file %s: %v",
                        job_.scriptFile, err);
    } else {
      ctx_.logger->Debug(ctx_.transactionID, "Set executable permissions (755) for bash script: %s", job_.scriptFile);
    }
  }
  return remembered;
}

}  // namespace task
