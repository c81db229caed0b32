#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/errors/error.h"
#include "logger/logger.h"

namespace with {

/// Receives the error of a recovered crash, with the transaction identifier it happened under.
using Handler = std::function<void(std::string_view transactionID, errors::Error err)>;

/// The text of whatever exception is being handled: what() of a std::exception, the %v form of
/// a thrown errors::Error, a thrown std::string or C string, else "unknown exception". Must be
/// called inside a catch block.
std::string CurrentExceptionText();

/// The current call stack as text, one frame per line.
std::string StackText();

/// What happens after a crash: logs "<name> Recovered and Handler called" at Info on `log`, then
/// hands `err` to `handler`; a crash of the handler is logged at Fatal with code
/// "<name>-handlerRecovered" and goes no further. Without a handler, logs the error at Fatal with
/// code "<name>-Recovered-No-Handler". The lines go to the caller's own logger (the plugin's log),
/// never to one of the package's. A null `log` logs nothing. Never throws.
void handle(const logger::LogPtr& log, std::string_view name, std::string_view transactionID, const errors::Error& err,
            const Handler& handler);

}  // namespace with
