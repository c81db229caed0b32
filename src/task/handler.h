#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "support/errors/error.h"
#include "support/errors/result.h"
#include "support/io/io.h"
#include "http/exchange.h"
#include "support/io/stall_writer.h"
#include "task/context.h"

namespace task {

/// Standard input as the listener reads the request from it: reads go to the underlying stream,
/// but once `Bound` has set a deadline, a read that finds no data by then fails instead of
/// waiting on (and `TimedOut` says so from then on). The listener bounds the whole request by
/// the request timeout: the head, and the later reads of its body (a "Content-Length" larger
/// than what the broker sends, on an input it keeps open, must not hold the plugin for good).
/// Data that is already there is still read after the deadline. Before `Bound`, reads wait as
/// long as the stream does. One thread only.
class RequestInput final : public io::Reader {
 public:
  /// `fd` is the descriptor `inner` reads from; it is watched for data, never closed. `stopFd`
  /// (when not -1) is watched beside it while reads are bounded: once it is readable (the plugin
  /// is asked to end) a read fails with the termination error instead of waiting on.
  RequestInput(std::shared_ptr<io::Reader> inner, int fd, int stopFd = -1);

  void Bound(std::chrono::steady_clock::time_point deadline);
  /// True once a read has failed because the deadline passed.
  bool TimedOut() const { return timedOut_; }
  /// True once a read has failed because the plugin is asked to end.
  bool Stopped() const { return stopped_; }
  std::size_t Read(char* buf, std::size_t n, errors::Error& err) override;

 private:
  std::shared_ptr<io::Reader> inner_;
  int fd_;
  int stopFd_;
  bool bounded_ = false;
  bool timedOut_ = false;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};

/// The handler of the one request of a plugin run: reads the request from standard input under
/// the request timeout, on the calling thread, hands a request on the configured command path to
/// the command handler and writes exactly one response to standard output: the handler's, or a
/// coded error response (status 404 or 500, "Quillaris-Plugin-Broker-Path" "/errors"). It never
/// loops: one request, then `Serve` returns. It starts no thread. Not reusable across runs.
class RequestHandler {
 public:
  /// `ctx` is the task context of the run (its transaction identifier empty).
  explicit RequestHandler(TaskContext ctx);

  /// Serves one request on standard input and standard output, then returns.
  void Serve();

  /// The handler's steps; `Serve` sets the streams to the standard ones and runs handleRequest.
  /// Tests set the streams (and `input`, `output` where they are the bounded kinds) and `handle`
  /// to their own.
  void handleRequest();
  void executeRequest(http::Request& request);
  void sendErrorResponse(http::ResponseStatus status, const errors::Error& err, std::string_view category,
                         std::string_view transactionID);
  /// Logs `err` under `category` and writes it as the coded answer of `status`, whatever is
  /// pending.
  void writeErrorResponse(http::ResponseStatus status, const errors::Error& err, std::string_view category,
                          std::string_view transactionID);
  /// When the plugin has been asked to end (SIGTERM, SIGINT or SIGHUP pending), writes the coded
  /// answer of that, status 500 with "ErrScriptingTerminated" and "terminated by signal <NAME>"
  /// beneath it, and gives true; otherwise gives false and hands the signals back their default
  /// action for the write of the answer that follows.
  bool answerTermination(std::string_view transactionID);
  /// Writes the coded answer of a pending request to end (as answerTermination) and gives true;
  /// gives false, changing nothing, when none is pending.
  bool writeTerminationAnswer(std::string_view transactionID);
  /// Writes the handler's answer and then settles it (http::Response::Settle), told whether it
  /// went out whole. A request to end that comes meanwhile stops the write when `output` can
  /// watch for it, and ends the plugin once the answer is settled; otherwise the signals get their
  /// default action back before the write, as answerTermination gives them.
  void sendAnswer(http::Response& response, std::string_view transactionID);
  /// Writes one response to `responseStream`.
  errors::Error writeResponse(http::Response& response);

  /// Called with a request on the configured command path: the command handler.
  http::HandleRoute handle;
  /// Where the request is read.
  std::shared_ptr<io::Reader> requestStream;
  /// Where the response is written.
  std::shared_ptr<io::Writer> responseStream;
  /// The request stream when it is bounded: handleRequest bounds its reads by the request
  /// deadline, and a read that ran into it answers "ErrRequestNotReceive". Absent: nothing is
  /// bounded.
  std::shared_ptr<RequestInput> input;
  /// The response stream when it is standard output: the write of the answer can stop on a
  /// request to end. Absent: the signals' default action ends such a write.
  std::shared_ptr<io::StallBoundWriter> output;
  TaskContext ctx;
};

/// How long the listener waits for the request when the configured duration text cannot be read.
inline constexpr std::chrono::seconds kDefaultRequestWait{5};

/// How long the listener waits for the request: the configured duration text, or the reading
/// error (the caller logs it and waits kDefaultRequestWait).
errors::Result<std::chrono::nanoseconds> RequestWait(std::string_view configured);

}  // namespace task
