#include "task/handler.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <tuple>
#include <utility>

#include "support/errors/exception.h"
#include "support/errors/image.h"
#include "process/termination.h"
#include "support/errors/recover.h"
#include "http/headers.h"
#include "http/server.h"
#include "support/io/stall_writer.h"
#include "support/timeutil/duration.h"
#include "task/command.h"

namespace task {

namespace {

constexpr std::string_view kErrorsBrokerPath = "/errors";
constexpr std::string_view kCommunicationError = "COMMUNICATION_ERROR";
constexpr std::string_view kValidationError = "VALIDATION_ERROR";
constexpr std::string_view kExecutionError = "EXECUTION_ERROR";
constexpr std::string_view kBodyNotReceived = "request body not received within the request timeout";
// The code of the answer to a request to end the plugin (SIGTERM, SIGINT, SIGHUP).
constexpr std::string_view kTerminated = "ErrScriptingTerminated";

// Beside a coded answer with a call stack: the build id, which names the one debug file that
// resolves the stack, and the frames as addresses in that file, for the source lines a stripped
// binary's frames leave out.
void logStackAddresses(const logger::LogPtr& log, std::string_view transactionID, std::string_view category,
                       const errors::Error& err) {
  const std::string addresses = exception::StackAddresses(err);
  if (addresses.empty()) return;
  const std::string& id = exception::BuildID();
  log->Error(transactionID, category, "call stack of build id %s: %s", id.empty() ? "(none)" : id, addresses);
}

}  // namespace

errors::Result<std::chrono::nanoseconds> RequestWait(std::string_view configured) {
  timeutil::Duration wait{};
  if (auto err = timeutil::ParseDuration(configured, wait)) return err;
  return wait;
}

RequestInput::RequestInput(std::shared_ptr<io::Reader> inner, int fd, int stopFd)
    : inner_(std::move(inner)), fd_(fd), stopFd_(stopFd) {}

void RequestInput::Bound(std::chrono::steady_clock::time_point deadline) {
  deadline_ = deadline;
  bounded_ = true;
}

std::size_t RequestInput::Read(char* buf, std::size_t n, errors::Error& err) {
  if (bounded_) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      const int waitMs = left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
      pollfd watch[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      const int ready = ::poll(watch, stopFd_ >= 0 ? 2 : 1, waitMs);
      if (ready > 0 && (watch[1].revents & POLLIN) != 0) {
        stopped_ = true;
        err = process::TerminationError(process::TerminationPending());
        return 0;
      }
      // Data, the end of the stream or a broken descriptor: the read itself reports which.
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
      if (ready == 0 && Clock::now() >= deadline_) {
        timedOut_ = true;
        err = errors::New(std::string(kBodyNotReceived));
        return 0;
      }
    }
  }
  return inner_->Read(buf, n, err);
}

Server::Server(TaskContext context) : ctx(std::move(context)) {}

void Server::Process() {
  input = std::make_shared<RequestInput>(pluginUtils::StandardIOReaderImpl().GetReader(), STDIN_FILENO,
                                         process::TerminationFd());
  output = pluginUtils::StandardIOWriterImpl().GetWriter();
  server = http::GetServer(input, output);
  registerRoutes();
  handleRequest();
}

void Server::registerRoutes() {
  registerRoutes([context = ctx](protocol::Request& request) -> std::pair<ResponsePtr, errors::Error> {
    auto answer = Handle(context, request);
    if (!answer) return {nullptr, answer.Err()};
    return {std::move(*answer), {}};
  });
}

void Server::registerRoutes(protocol::HandleRoute handle) {
  auto route = std::make_shared<protocol::Route>();
  route->Path = ctx.cfg ? ctx.cfg->PluginPath.Command : std::string();
  route->Handle = std::move(handle);
  server->RegisterRoutes({route});
}

void Server::handleRequest() {
  const logger::LogPtr& log = ctx.logger;
  const std::string configured = ctx.cfg ? ctx.cfg->RequestTimeout : std::string();
  std::chrono::nanoseconds wait = kDefaultRequestWait;
  if (auto parsed = RequestWait(configured)) {
    wait = *parsed;
  } else {
    log->Error("", kCommunicationError, "failed to parse timeout: %s, error: %v", configured, parsed.Err());
  }
  // The whole request, head and body, must come by this deadline; the reads poll against it on
  // this thread, so a silent input holds nothing beyond it.
  if (input) input->Bound(timeutil::DeadlineAfter(std::chrono::steady_clock::now(), wait));

  std::shared_ptr<protocol::Request> request;
  errors::Error readErr;
  bool crashed = false;
  with::Recover(
      log, "receiveRequest", "", [&] { std::tie(request, readErr) = server->ReceiveRequest(); },
      [&](std::string_view, errors::Error crash) {
        crashed = true;
        log->Error("", kCommunicationError, "failed to receive request, error: %v", crash);
      });
  if (readErr && input && input->Stopped() && answerTermination("")) return;
  if (crashed || (readErr && input && input->TimedOut())) {
    sendErrorResponse(500, errors::New("ErrRequestNotReceive"), kCommunicationError, "");
    return;
  }
  if (readErr) {
    log->Error("", "ErrorReceiveRequest", "err : %v", readErr);
    sendErrorResponse(500, exception::New("ErrScriptingMsgListener", readErr), kCommunicationError, "");
    return;
  }
  if (!request) {
    sendErrorResponse(500, errors::New("ErrRequestNotReceive"), kCommunicationError, "");
    return;
  }
  executeRequest(*request);
}

