#pragma once

#include <functional>
#include <string_view>

#include "support/errors/crash.h"

namespace with {

/// Runs `fn` on the caller's thread so that a crash of it (any exception escaping it) ends at its
/// boundary: the crash becomes the error "<name>-Recovered:<value> Stack Trace :: <stack>" and is
/// handed to `handler` (or logged at Fatal when there is none); the lines of handle() go to `log`.
/// Always returns normally.
void Recover(const logger::LogPtr& log, std::string_view name, std::string_view transactionID,
             const std::function<void()>& fn, const Handler& handler);

}  // namespace with
