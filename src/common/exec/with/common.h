#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/runtime/logger/logger.h"

namespace with {

/// Receives the error of a recovered crash, with the transaction identifier it happened under.
using Handler = std::function<void(std::string_view transactionID, errors::Error err)>;

/// Name of the logger the wrappers use while none is set: level OFF, destination DISCARD,
/// created on first need.
inline constexpr std::string_view kLoggerName = "ExecuteWith";

/// The wrappers' logger: the one set with SetLogger, else the registered "ExecuteWith" logger.
logger::LogPtr Logger();
/// Sets the wrappers' logger; an empty pointer returns to the "ExecuteWith" logger.
void SetLogger(logger::LogPtr log);

/// The text of whatever exception is being handled: what() of a std::exception, the %v form of
/// a thrown errors::Error, a thrown std::string or C string, else "unknown exception". Must be
/// called inside a catch block.
std::string CurrentExceptionText();

/// The current call stack as text, one frame per line.
std::string StackText();

/// What happens after a crash: logs "<name> Recovered and Handler called" at Info, then hands
/// `err` to `handler`; a crash of the handler is logged at Fatal with code "<name>-handlerRecovered"
/// and goes no further. Without a handler, logs the error at Fatal with code
/// "<name>-Recovered-No-Handler". Never throws.
void handle(std::string_view name, std::string_view transactionID, const errors::Error& err, const Handler& handler);

}  // namespace with
