#pragma once

#include <sys/stat.h>

// Folders that only root controls: the base folder of the plugin's own script folders and of its
// state file. A privileged process that works by path in a folder someone else controls can be
// redirected (a folder swapped for a link between two steps) onto any file of the machine.

#include <sys/types.h>

#include <string>

#include "common/errors/error.h"
#include "common/io/fd.h"

namespace fsas {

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
/// When `facts` is given it receives the status of the opened folder, taken from the descriptor
/// during the walk (no extra call).
errors::Error OpenTrustedFolder(const std::string& path, mode_t mode, io::UniqueFd& out,
                                struct stat* facts = nullptr);

/// The same walk with an explicit choice of checking (tests; the plugin uses OpenTrustedFolder).
errors::Error OpenTrustedFolder(const std::string& path, mode_t mode, bool check, io::UniqueFd& out,
                                struct stat* facts = nullptr);

/// The absolute, cleaned form of `path` against the working folder (no link resolved).
errors::Error AbsolutePath(const std::string& path, std::string& out);

}  // namespace fsas
