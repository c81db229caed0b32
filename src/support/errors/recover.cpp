#include "support/errors/recover.h"

#include "support/format/format.h"

namespace with {

void Recover(const logger::LogPtr& log, std::string_view name, std::string_view transactionID,
             const std::function<void()>& fn, const Handler& handler) {
  try {
    if (fn) fn();
    return;
  } catch (...) {
    try {
      const std::string value = CurrentExceptionText();
      const std::string stack = StackText();
      const errors::Error err = format::Errorf("%s-Recovered:%v Stack Trace :: %s", name, value, stack);
      handle(log, name, transactionID, err, handler);
    } catch (...) {
      // Only a failed allocation gets here; the crash still goes no further.
    }
  }
}

}  // namespace with
