#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "safefs/sweep.h"
#include "support/io/fd.h"
#include "users/passwd.h"

namespace safefs {

/// A file-system identity: the user and primary group whose permissions a step is checked
/// against. Supplementary groups are always dropped.
using Identity = users::Identity;

/// The detail of a failed file-system step: the operation ("mkdir", "open", ...), the path it
/// was applied to and the system's error number. Its text is "<op> <path>: <system text>".
class PathError final : public errors::SystemError {
 public:
  PathError(std::string op, std::string path, int errnum)
      : errors::SystemError(op + " " + path, errnum), op_(std::move(op)), path_(std::move(path)) {}
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
};

errors::Error MakePathError(std::string op, std::string path, int errnum);

/// Runs `fn` on a short-lived thread of its own whose file-system identity is `id` (fsuid, fsgid,
/// no supplementary groups) and gives what `fn` gives. The thread ends before RunAs returns, so no
/// other thread of the process ever holds that identity; the caller's identity is never touched.
/// Dropping a file-system uid of 0 also drops the file-system capabilities, so permission checks
/// are the user's own. Needs the privilege to change identities; without it RunAs fails before
/// `fn` runs. An exception escaping `fn` is passed on to the caller.
errors::Error RunAs(const Identity& id, const std::function<errors::Error()>& fn);

/// Where file-system steps on a task's files happen, and as whom. Not a folder handle: every step
/// names its own path.
///
/// Plain (default-constructed): each step is the ordinary path-based call of the process's own
/// account. Owned: each step runs under RunAs with the owner's identity, and the path is opened
/// one component at a time without following a symbolic link anywhere below `anchor` (the anchor
/// itself, an administrator-given folder such as a home folder, is opened normally when it
/// exists; a path outside it is walked from "/" or from the working folder, links refused
/// throughout). A component that is a link fails the step with "Too many levels of symbolic
/// links"; nothing is created through it.
///
/// Owned and anchored: as owned, but a path below `anchor` is walked from the open folder
/// `anchorDir` (a home opened once and checked, see OpenHomeFolder), so the way to the anchor is
/// never looked up again and no link on it is followed. A task's steps in a user's home use this
/// form: the plain owned form follows links on the way to its anchor. Only this form makes a
/// folder as root and hands it to the owner where the owner may not (in a folder below the
/// anchor that only root controls, as an earlier plugin left them); the plain owned form leaves
/// every step to the owner's own permissions.
///
/// Anchored: each step is made with the process's own account, and a path below `anchor` is
/// walked from the open folder `anchorDir` (a folder opened once and checked, see
/// OpenTrustedFolder) one component at a time without following a link; a path outside it is
/// walked from "/" or the working folder, links refused. The descriptor is shared by the copies.
/// An anchored tree may also hold one folder inside the anchor open (WithFolder, the task's own
/// folder): a path below that folder is walked from its descriptor instead, the same way.
class Tree {
 public:
  Tree() = default;
  Tree(Identity owner, std::string anchor);
  Tree(std::shared_ptr<const io::UniqueFd> anchorDir, std::string anchor);
  Tree(Identity owner, std::shared_ptr<const io::UniqueFd> anchorDir, std::string anchor);

  const std::optional<Identity>& Owner() const { return owner_; }

  /// This anchored tree, with `folder` (a folder below the anchor, opened as `folderDir` without
  /// following a link, and still there) as the start of every walk to a path below it. Steps on
  /// `folder` itself still start from the anchor. Only for an anchored tree: a plain or owned
  /// tree is given back unchanged.
  Tree WithFolder(std::shared_ptr<const io::UniqueFd> folderDir, const std::string& folder) const;

  /// Facts about `path` itself (a final link is described, not followed, in owned mode).
  errors::Result<struct stat> Stat(const std::string& path) const;
  /// Creates `path` and its missing ancestors with `mode` (less the creation mask); an existing
  /// folder is fine, anything else in the way is an error.
  errors::Error MkdirAll(const std::string& path, mode_t mode) const;
  /// Creates the folder `path`; an existing entry fails with EEXIST.
  errors::Error Mkdir(const std::string& path, mode_t mode) const;
  /// Sets the permissions of `path` exactly (the creation mask does not apply).
  errors::Error Chmod(const std::string& path, mode_t mode) const;
  /// Writes `data` to `path`, creating it with `mode` (less the creation mask) or truncating it.
  /// In owned mode only a regular file is written.
  errors::Error WriteFile(const std::string& path, std::string_view data, mode_t mode) const;
  /// Removes the file (or link) `path`.
  errors::Error Remove(const std::string& path) const;
  /// Removes the empty folder `path`.
  errors::Error RemoveDir(const std::string& path) const;

  /// Makes the folder `path` and locks it in one step (see safefs::CreateLockedFolder); in owned
  /// and anchored mode a folder that only root controls below the anchor gets it made as root and
  /// handed to the owner, as Mkdir does. Gives the folder's descriptor, which holds the lock.
  errors::Result<io::UniqueFd> CreateLockedFolder(const std::string& path, mode_t mode,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  int interruptFd) const;
  /// Removes the folder `path` with everything in it on its file system (see
  /// safefs::RemoveFolderTree).
  RemovalReport RemoveFolderTree(const std::string& path, const RemovalBounds& bounds) const;
  /// Sweeps the folder `base` (see SweepUnlockedFolders) for folders of the tree's owner (the
  /// process's own user in a plain or anchored tree; `rules.owner` is set here).
  SweepReport Sweep(const std::string& base, SweepRules rules) const;

 private:
  bool plain() const { return !owner_ && !anchorDir_; }
  int anchorFd() const { return anchorDir_ ? anchorDir_->get() : -1; }
  int folderFd() const { return folderDir_ ? folderDir_->get() : -1; }
  errors::Error inMode(const std::function<errors::Error()>& fn) const;
  errors::Error reported(const errors::Error& err, const std::string& path) const;

  std::optional<Identity> owner_;
  std::shared_ptr<const io::UniqueFd> anchorDir_;
  std::string anchor_;
  std::shared_ptr<const io::UniqueFd> folderDir_;
  std::string folder_;
};

}  // namespace safefs
