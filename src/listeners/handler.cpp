#include "listeners/handler.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "common/exception/exception.h"
#include "common/exec/with/recover.h"
#include "common/plugin/protocol/headers.h"
#include "common/plugin/protocol/http/server.h"
#include "common/pluginUtils/stdIOReaderWriterImpl.h"
#include "common/timeutil/duration.h"
#include "listeners/command.h"

namespace listeners {

namespace {

constexpr std::chrono::seconds kDefaultRequestWait{5};
// Far enough to mean "never" for a one-shot process, near enough that adding it to the steady
// clock cannot overflow.
constexpr std::chrono::hours kLongestWait{24 * 365 * 100};

constexpr std::string_view kErrorsBrokerPath = "/errors";
constexpr std::string_view kCommunicationError = "COMMUNICATION_ERROR";
constexpr std::string_view kValidationError = "VALIDATION_ERROR";
constexpr std::string_view kExecutionError = "EXECUTION_ERROR";
constexpr std::string_view kBodyNotReceived = "request body not received within the request timeout";

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::nanoseconds wait) {
  const auto now = std::chrono::steady_clock::now();
  if (wait <= std::chrono::nanoseconds::zero()) return now;
  if (wait > kLongestWait) wait = kLongestWait;
  return now + wait;
}

}  // namespace

bool RequestQueue::Put(Received entry) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (slot_.has_value()) return false;
    slot_ = std::move(entry);
  }
  ready_.notify_one();
  return true;
}

std::optional<Received> RequestQueue::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!ready_.wait_until(lock, deadline, [this] { return slot_.has_value(); })) return std::nullopt;
  std::optional<Received> entry = std::move(slot_);
  slot_.reset();
  return entry;
}

std::chrono::nanoseconds RequestWait(std::string_view configured, errors::Error& parseErr) {
  timeutil::Duration wait{};
  parseErr = timeutil::ParseDuration(configured, wait);
  if (parseErr) return kDefaultRequestWait;
  return wait;
}

RequestInput::RequestInput(std::shared_ptr<io::Reader> inner, int fd) : inner_(std::move(inner)), fd_(fd) {}

void RequestInput::Bound(std::chrono::steady_clock::time_point deadline) {
  deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  bounded_.store(true, std::memory_order_release);
}

std::size_t RequestInput::Read(char* buf, std::size_t n, errors::Error& err) {
  if (bounded_.load(std::memory_order_acquire)) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline{Clock::duration(deadline_.load(std::memory_order_relaxed))};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      const int waitMs = left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
      pollfd watch{fd_, POLLIN, 0};
      const int ready = ::poll(&watch, 1, waitMs);
      // Data, the end of the stream or a broken descriptor: the read itself reports which.
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
      if (ready == 0 && Clock::now() >= deadline) {
        err = errors::New(std::string(kBodyNotReceived));
        return 0;
      }
    }
  }
  return inner_->Read(buf, n, err);
}

Server::Server(model::ConfigPtr cfg, logger::LogPtr log) : Cfg(std::move(cfg)), Logger(std::move(log)) {}

void Server::Process() {
  input = std::make_shared<RequestInput>(pluginUtils::StandardIOReaderImpl().GetReader(), STDIN_FILENO);
  server = http::GetServer(input, pluginUtils::StandardIOWriterImpl().GetWriter());
  registerRoutes();
  handleRequest();
}

void Server::registerRoutes() {
  // The handler state is shared by the route for the one request of the run; Handle works on its
  // own copy of it.
  auto command = std::make_shared<Command>(newCommand(Cfg, logger::Get(), ""));
  registerRoutes([command](protocol::Request& request) { return command->Handle(request); });
}

void Server::registerRoutes(protocol::HandleRoute handle) {
  auto route = std::make_shared<protocol::Route>();
  route->Path = Cfg ? Cfg->PluginPath.Command : std::string();
  route->Handle = std::move(handle);
  server->RegisterRoutes({route});
}

