#pragma once

// Starting child processes: the one place in the plugin that spawns anything (interpreter probes,
// syntax checks, script runs, the `who` lookup).
//
// How a child is made:
//  * A program name without '/' is looked up on the plugin's own search path (its PATH at the time
//    of the call, kDefaultSearchPath when PATH is unset or empty) in the parent, before spawning.
//    Empty and relative entries of PATH are skipped: a root process must not pick up a program
//    from whatever folder it happens to be working in.
//  * The child is made with clone(CLONE_VM|CLONE_VFORK) on a stack of its own, so the cost does not
//    grow with the parent's memory the way a fork does. Every signal is blocked in the calling
//    thread across the spawn. Between clone and exec the child only makes raw system calls, in this
//    order: every signal disposition back to default, an empty signal mask, standard input from
//    /dev/null and the two output pipes on 1 and 2, close-on-exec set on every other descriptor,
//    then (with an Identity) setgroups(0), setgid, setuid, then execve. On request a session of
//    its own (setsid, right after the signal mask) and the parent-death signal (after the ids). A failing step is
//    reported to the parent as stage plus errno over a close-on-exec pipe and becomes the start error.
//  * argv[0] is the program as given; the environment is inherited or exactly Options::env; the
//    working folder is inherited; the child stays in the plugin's process group.
//
// How a run ends ("complete"): the child has exited and been reaped AND both output pipes have
// reached end of file, so output of a background process that holds the pipes is still captured.
// A deadline or Kill() ends draining early: once the interpreter has been reaped after a kill, the
// pipes are read for what is already in them and then closed, so a grandchild holding them cannot
// hold the run. When the deadline passes after the interpreter has already exited but something
// else still holds the pipes, draining stops at the deadline (nothing is killed then).
// A killed child is waited for a short while (two seconds); one that a kill does not end by then
// (stuck in the kernel) ends Wait with a wait error and is left to the destructor.
// The child is always reaped (waitpid retried on EINTR); only the interpreter's own pid is ever
// signalled, and never after it was reaped.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "support/io/buffer.h"
#include "users/passwd.h"

namespace process {

/// Search path used when the plugin's PATH is unset or empty.
inline constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

/// The identity a child takes on (see users::Identity): no supplementary groups at all.
using Identity = users::Identity;

/// What to start. `program` without '/' is looked up on the search path; with '/' it is used as
/// given (relative to the working folder). `env` absent inherits the plugin's environment; present
/// (even empty) it is exactly the child's environment. `identity` absent keeps the plugin's own.
struct Options {
  std::string program{};
  std::vector<std::string> args{};  // argv[1..]; argv[0] is `program`
  std::optional<std::vector<std::string>> env{};
  std::optional<Identity> identity{};
  /// Starts the child in a session of its own (setsid, made before the identity is dropped): it
  /// has no controlling terminal, and a signal to the plugin's process group does not reach it.
  bool newSession = false;
  /// The child gets SIGKILL when the thread that started it ends (so start it on a thread that
  /// lives as long as the run: the plugin's main thread). Set after the identity change, which
  /// would clear it; a child whose parent is gone by then ends before exec.
  bool killWithParent = false;
  /// A descriptor that, once readable, stops the run as Kill does: SIGKILL to the child, and Wait
  /// ends once it is reaped (Outcome::interrupted). Wait only polls it: it is neither read nor
  /// closed, so every later wait on it sees it too. -1: none.
  int interruptFd = -1;
};

/// How a run ended. `started` false means `startError` says why it could not start (and nothing
/// else is meaningful). Otherwise `exited` with `exitStatus`, or `signal` (> 0) with `coreDumped`.
/// `exitStatus` is -1 and `signal` 0 while unknown (not started, the child collected by someone
/// else, or not ended a short while after its kill: see `waitError`). `deadlineExceeded` is set when the deadline passed before the
/// run was complete; `killedAtDeadline` when that passing is what sent SIGKILL.
struct Outcome {
  errors::Error startError{};
  bool started = false;
  bool exited = false;
  int exitStatus = -1;
  int signal = 0;
  bool coreDumped = false;
  bool deadlineExceeded = false;
  bool killedAtDeadline = false;
  /// The interrupt descriptor became readable before the run was complete.
  bool interrupted = false;
  errors::Error waitError{};
  /// Set when a capture could not keep every byte its stream carried (no memory or address space
  /// to grow it; the bytes were read and dropped so that the child was never blocked):
  /// "output could not be kept whole: N bytes of stdout dropped" (", M bytes of stderr", or
  /// "M bytes of stderr" alone). The captures are then not the child's output.
  errors::Error outputLost{};

