/*
 * Converts identical-output records between their JSON text and a vector, one function for each
 * direction. Both keep the order of the records and use the same four key names, so a key changed
 * in one must change in the other for written state to be read back.
 */
#include "model/executionDetails.h"

#include "common/json/json.h"

namespace model {

errors::Result<ScriptsExecutionDetails> ParseScriptsExecutionDetails(std::string_view text) {
  // Empty text is not a JSON document, so this test has to come before the parse.
  if (text.empty()) return ScriptsExecutionDetails{};
  nlohmann::json document;
  if (auto err = json::Parse(text, document)) return err;
  ScriptsExecutionDetails records;
  auto err = json::ReadArray(document, "ScriptExecutionDetails", [&records](json::ObjectReader& reader) {
    ScriptExecutionDetails& record = records.emplace_back();
    reader.Field("OriginID", record.OriginID)
        .Field("HashOfOutput", record.HashOfOutput)
        .Field("ActualSendIdenticalCounter", record.ActualSendIdenticalCounter)
        .Field("ActualSuppressIdenticalCounter", record.ActualSuppressIdenticalCounter);
  });
  // Records read before a bad element are dropped: the caller gets the error alone.
  if (err) return err;
  return records;
}

std::string FormatScriptsExecutionDetails(const ScriptsExecutionDetails& details) {
  json::Writer writer(json::Writer::Layout::Indented);
  writer.BeginArray();
  for (const auto& record : details) {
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
  return writer.Take();
}

}  // namespace model
