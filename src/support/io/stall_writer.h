#pragma once

#include <chrono>
#include <string_view>

#include "support/io/fd.h"
#include "support/io/io.h"

namespace io {

/// How long the answer may wait for the broker to take any byte of it before its write gives up.
/// It bounds a stall, not the answer: every byte taken starts it again, so a broker that keeps
/// reading, however slowly, gets an answer of any size (hundreds of megabytes). A minute of not a
/// single byte is far beyond a busy endpoint's pauses and still ends a hung broker's plugin. The
/// request timeout is no fit here: it may be "0s", and its wait is for the request, not the answer.
inline constexpr std::chrono::seconds kAnswerStall{60};

/// Writes a descriptor whose reader may stop reading (standard output into the broker's pipe)
/// without waiting on it for good: a write gives up with an error once the reader has taken no
/// byte for the stall bound; every byte taken starts the bound again. Only a pipe, a FIFO or a
/// socket waits on a reader: a pipe is written through a non-blocking open file description of
/// its own (the one behind the descriptor is shared with whoever handed it over and keeps its
/// flags), a socket with non-blocking sends. Anything else (a regular file, a terminal, /dev/null)
/// is written with plain blocking writes, as is a pipe that cannot be opened anew. A reader that
/// has gone gives the write error EPIPE. While StopOnTermination is on, a request to end the
/// plugin ends a write at once instead. Unbuffered; does not own the descriptor. One thread only.
class StallBoundWriter final : public Writer {
 public:
  StallBoundWriter(int fd, std::chrono::milliseconds stall);
  StallBoundWriter(const StallBoundWriter&) = delete;
  StallBoundWriter& operator=(const StallBoundWriter&) = delete;

  errors::Error Write(std::string_view data) override;
  /// While on, a pending request to end the plugin (process::TerminationFd() readable) ends a write with
  /// the termination error ("terminated by signal SIGTERM"), before its next step and in its wait
  /// for the reader, so that the caller may finish what depends on the answer before the signal
  /// takes effect. Gives false and stays off when this writer cannot watch for it (plain blocking
  /// writes, or termination not installed); the caller then relies on the signal's default action.
  bool StopOnTermination(bool on);
  /// The error of a write that the reader left without taking a byte for `stall`:
  /// "write: the broker took no part of the answer for 60s".
  static errors::Error StallError(std::chrono::milliseconds stall);

 private:
  enum class Kind { Plain, Pipe, Socket };

  int fd_;
  Kind kind_ = Kind::Plain;
  UniqueFd pipe_;  // the pipe's own non-blocking description (Kind::Pipe)
  std::chrono::milliseconds stall_;
  int stopFd_ = -1;  // the termination descriptor while StopOnTermination is on
};

}  // namespace io