  /// None for exit status 0; "exit status N"; "signal: killed", "signal: terminated", ...
  /// (with " (core dumped)" when it did); the start error; the wait error; or, before the exit
  /// status and signal, the output loss.
  errors::Error Err() const;
};

/// "killed" for SIGKILL, "segmentation fault" for SIGSEGV, ...; "signal N" for numbers without a
/// name.
std::string SignalText(int signal);

/// The path `program` runs from, looked up on `searchPath` (a colon-separated list; empty means
/// kDefaultSearchPath). A name with '/' is given back unchanged. The first entry holding a regular
/// file with an execute bit wins. Errors: `cannot start "<program>": empty program name`,
/// `cannot start "<program>": not found on the search path`, or, when the only match is not
/// executable, `cannot start "<program>": "<path>" is not executable`.
errors::Result<std::string> LookPath(std::string_view program, std::string_view searchPath);

/// The plugin's search path at this moment: PATH, or kDefaultSearchPath when unset or empty.
std::string SearchPath();

/// One child process, started once, waited for once, with both output streams captured into
/// growing in-memory buffers. Used from one thread: Start and Wait block that thread (Wait in
/// ppoll against the deadline), and nothing else runs while Wait does. Not copyable or movable.
/// Destroying a Process whose child has not been reaped kills and reaps it (a child that does not
/// die within a short while is handed to a detached reaper thread, so destruction never hangs).
class Process {
 public:
  /// Resolves the program at once (Path and String describe the prepared command); a lookup
  /// failure is reported by Start. `deadline` is enforced by Wait.
  explicit Process(Options options, std::optional<Deadline> deadline = std::nullopt);
  /// For tests: `watchExitWithPidfd` false makes Wait notice the child's end by polling waitpid,
  /// the way it must on kernels without pidfd_open; `killSignal` is sent instead of SIGKILL by
  /// Wait and Kill, so that a child can outlive its kill.
  Process(Options options, std::optional<Deadline> deadline, bool watchExitWithPidfd, int killSignal = SIGKILL);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  /// Starts the child. Errors (also kept as Outcome::startError): the lookup errors of LookPath,
  /// `cannot start "<program>": exec failed: <errno text>`,
  /// `cannot start "<program>": identity uid=U gid=G refused at <setgroups|setgid|setuid>: <errno text>`,
  /// `cannot start "<program>": <pipe|open /dev/null|clone|...>: <errno text>`,
  /// `cannot start "<program>": already started`.
  errors::Error Start();

  /// Drains both streams until the run is complete or the deadline, the interrupt descriptor or
  /// an earlier Kill ends it, reaps the child and gives the outcome. A child that a kill has not
  /// ended a short while after it is not waited for further: the outcome's wait error is then
  /// "wait: the child has not ended after SIGKILL". A second call gives the same outcome. Without
  /// a successful Start it gives the start error at once.
  Outcome Wait();

  /// Sends SIGKILL to the child unless it has been reaped; a Wait after it stops draining once the
  /// child is reaped (what is already in the pipes is still taken). Errors: "process not
  /// started", "process already finished", or the kill error.
  errors::Error Kill();

  bool Started() const;
  /// The child's pid; -1 before a successful Start.
  pid_t Pid() const;

  /// Hands the captures over without copying them (meant for after Wait).
  io::Buffer TakeStdout();
  io::Buffer TakeStderr();

  /// The program's resolved path (the name as given when the lookup failed).
  const std::string& Path() const;
  /// The full argument vector, program name first.
  const std::vector<std::string>& Argv() const;
  /// The prepared command as text: resolved path and arguments separated by blanks.
  std::string String() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

/// A run from start to end: how it ended and what it wrote on each stream (empty when it did not
/// start).
struct Finished {
  Outcome outcome{};
  io::Buffer out{};
  io::Buffer err{};
};

/// Starts `options` and waits for it to complete (or the deadline).
Finished Run(const Options& options, std::optional<Deadline> deadline = std::nullopt);

}  // namespace process
