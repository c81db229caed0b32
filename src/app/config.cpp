/*
 * Loads the plugin's configuration from a JSON file into a shared object, or gives an error. The
 * text is read under a size cap, parsed, then bound field by field, and the first step that fails
 * ends the work. The helpers only return their errors; the public entry point logs the outcome and
 * passes the same result on to its caller.
 */
#include "app/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/format/format.h"
#include "support/io/io.h"
#include "support/json/json.h"
#include "logger/logger.h"

namespace app {

namespace {

errors::Result<std::string> readFile(const std::string& path) {
  // Only the EFBIG failure is reworded, to name the path and the cap; other read errors pass
  // through as they came.
  auto text = io::ReadFile(path, kMaxConfigBytes);
  // A configuration is a few hundred bytes; a path naming an endless source fails the read.
  if (!text && errors::ErrnoOf(text.Err()) == EFBIG) {
    return format::Errorf("read %s: configuration file larger than %d bytes", path, kMaxConfigBytes);
  }
  return text;
}

errors::Result<ConfigPtr> decode(std::string_view text, const std::string& path) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed.Err();
  const nlohmann::json& doc = *parsed;
  // The text "null" parses without an error, so it has to be turned into one here, before binding.
  if (doc.is_null()) return format::Errorf("configuration file %s holds JSON null instead of a configuration", path);
  auto cfg = std::make_shared<ScriptingPluginConfig>();
  json::ObjectReader r(doc, "model.ScriptingPluginConfig");
  r.Object("pluginPath", "model.PluginPath",
           [&](json::ObjectReader& o) { o.Field("command", cfg->PluginPath.Command); })
      .Object("agentPath", "model.AgentPath", [&](json::ObjectReader& o) { o.Field("data", cfg->AgentPath.Data); })
      .Field("scriptTimeout", cfg->ScriptTimeout)
      .Field("requestTimeout", cfg->RequestTimeout)
      .Raw("logLevel",
           [&](const nlohmann::json& value) {
             // The level reader works on the raw JSON text and never fails.
             cfg->LogLevel = logger::LogLevelFromJSON(json::ScalarText(value));
             return errors::Error{};
           })
      .Field("maxLogFileSizeInMB", cfg->MaxLogFileSizeInMB)
      .Field("oldLogFileToKeep", cfg->OldLogFileToKeep)
      .Field("validateScriptBody", cfg->ValidateScriptBody)
      .Field("outOfScheduleMsg", cfg->OutOfScheduleMsg);
  // Fields may already be filled when this reports an error; returning here drops the partly
  // filled object, so callers get a fully bound configuration or none.
  if (errors::Error err = r.Error()) return err;
  return ConfigPtr(std::move(cfg));
}

}  // namespace

errors::Result<ConfigPtr> ReadConfigFromJSON(const std::string& path) {
  auto log = logger::Get();
  log->Debug("", "Looking for JSON config file (%s)", path);
  auto text = readFile(path);
  // A read failure is carried over into the configuration's result type, so read and decode errors
  // share the single check and log line below.
  auto cfg = text ? decode(*text, path) : errors::Result<ConfigPtr>(text.Err());
  if (!cfg) {
    log->Error("", cfg.Err().Text(), "Reading configuration from JSON (%s) failed\n", path);
    return cfg;
  }
  log->Debug("", "Configuration has been read from JSON (%s) successfully\n", path);
  return cfg;
}

}  // namespace app
