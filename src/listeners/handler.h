#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/errors/error.h"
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
