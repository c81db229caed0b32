#include "identical/execution_details.h"

#include <limits>

#include "support/json/escape.h"
#include "support/json/json.h"

namespace identical {

errors::Result<ScriptsExecutionDetails> ParseScriptsExecutionDetails(std::string_view text) {
  if (text.empty()) return ScriptsExecutionDetails{};
  auto parsed = json::Parse(text);
  if (!parsed) return parsed.Err();
  const nlohmann::json& document = *parsed;
  ScriptsExecutionDetails records;
  auto err = json::ReadArray(document, "ScriptExecutionDetails", [&records](json::ObjectReader& reader) {
    ScriptExecutionDetails& record = records.emplace_back();
    reader.Field("OriginID", record.OriginID)
        .Field("HashOfOutput", record.HashOfOutput)
        .Field("ActualSendIdenticalCounter", record.ActualSendIdenticalCounter)
        .Field("ActualSuppressIdenticalCounter", record.ActualSuppressIdenticalCounter);
  });
  if (err) return err;
  return records;
}

std::optional<std::string> FormatScriptsExecutionDetailsWithin(const ScriptsExecutionDetails& details,
                                                               std::size_t limit) {
  json::Writer writer(json::Writer::Layout::Indented);
  writer.BeginArray();
  for (const auto& record : details) {
    // A text takes at least its own length once quoted and at most six times it (every byte an
    // escape); only a record that might not fit is measured, so the common case costs nothing.
    const std::size_t used = writer.Text().size();
    const std::size_t plain = record.OriginID.size() + record.HashOfOutput.size();
    if (used > limit || plain > limit - used) return std::nullopt;
    if (plain > (limit - used) / 6 &&
        json::QuotedSize(record.OriginID) + json::QuotedSize(record.HashOfOutput) > limit - used) {
      return std::nullopt;
    }
    writer.BeginObject()
        .Key("OriginID")
        .String(record.OriginID)
        .Key("HashOfOutput")
        .String(record.HashOfOutput)
        .Key("ActualSendIdenticalCounter")
        .Int(record.ActualSendIdenticalCounter)
        .Key("ActualSuppressIdenticalCounter")
        .Int(record.ActualSuppressIdenticalCounter)
        .EndObject();
  }
  writer.EndArray();
  if (writer.Text().size() > limit) return std::nullopt;
  return writer.Take();
}

std::string FormatScriptsExecutionDetails(const ScriptsExecutionDetails& details) {
  return *FormatScriptsExecutionDetailsWithin(details, std::numeric_limits<std::size_t>::max());
}

}  // namespace identical
