/*
 * Stores the logging identifiers in a request context as one typed entry and reads them back, with
 * empty identifiers as fallback.
 */
#include "logger/context_data.h"

namespace contextutil {

Context WithContextData(const Context& parent, contextData data) {
  return parent.WithValue(CorrelationIDKey(), std::move(data));
}

contextData GetContextData(const Context& ctx) {
  const std::any* value = ctx.Value(CorrelationIDKey());
  if (value == nullptr) return {};
  if (const auto* data = std::any_cast<contextData>(value)) return *data;
  return {};
}

}  // namespace contextutil
