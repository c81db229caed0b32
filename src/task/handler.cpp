#include "task/handler.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <utility>

#include "support/errors/crash.h"
#include "support/errors/exception.h"
#include "support/errors/image.h"
#include "process/termination.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/response.h"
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
  const std::string addresses = errors::StackAddresses(err);
  if (addresses.empty()) return;
  const std::string& id = errors::BuildID();
  log->Error(transactionID, category, "call stack of build id %s: %s", id.empty() ? "(none)" : id, addresses);
}

}  // namespace

errors::Result<std::chrono::nanoseconds> RequestWait(std::string_view configured) {
  return timeutil::ParseDuration(configured);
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

RequestHandler::RequestHandler(TaskContext context) : ctx(std::move(context)) {
  handle = [context = ctx](http::Request& request) { return Handle(context, request); };
}

void RequestHandler::Serve() {
  input = std::make_shared<RequestInput>(std::make_shared<io::FdReader>(STDIN_FILENO), STDIN_FILENO,
                                         process::TerminationFd());
  output = std::make_shared<io::StallBoundWriter>(STDOUT_FILENO, io::kAnswerStall);
  requestStream = input;
  responseStream = output;
  handleRequest();
}

errors::Error RequestHandler::writeResponse(http::Response& response) {
  if (!responseStream) return errors::New("no response stream");
  return http::WriteResponse(response, *responseStream);
}

void RequestHandler::handleRequest() {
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

  const std::string routeTemplate = ctx.cfg ? ctx.cfg->PluginPath.Command : std::string();
  std::optional<errors::Result<http::Request>> request;
  const errors::Error crash = errors::Recover("receiveRequest", [&] {
    request.emplace(requestStream ? http::ReceiveRequest(requestStream, routeTemplate)
                                  : errors::Result<http::Request>(errors::New("no request stream")));
  });
  const bool crashed = static_cast<bool>(crash);
  if (crashed) {
    log->Info("", "%s Recovered and Handler called", "receiveRequest");
    log->Error("", kCommunicationError, "failed to receive request, error: %v", crash);
  }
  const bool readFailed = request && !*request;
  if (readFailed && input && input->Stopped() && answerTermination("")) return;
  if (crashed || !request || (readFailed && input && input->TimedOut())) {
    sendErrorResponse(500, errors::New("ErrRequestNotReceive"), kCommunicationError, "");
    return;
  }
  if (readFailed) {
    const errors::Error& readErr = request->Err();
    log->Error("", "ErrorReceiveRequest", "err : %v", readErr);
    sendErrorResponse(500, errors::New("ErrScriptingMsgListener", readErr), kCommunicationError, "");
    return;
  }
  executeRequest(**request);
}

void RequestHandler::executeRequest(http::Request& request) {
  const logger::LogPtr& log = ctx.logger;
  const void* address = &request;
  if (!request.Routed) {
    const errors::Error err = errors::New("ErrInvalidPluginPath");
    log->Error("", "ErrorexecuteRequest", "err : %v for request : %v", err, address);
    sendErrorResponse(404, err, kValidationError, request.TransactionID);
    return;
  }

  std::shared_ptr<http::Response> response;
  errors::Error err;
  // A crash of the handler still gets an answer: the broker waits for one on every run. The
  // crash lines go to the plugin's own log.
  errors::Error crash = errors::Recover("Route.Handle", [&] {
    if (!handle) {
      err = errors::New("no handler for the route");
      return;
    }
    auto answer = handle(request);
    if (answer) response = std::move(*answer);
    else err = answer.Err();
  });
  if (crash) {
    log->Info(request.TransactionID, "%s Recovered and Handler called", "Route.Handle");
    // Memory running out is the likely crash with a large task; what the request still holds
    // (a head of many megabytes) goes first, so that the crash can be logged and answered.
    request.ReleaseHead();
    log->Fatal(request.TransactionID, "ErrorHandlerCrashed", "the handler crashed, answering with an error: %v",
               crash);
    err = std::move(crash);
  }
  if (!err && !response) err = errors::New("the handler gave no response");

  if (err) {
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

void RequestHandler::sendAnswer(http::Response& response, std::string_view transactionID) {
  // The answer is settled (an output it counted as sent is taken back unless it went out whole)
  // after the write, so a request to end that comes during the write must not end the process
  // before that: the write stops on it, and it takes effect once the answer is settled. It still
  // ends the plugin as promptly, also while the answer waits on a broker that does not read it.
  // A writer that cannot watch for it (plain blocking writes) gets the signals' default action
  // back before it starts, as ever.
  const bool watched = output && output->StopOnTermination(true);
  if (!watched) process::ReleaseTerminationSignals();
  const errors::Error sendErr = writeResponse(response);
  if (sendErr) ctx.logger->Error(transactionID, kCommunicationError, "failed to send responce, error: %v", sendErr);
  if (response.Settle) response.Settle(!sendErr);
  if (watched) {
    (void)output->StopOnTermination(false);
    process::ReleaseTerminationSignals();
  }
}

bool RequestHandler::answerTermination(std::string_view transactionID) {
  if (writeTerminationAnswer(transactionID)) return true;
  // Nothing is left to clean up: a request to end may now end the plugin at once, also while
  // the answer is being written to a broker that does not read it.
  process::ReleaseTerminationSignals();
  return false;
}

bool RequestHandler::writeTerminationAnswer(std::string_view transactionID) {
  const int sig = process::TerminationPending();
  if (sig == 0) return false;
  writeErrorResponse(500, errors::New(std::string(kTerminated), process::TerminationError(sig)), kExecutionError,
                     transactionID);
  return true;
}

void RequestHandler::sendErrorResponse(http::ResponseStatus status, const errors::Error& err, std::string_view category,
                                         std::string_view transactionID) {
  if (answerTermination(transactionID)) return;
  writeErrorResponse(status, err, category, transactionID);
}

void RequestHandler::writeErrorResponse(http::ResponseStatus status, const errors::Error& err,
                                        std::string_view category, std::string_view transactionID) {
  const logger::LogPtr& log = ctx.logger;
  log->Error(transactionID, category, "failed to execute a script, status: %d, error: %v", status, err);
  logStackAddresses(log, transactionID, category, err);
  auto response = http::NewResponse();
  response->SetError(status, err);
  response->Headers.SetKeyValue(http::HeaderPluginBrokerPath, std::string(kErrorsBrokerPath));
  if (errors::Error sendErr = writeResponse(*response)) {
    log->Error(transactionID, kCommunicationError, "failed to send responce, error: %v", sendErr);
  }
}

}  // namespace task