void Server::executeRequest(protocol::Request& request) {
  const logger::LogPtr& log = ctx.logger;
  const void* address = &request;
  if (!request.Route) {
    const errors::Error err = errors::New("ErrInvalidPluginPath");
    log->Error("", "ErrorexecuteRequest", "err : %v for request : %v", err, address);
    sendErrorResponse(404, err, kValidationError, request.TransactionID);
    return;
  }

  std::shared_ptr<protocol::Response> response;
  errors::Error err;
  // A crash of the handler still gets an answer: the broker waits for one on every run. The
  // crash lines go to the plugin's own log.
  with::Recover(
      log, "Route.Handle", request.TransactionID,
      [&] {
        if (!request.Route->Handle) {
          err = errors::New("no handler for the route");
          return;
        }
        std::tie(response, err) = request.Route->Handle(request);
      },
      [&](std::string_view transactionID, errors::Error crash) {
        // Memory running out is the likely crash with a large task; what the request still holds
        // (a head of many megabytes) goes first, so that the crash can be logged and answered.
        request.ReleaseHead();
        log->Fatal(transactionID, "ErrorHandlerCrashed", "the handler crashed, answering with an error: %v", crash);
        err = std::move(crash);
      });
  if (!err && !response) err = errors::New("the handler gave no response");

  if (err) {
    if (response && response->Settle) response->Settle(false);
    log->Error("", "ErrorRoute.Handle", "err : %v for request : %v", err, address);
    sendErrorResponse(500, err, kExecutionError, request.TransactionID);
    return;
  }
  // A run the plugin was asked to end is not answered as if it had run: its interpreter was
  // killed by now (the handler has returned); its folder goes after the answer.
  if (writeTerminationAnswer(request.TransactionID)) {
    if (response->Settle) response->Settle(false);
    return;
  }
  sendAnswer(*response, request.TransactionID);
}

void Server::sendAnswer(protocol::Response& response, std::string_view transactionID) {
  // The answer is settled (an output it counted as sent is taken back unless it went out whole)
  // after the write, so a request to end that comes during the write must not end the process
  // before that: the write stops on it, and it takes effect once the answer is settled. It still
  // ends the plugin as promptly, also while the answer waits on a broker that does not read it.
  // A writer that cannot watch for it (plain blocking writes) gets the signals' default action
  // back before it starts, as ever.
  const bool watched = output && output->StopOnTermination(true);
  if (!watched) process::ReleaseTerminationSignals();
  const errors::Error sendErr = server->SendResponse(response);
  if (sendErr) ctx.logger->Error(transactionID, kCommunicationError, "failed to send responce, error: %v", sendErr);
  if (response.Settle) response.Settle(!sendErr);
  if (watched) {
    (void)output->StopOnTermination(false);
    process::ReleaseTerminationSignals();
  }
}

bool Server::answerTermination(std::string_view transactionID) {
  if (writeTerminationAnswer(transactionID)) return true;
  // Nothing is left to clean up: a request to end may now end the plugin at once, also while
  // the answer is being written to a broker that does not read it.
  process::ReleaseTerminationSignals();
  return false;
}

bool Server::writeTerminationAnswer(std::string_view transactionID) {
  const int sig = process::TerminationPending();
  if (sig == 0) return false;
  const logger::LogPtr& log = ctx.logger;
  const errors::Error err = exception::New(std::string(kTerminated), process::TerminationError(sig));
  log->Error(transactionID, kExecutionError, "failed to execute a script, status: %d, error: %v", 500, err);
  logStackAddresses(log, transactionID, kExecutionError, err);
  auto response = protocol::NewResponse();
  response->SetError(500, err);
  response->Headers.SetKeyValue(protocol::HeaderPluginBrokerPath, std::string(kErrorsBrokerPath));
  if (errors::Error sendErr = server->SendResponse(*response)) {
    log->Error(transactionID, kCommunicationError, "failed to send responce, error: %v", sendErr);
  }
  return true;
}

void Server::sendErrorResponse(protocol::ResponseStatus status, const errors::Error& err, std::string_view category,
                               std::string_view transactionID) {
  if (answerTermination(transactionID)) return;
  const logger::LogPtr& log = ctx.logger;
  log->Error(transactionID, category, "failed to execute a script, status: %d, error: %v", status, err);
  logStackAddresses(log, transactionID, category, err);
  auto response = protocol::NewResponse();
  response->SetError(status, err);
  response->Headers.SetKeyValue(protocol::HeaderPluginBrokerPath, std::string(kErrorsBrokerPath));
  if (errors::Error sendErr = server->SendResponse(*response)) {
    log->Error(transactionID, kCommunicationError, "failed to send responce, error: %v", sendErr);
  }
}

}  // namespace task
