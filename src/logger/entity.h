#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/timeutil/time.h"

namespace logger {

/// Error details of an event. All fields empty means "no details"; an event carries the record
/// only when it is present.
struct Error {
  std::string ID;          // "Id"
  std::string Message;     // "Message"
  std::string Type;        // "Type"
  std::string StackTrace;  // "StackTrace"

  template <class V>
  void visitFields(V&& v) const {
    v("ID", ID);
    v("Message", Message);
    v("Type", Type);
    v("StackTrace", StackTrace);
  }
};

/// Extra values of an event, one per key. A value that is a JSON object is written as that object;
/// a value that cannot be encoded (a discarded value, a non-finite number) is left out.
using DataMap = std::map<std::string, nlohmann::json>;

/// One logged event. `Date` is the zero time unless the caller sets it; the JSON record replaces it
/// with the time of writing. `Audit`, when present, is written as an object.
struct Event {
  timeutil::Time Date;               // "Date"
  std::string Source;                // "Source"
  std::string LogLevel;              // "Type"
  std::string Message;               // "Message"
  std::string ID;                    // "Id"
  std::string Description;           // "Description"
  std::int64_t Duration = 0;         // "Duration"
  std::optional<logger::Error> Error;  // "Error"
  DataMap Data;                      // "Data"
  std::optional<nlohmann::json> Audit;  // "Audit"
};

/// The host a record comes from.
struct Host {
  std::string Name;  // "HostName"
};

/// The service a record comes from, filled from a logger's configuration.
struct Service {
  std::string Name;          // "Name"
  std::string Version;       // "Version"
  std::string Owner;         // "Owner"
  std::string BuildNumber;   // "BuildNumber"
  std::string CommitSHA;     // "CommitId"
  std::string BuildVersion;  // "BuildVersion"
  std::string Environment;   // "Environment"
};

/// The identifiers of the request a record belongs to; `CorrelationID` carries the transaction
/// identifier. All empty: no identifiers.
struct Resource {
  std::string ClientID;
  std::string PartnerID;
  std::string CorrelationID;
  std::string RequestID;
  std::string UserID;
  std::string CompanyID;
  std::string SiteID;
  std::string AgentID;
  std::string EndpointID;
};

/// What one JSON record says: the event and the request it belongs to.
struct LogContent {
  logger::Event Event;
  logger::Resource Resource;
};

}  // namespace logger
