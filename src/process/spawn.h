#pragma once

// Internal to the process package: owned descriptors and the raw spawn of one child.

#include <sys/types.h>

#include <string>

#include "process/process.h"
#include "support/errors/error.h"
#include "support/errors/result.h"
#include "support/io/fd.h"

namespace process::detail {

using io::UniqueFd;

/// The errno text in lower case ("permission denied", "no such file or directory"); "errno N"
/// for numbers without a description.
std::string ErrnoText(int errnum);

/// A failed system call of the process module: "<what>: <errno text>" with the errno text in
/// lower case, as start and wait errors read. The errno stays readable with errors::ErrnoOf.
class ProcessSysError final : public errors::SystemError {
 public:
  using SystemError::SystemError;
  std::string Text() const override;
};

/// Builds a ProcessSysError.
errors::Error SysError(std::string what, int errnum);

/// What the child is made of; all pointers stay valid across the call.
struct SpawnRequest {
  const char* path = nullptr;         // what execve gets
  char* const* argv = nullptr;        // null-terminated
  char* const* envp = nullptr;        // null-terminated
  const Identity* identity = nullptr;  // null: keep the plugin's identity
  bool newSession = false;             // setsid in the child
  bool killWithParent = false;         // PR_SET_PDEATHSIG SIGKILL in the child
};

/// A started child: its pid and the parent's (non-blocking, close-on-exec) read ends of its
/// standard output and standard error.
struct Spawned {
  pid_t pid = -1;
  UniqueFd stdoutRead;
  UniqueFd stderrRead;
};

/// Starts the child. The error is the bare cause ("exec failed: permission denied",
/// "pipe: too many open files", ...), always a ProcessSysError; a child that failed before exec
/// has been reaped already.
errors::Result<Spawned> Spawn(const SpawnRequest& request);

}  // namespace process::detail