void Server::handleRequest() {
  auto queue = std::make_shared<RequestQueue>();

  const std::string configured = Cfg ? Cfg->RequestTimeout : std::string();
  errors::Error parseErr;
  const std::chrono::nanoseconds wait = RequestWait(configured, parseErr);
  if (parseErr) {
    Logger->Error("", kCommunicationError, "failed to parse timeout: %s, error: %v", configured, parseErr);
  }
  const auto deadline = deadlineAfter(wait);

  // The receiving task may stay blocked on a silent standard input for good; it owns what it
  // uses and is detached, so that neither this listener nor the end of the process waits for it.
  try {
    std::thread([exchange = server, log = Logger, queue] { receiveRequest(exchange, log, queue); }).detach();
  } catch (const std::system_error& e) {
    const errors::Error cause = errors::New(e.what());
    Logger->Error("", "ErrorReceiveRequest", "err : %v", cause);
    sendErrorResponse(500, nullptr, exception::New("ErrScriptingMsgListener", cause), kCommunicationError, "");
    return;
  }

  std::optional<Received> received = queue->WaitUntil(deadline);
  if (!received) {
    sendErrorResponse(500, nullptr, errors::New("ErrRequestNotReceive"), kCommunicationError, "");
    return;
  }
  if (received->err) {
    // The read failed: answer it now rather than after the timer. A second (timeout) response
    // would run into the first one's body, which has no length and ends only with the stream.
    sendErrorResponse(500, nullptr, received->err, kCommunicationError, "");
    return;
  }
  // The head came in time; its body, which the handler may still read, must come by the same
  // deadline.
  if (input) input->Bound(deadline);
  executeRequest(*received->request);
}

void Server::receiveRequest(const std::shared_ptr<protocol::Server>& exchange, const logger::LogPtr& log,
                            const std::shared_ptr<RequestQueue>& queue) {
  with::Recover(
      "receiveRequest", "",
      [&] {
        auto [request, err] = exchange->ReceiveRequest();
        if (err) {
          log->Error("", "ErrorReceiveRequest", "err : %v", err);
          queue->Put(Received{nullptr, exception::New("ErrScriptingMsgListener", err)});
          return;
        }
        queue->Put(Received{std::move(request), {}});
      },
      [log](std::string_view, errors::Error crash) { recoverReceiveRequest(log, crash); });
}

void Server::recoverReceiveRequest(const logger::LogPtr& log, const errors::Error& crash) {
  log->Error("", kCommunicationError, "failed to receive request, error: %v", crash);
}

void Server::executeRequest(protocol::Request& request) {
  const void* address = &request;
  if (!request.Route) {
    const errors::Error err = errors::New("ErrInvalidPluginPath");
    Logger->Error("", "ErrorexecuteRequest", "err : %v for request : %v", err, address);
    sendErrorResponse(404, nullptr, err, kValidationError, request.TransactionID);
    return;
  }

  std::shared_ptr<protocol::Response> response;
  errors::Error err;
  // A crash of the handler still gets an answer: the broker waits for one on every run.
  with::Recover(
      "Route.Handle", request.TransactionID,
      [&] {
        if (!request.Route->Handle) {
          err = errors::New("no handler for the route");
          return;
        }
        std::tie(response, err) = request.Route->Handle(request);
      },
      [&err](std::string_view, errors::Error crash) { err = std::move(crash); });
  if (!err && !response) err = errors::New("the handler gave no response");

  if (err) {
    Logger->Error("", "ErrorRoute.Handle", "err : %v for request : %v", err, address);
    sendErrorResponse(500, nullptr, err, kExecutionError, request.TransactionID);
    return;
  }
  if (errors::Error sendErr = send(*response)) {
    Logger->Error(request.TransactionID, kCommunicationError, "failed to send responce, error: %v", sendErr);
  }
}

void Server::sendErrorResponse(protocol::ResponseStatus status, std::shared_ptr<protocol::Response> response,
                               const errors::Error& err, std::string_view category, std::string_view transactionID) {
  Logger->Error(transactionID, category, "failed to execute a script, status: %d, error: %v", status, err);
  if (!response) response = protocol::NewResponse();
  response->SetError(status, err);
  response->Headers.SetKeyValue(protocol::HeaderPluginBrokerPath, std::string(kErrorsBrokerPath));
  if (errors::Error sendErr = send(*response)) {
    Logger->Error(transactionID, kCommunicationError, "failed to send responce, error: %v", sendErr);
  }
}

errors::Error Server::send(protocol::Response& response) {
  std::lock_guard<std::mutex> lock(writeMu_);
  return server->SendResponse(response);
}

}  // namespace listeners
