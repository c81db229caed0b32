#pragma once

#include <string>

#include "logger/context.h"

namespace contextutil {

/// The identifiers a request context may carry for logging. All fields empty: no identifiers.
struct contextData {
  std::string PartnerID;
  std::string UserID;
  std::string CompanyID;
  std::string SiteID;
  std::string EndpointID;
  std::string AgentID;
  std::string ClientID;
  std::string TransactionID;
  std::string RequestID;

  template <class V>
  void visitFields(V&& v) const {
    v("PartnerID", PartnerID);
    v("UserID", UserID);
    v("CompanyID", CompanyID);
    v("SiteID", SiteID);
    v("EndpointID", EndpointID);
    v("AgentID", AgentID);
    v("ClientID", ClientID);
    v("TransactionID", TransactionID);
    v("RequestID", RequestID);
  }
};

/// The private key type under which a context keeps its `contextData`; the key's value is 0.
enum class correlationIDType : int {};

/// The key of the `contextData` of a context.
inline Key CorrelationIDKey() { return Key::Of(correlationIDType{0}); }

/// A context holding `data` under the correlation key.
Context WithContextData(const Context& parent, contextData data);
/// The `contextData` of a context; all empty when it holds none or a value of another type there.
contextData GetContextData(const Context& ctx);

}  // namespace contextutil
