#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/errors/error.h"
#include "common/io/io.h"
#include "common/plugin/protocol/model.h"
#include "common/runtime/logger/logger.h"
#include "model/config.h"

namespace listeners {

/// What the receiving task hands to the main task: the request, or the error that kept it from
/// being read. Exactly one of the two is set.
struct Received {
  std::shared_ptr<protocol::Request> request;
  errors::Error err;
};

/// The one-slot hand-over between the receiving task and the main task of one listener run. The
/// receiving task puts at most one entry in and never waits; the main task waits for it up to a
/// deadline on the steady clock. Shared by both tasks through a shared pointer, so that a
/// receiving task left blocked on a silent input outlives the listener safely.
class RequestQueue {
 public:
  /// Puts the entry into the free slot and wakes the waiter; false (entry dropped) when the slot
  /// is already taken.
  bool Put(Received entry);
  /// The entry, as soon as there is one; none when `deadline` passes first. A deadline already
  /// past still takes an entry that is waiting.
  std::optional<Received> WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<Received> slot_;
};

/// Standard input as the listener reads the request from it: reads go to the underlying stream,
/// but once `Bound` has set a deadline, a read that finds no data by then fails instead of
/// waiting on. The request timer covers the wait for the request head; bounding the later reads
/// of its body by the same deadline keeps a body that never comes (a "Content-Length" larger than
/// what the broker sends, on an input it keeps open) from holding the plugin for good. Data that
/// is already there is still read after the deadline. Before `Bound`, reads wait as long as the
/// stream does.
class RequestInput final : public io::Reader {
 public:
  /// `fd` is the descriptor `inner` reads from; it is watched for data, never closed.
  RequestInput(std::shared_ptr<io::Reader> inner, int fd);

  void Bound(std::chrono::steady_clock::time_point deadline);
  std::size_t Read(char* buf, std::size_t n, errors::Error& err) override;

 private:
  std::shared_ptr<io::Reader> inner_;
  int fd_;
  std::atomic<bool> bounded_{false};
  std::atomic<std::chrono::steady_clock::rep> deadline_{0};
};

/// The request listener of one plugin run: binds the raw HTTP exchange to the standard streams,
/// routes the configured command path to the command handler, waits for the one request under
/// the request timeout and writes exactly one response: the handler's, or a coded error response
/// (status 404 or 500, "Quillaris-Plugin-Broker-Path" "/errors"). It never loops: one request,
/// then `Process` returns. It is not reusable across runs and not thread-safe itself; only its
/// receiving task runs beside it, and that task shares nothing with it but the queue, the
/// exchange and the logger.
class Server {
 public:
  Server(model::ConfigPtr cfg, logger::LogPtr log);

  /// Serves one request on standard input and standard output, then returns.
  void Process();

  /// The listener's steps; `Process` runs registerRoutes and handleRequest on the exchange of the
  /// standard streams. Tests set `server` to an exchange of their own and may register a handler
  /// of their own for the configured path.
  void registerRoutes();
  void registerRoutes(protocol::HandleRoute handle);
  void handleRequest();
  void executeRequest(protocol::Request& request);
  void sendErrorResponse(protocol::ResponseStatus status, std::shared_ptr<protocol::Response> response,
                         const errors::Error& err, std::string_view category, std::string_view transactionID);

  /// The receiving task's body: reads one request and hands it, or the read error, to the queue.
  /// A crash (an exception escaping the read) is caught and logged by recoverReceiveRequest and
  /// leaves the queue empty.
  static void receiveRequest(const std::shared_ptr<protocol::Server>& exchange, const logger::LogPtr& log,
                             const std::shared_ptr<RequestQueue>& queue);
  static void recoverReceiveRequest(const logger::LogPtr& log, const errors::Error& crash);

  std::shared_ptr<protocol::Server> server;
  /// The input under `server`, when the listener made the exchange itself: handleRequest bounds
  /// its reads by the request deadline once the request has been taken. Absent: nothing is
  /// bounded.
  std::shared_ptr<RequestInput> input;
  model::ConfigPtr Cfg;
  logger::LogPtr Logger;

 private:
  errors::Error send(protocol::Response& response);

  std::mutex writeMu_;  // responses leave one at a time
};

/// How long the listener waits for the request: the configured duration text, 5 seconds when it
/// cannot be read (which the caller logs).
std::chrono::nanoseconds RequestWait(std::string_view configured, errors::Error& parseErr);

}  // namespace listeners
