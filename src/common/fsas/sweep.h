#pragma once

// Script folders that outlive a killed plugin. Each task holds an exclusive lock on its own
// folder for its whole life (flock on a descriptor of the folder); a later plugin removes the
// folders whose lock is free, so a folder left by a plugin that was killed (SIGKILL cannot be
// caught) goes at the next start, and no live task's folder is ever touched.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/io/fd.h"

namespace fsas {

/// Creates the folder `name` inside the folder `base` with `mode` (less the creation mask), opens
/// it without following a link and takes an exclusive lock on it, held while `out` stays open.
/// An existing entry fails with EEXIST ("mkdir <shownBase>/<name>: File exists") and is left
/// alone; after a later failure the new folder is removed again.
errors::Error CreateLockedFolder(int base, const std::string& shownBase, const std::string& name, mode_t mode,
                                 io::UniqueFd& out);

/// Removes everything inside the folder open as `folder` (a descriptor of the folder itself),
/// through descriptors: links are removed, never followed. Nesting deeper than 64 folders is
/// left in place (the removal of the folder itself then fails).
errors::Error RemoveContents(int folder, const std::string& shown);

/// Removes the folder `name` of `base` with everything in it (see RemoveContents).
errors::Error RemoveFolderTree(int base, const std::string& shownBase, const std::string& name);

/// What a sweep did: folders removed, and the first failure (the sweep goes on past failures).
struct SweepReport {
  std::size_t removed = 0;
  errors::Error firstError;
};

/// Removes the folders of `base` whose name starts with `prefix` and that no live task holds: a
/// real folder (not a link), owned by the process's own user, whose lock is free and which was
/// last modified at least `minAge` ago (a folder made a moment ago may not be locked yet). Each
/// is removed while the sweep holds its lock, so two sweeps never work on one folder.
/// `baseFacts`, when given, is the status of `base` taken when it was opened (see
/// OpenTrustedFolder): a base that held no folder then is not read at all.
SweepReport SweepUnlockedFolders(int base, const std::string& shownBase, std::string_view prefix,
                                 std::chrono::seconds minAge, const struct stat* baseFacts = nullptr);

}  // namespace fsas
