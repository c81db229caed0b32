#pragma once

// The plugin's requests to end: SIGTERM, SIGINT and SIGHUP, taken as data instead of by their
// default action, so that a run they interrupt still ends cleanly (its interpreter killed, its
// folder removed, one answer written). While they are taken over, the signals stay blocked in
// every thread; a pending one makes TerminationFd() readable, which the waits of the task path
// watch beside their own descriptors. Nothing consumes a pending signal: every later wait sees it
// too.
//
// The signal mask is state of the whole process, so this is one process-wide switch rather than
// an object: TakeTerminationSignals is called once, first thing in main, before any thread is
// started (threads inherit the mask of the thread that starts them; a thread that does not block
// the signals would take one with its default action). Children get an empty mask and default
// dispositions from Process, so a script receives these signals as usual.

#include "support/errors/error.h"

namespace process {

/// Takes the three signals over: blocks them in the calling thread and opens a close-on-exec
/// signalfd for them. A signal that the plugin was started with ignored (under nohup, say) stays
/// ignored and is not taken. Error (the signals then keep their default action): the signalfd
/// could not be made. A second call does nothing.
errors::Error TakeTerminationSignals();

/// The signalfd, readable while a request to end is pending; -1 when not installed.
int TerminationFd();

/// The pending request's signal number (the lowest one when several are pending); 0 when none or
/// when not installed. The signal stays pending.
int TerminationPending();

/// "terminated by signal SIGTERM" and so on.
errors::Error TerminationError(int signal);

/// Gives the signals back their default action: for the end of a task, once nothing is left that a
/// request to end must not cut short (the answer written and settled), or before a write of the
/// answer that could not watch TerminationFd() and must stay endable by them. A request pending
/// at this moment ends the process at once. Only the calling thread's mask changes; other threads
/// keep blocking them, so a later signal is taken by this thread. Does nothing when not installed.
void ReleaseTerminationSignals();

/// Takes the signals over again in the calling thread after ReleaseTerminationSignals, for work
/// that a request to end must stop at a point of its choosing rather than cut anywhere (the
/// clean-up after the answer): such a request is then pending, as before the release, until the
/// next release. Gives whether they had been released (false when they were still taken over, or
/// not installed).
bool HoldTerminationSignals();

}  // namespace process
