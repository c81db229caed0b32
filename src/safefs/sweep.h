#pragma once

// Removing script folders, the task's own and those that outlive a killed plugin. Each task holds
// an exclusive lock on its own folder for its whole life (flock on a descriptor of the folder). A
// folder is made and locked in one step as far as a sweep can see: under a shared lock on the
// base folder, which a sweep takes exclusively (without waiting) before it tries a folder's lock.
// So a later plugin removes only folders whose lock is free and that nobody is between making
// and locking: a folder left by a plugin that was killed (SIGKILL cannot be caught) goes, and no
// live task's folder is ever touched, however long its plugin stalls.
//
// Every removal stays on the file system of the folder it removes: it never follows a link, never
// enters a mount point (a different device or a different mount, which also tells a bind mount
// of a folder of the same file system), and leaves a mount point with all below it in place. It
// is bounded: it ends at a deadline or when asked to stop, and what is left goes at a later sweep.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "support/io/fd.h"

namespace safefs {

/// How long a removal may go on: until `deadline`, and while `stop` (when set) says no. Checked
/// between entries; the default bounds nothing.
struct RemovalBounds {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::function<bool()> stop;
  bool Over() const;
};

/// What a removal did. `left` counts the entries that stayed for good (they could not be
/// removed, lie deeper than the walk goes, or are mount points); what a bound cut off is not
/// counted, `stopped` says so. `mountPoints` names each mount point left alone.
struct RemovalReport {
  bool gone = false;
  bool stopped = false;
  std::size_t left = 0;
  std::vector<std::string> mountPoints;
  errors::Error firstError;
};

/// Removes the empty folder `name` of the open folder `dir`: 0, or -1 with errno set. The default
/// is unlinkat with AT_REMOVEDIR.
using RemoveFolderStep = std::function<int(int dir, const std::string& name)>;

/// Creates the folder `name` inside the folder `base` with `mode` (less the creation mask), opens
/// it without following a link and takes an exclusive lock on it, held while the descriptor it
/// gives stays open; all while holding a shared lock on `base`, waited for until `deadline` (or until `interruptFd`,
/// when not -1, becomes readable). An existing entry fails with EEXIST ("mkdir <shownBase>/<name>:
/// File exists") and is left alone; after a later failure the new folder is removed again.
/// `makeFolder`, when set, replaces mkdirat for the creation (0, or -1 with errno).
errors::Result<io::UniqueFd> CreateLockedFolder(int base, const std::string& shownBase, const std::string& name,
                                                mode_t mode, std::chrono::steady_clock::time_point deadline,
                                                int interruptFd, const std::function<int()>& makeFolder = {});

/// Removes everything inside the folder open as `folder` (a descriptor of the folder itself) that
/// lies on its file system, through descriptors, within `bounds`. Nesting deeper than 64 folders
/// is left in place.
RemovalReport RemoveContents(int folder, const std::string& shown, const RemovalBounds& bounds = {});

/// Removes the folder `name` of `base` with everything in it (see RemoveContents). A `name` that
/// is itself a mount point is left alone whole.
RemovalReport RemoveFolderTree(int base, const std::string& shownBase, const std::string& name,
                               const RemovalBounds& bounds = {}, const RemoveFolderStep& removeFolder = {});

/// Which folders a sweep takes and how far it goes.
struct SweepRules {
  std::string_view prefix;
  /// Only folders last modified at least this long ago (also a guard against plugins that make
  /// folders without the base folder's lock).
  std::chrono::seconds minAge{0};
  /// Only folders owned by this user.
  uid_t owner = 0;
  RemovalBounds bounds;
  RemoveFolderStep removeFolder;
};

/// A stale folder that could not be removed whole because of an error, for the log (one that
/// only mount points keep is named by them alone).
struct StuckFolder {
  std::string path;
  std::size_t left = 0;
  errors::Error firstError;
};

/// What a sweep did. `busy` counts candidates skipped because someone was making a folder at the
/// moment (they are tried again at the next sweep).
struct SweepReport {
  std::size_t removed = 0;
  std::size_t busy = 0;
  bool stopped = false;
  std::vector<StuckFolder> stuck;
  std::vector<std::string> mountPoints;
  errors::Error firstError;  // the base folder could not be read or locked
};

/// Removes the folders of `base` whose name starts with `rules.prefix` and that no live task
/// holds: a real folder (not a link), owned by `rules.owner`, old enough, whose lock is free while
/// the base folder's lock is held exclusively. Each is removed while the sweep holds its lock, so
/// two sweeps never work on one folder. Ends early at the bounds; a later sweep goes on.
/// `baseFacts`, when given, is the status of `base` taken when it was opened (see
/// OpenTrustedFolder): a base that held no folder then is not read at all.
SweepReport SweepUnlockedFolders(int base, const std::string& shownBase, const SweepRules& rules,
                                 const struct stat* baseFacts = nullptr);

}  // namespace safefs
