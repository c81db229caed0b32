#include "support/errors/crash.h"

#include <boost/stacktrace.hpp>
#include <exception>

namespace with {

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const errors::Error& e) {
    return format::Sprintf("%v", e);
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

void handle(const logger::LogPtr& log, std::string_view name, std::string_view transactionID, const errors::Error& err,
            const Handler& handler) {
  if (log) log->Info(transactionID, "%s Recovered and Handler called", name);
  if (!handler) {
    if (log) log->Fatal(transactionID, "%s-Recovered-No-Handler", "%v", name, err);
    return;
  }
  try {
    handler(transactionID, err);
  } catch (...) {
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
