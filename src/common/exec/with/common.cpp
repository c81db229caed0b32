/*
 * Keeps the logger shared by the crash wrappers and carries out what follows a recovered crash.
 * The only shared state is one atomic logger pointer, which SetLogger replaces and Logger reads,
 * building the discard logger when it is empty. handle passes the error to the handler, and if
 * that throws, CurrentExceptionText and StackText supply the text for a Fatal entry.
 */
#include "common/exec/with/common.h"

#include <atomic>
#include <boost/stacktrace.hpp>
#include <exception>
#include <memory>

namespace with {

namespace {

std::atomic<std::shared_ptr<logger::Log>>& packageLogger() {
  static std::atomic<std::shared_ptr<logger::Log>> log;
  return log;
}

}  // namespace

logger::LogPtr Logger() {
  if (logger::LogPtr set = packageLogger().load()) return set;
  logger::Config config;
  config.Name = std::string(kLoggerName);
  config.LogLevel = logger::OFF;
  config.Destination = logger::DISCARD;
  // A registered "ExecuteWith" logger comes back with an "already initialised" error; either
  // way the result is the registered logger.
  return logger::Create(config).first;
}

void SetLogger(logger::LogPtr log) { packageLogger().store(std::move(log)); }

std::string CurrentExceptionText() {
  try {
    // Rethrowing the exception in flight lets the clauses below sort it by type. With none in
    // flight, a bare throw ends the process through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const errors::Error& e) {
    return fmt::Sprintf("%v", e);
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string("<nil>");
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackText() {
  try {
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  } catch (...) {
    return {};
  }
}

void handle(std::string_view name, std::string_view transactionID, const errors::Error& err, const Handler& handler) {
  logger::LogPtr log;
  try {
    // Failing to get a logger leaves log null, so the handler still runs, only without log
    // entries.
    log = Logger();
  } catch (...) {
  }
  if (log) log->Info(transactionID, "%s Recovered and Handler called", name);
  if (!handler) {
    if (log) log->Fatal(transactionID, "%s-Recovered-No-Handler", "%v", name, err);
    return;
  }
  try {
    handler(transactionID, err);
  } catch (...) {
    // Building the texts or logging may throw as well; this inner block drops such an exception.
    try {
      const std::string value = CurrentExceptionText();
      const std::string stack = StackText();
      if (log) {
        log->Fatal(transactionID, std::string(name) + "-handlerRecovered",
                   "handleRecovered : Routine %s, error %v, trace : %s", name, value, stack);
      }
    } catch (...) {
    }
  }
}

}  // namespace with
