#pragma once

#include <sys/stat.h>

// Folders that only root controls: the base folder of the plugin's own script folders and of its
// state file. A privileged process that works by path in a folder someone else controls can be
// redirected (a folder swapped for a link between two steps) onto any file of the machine.

#include <sys/types.h>

#include <string>

#include "support/errors/result.h"
#include "support/io/fd.h"
#include "users/passwd.h"

namespace safefs {

/// A folder opened by OpenTrustedFolder: its O_PATH descriptor and its status, taken from the
/// descriptor during the walk (no call of its own).
struct TrustedFolder {
  io::UniqueFd dir;
  struct stat facts {};
};

/// Opens the folder `path` (absolute, or relative to the working folder) as an O_PATH descriptor,
/// creating the missing folders on the way with `mode` (less the creation mask) through the
/// descriptors of the walk, never by path.
///
/// When the process runs as root, every folder from "/" down to `path`, `path` included, must be
/// owned by root and not writable by group or others; a root-owned folder with the sticky bit
/// (such as /tmp) may be writable by all, since nobody but root can then replace root's entries in
/// it, and the entry after it must be root's like every other. A symbolic link on the way is
/// followed only when root owns it (it then lies in a folder that passed the same test), and its
/// target is walked and checked the same way. When not running as root nothing is checked (such a
/// process cannot be turned against another account's files), but links are still resolved in the
/// walk. Errors:
///   "<path> refused: <folder> is owned by uid N, not root"
///   "<path> refused: <folder> is writable by group or others"
///   "<path> refused: <folder> is not a folder"
///   "<path> refused: <folder> is a symbolic link owned by uid N, not root"
/// or a PathError of the step that failed ("mkdir <folder>: ...", "open <folder>: ...").
errors::Result<TrustedFolder> OpenTrustedFolder(const std::string& path, mode_t mode);

/// Opens the home folder `path` of the account `owner` (absolute, or relative to the working
/// folder) as an O_PATH descriptor: the start of the steps made below it with the owner's
/// identity (see Tree). The way to the home is held to the rules above whoever the process runs
/// as, except that nothing on it is made: every folder above the home root's and writable by
/// nobody else (a root-owned sticky folder excepted), a link anywhere on the way, the home's own
/// entry included, followed only when root owns it. The folder reached last is the home: it must
/// be a folder owned by `owner.uid`; whether others may write in it is the owner's affair. A
/// missing home entry is made with `mode` (less the creation mask) with the owner's file-system
/// identity, so only where the owner could make it itself. Errors: those of OpenTrustedFolder,
///   "<path> refused: <folder> is owned by uid N, not the user's uid M"
///   "open <folder>: No such file or directory" (a missing folder above the home)
///   "mkdir <home>: <system text>" (the owner could not make its home).
errors::Result<io::UniqueFd> OpenHomeFolder(const std::string& path, const users::Identity& owner, mode_t mode);

/// The same walk with an explicit choice of checking (tests; the plugin uses OpenTrustedFolder).
errors::Result<TrustedFolder> OpenTrustedFolder(const std::string& path, mode_t mode, bool check);

/// The absolute, cleaned form of `path` against the working folder (no link resolved).
errors::Result<std::string> AbsolutePath(const std::string& path);

}  // namespace safefs
