#include "support/errors/crash.h"

#include <boost/stacktrace.hpp>
#include <exception>
#include <memory>

namespace errors {

namespace {

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e ? e.Text() : std::string("<nil>");
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string("<nil>");
  } catch (...) {
    return "unknown exception";
  }
}

std::string stackText() {
  try {
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  } catch (...) {
    return {};
  }
}

// Made at start-up: a crash that comes when memory has run out must still be reported, and
// reporting it must not need memory.
const Error kUnrecordedCrash(std::make_shared<Crash>("", "unknown exception", ""));

}  // namespace

std::string Crash::Text() const { return name_ + "-Recovered:" + value_ + " Stack Trace :: " + stack_; }

Error CaughtCrash(std::string_view name) noexcept {
  try {
    std::string value = currentExceptionText();
    std::string stack = stackText();
    return Error(std::make_shared<Crash>(std::string(name), std::move(value), std::move(stack)));
  } catch (...) {
    return kUnrecordedCrash;
  }
}

}  // namespace errors
