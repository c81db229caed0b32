#include "model/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/fmt/format.h"
#include "common/io/io.h"
#include "common/json/json.h"
#include "common/runtime/logger/logger.h"

namespace model {

namespace {

std::mutex currentMutex;
ConfigPtr current;  // the process-wide configuration; guarded by currentMutex

errors::Error readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io::SysError("open " + path, errno);
  errors::Error err;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // A configuration is a few hundred bytes; a path naming an endless source (a device, a
      // pipe that never ends) must fail instead of exhausting memory.
      if (out.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
        err = fmt::Errorf("read %s: configuration file larger than %d bytes", path, kMaxConfigBytes);
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      err = io::SysError("read " + path, errno);
      break;
    }
  }
  ::close(fd);
  return err;
}

errors::Error decode(std::string_view text, const std::string& path, ScriptingPluginConfig& cfg) {
  nlohmann::json doc;
  if (errors::Error err = json::Parse(text, doc)) return err;
  if (doc.is_null()) return fmt::Errorf("configuration file %s holds JSON null instead of a configuration", path);
  json::ObjectReader r(doc, "model.ScriptingPluginConfig");
  r.Object("pluginPath", "model.PluginPath", [&](json::ObjectReader& o) { o.Field("command", cfg.PluginPath.Command); })
      .Object("agentPath", "model.AgentPath", [&](json::ObjectReader& o) { o.Field("data", cfg.AgentPath.Data); })
      .Field("scriptTimeout", cfg.ScriptTimeout)
      .Field("requestTimeout", cfg.RequestTimeout)
      .Raw("logLevel",
           [&](const nlohmann::json& value) {
             // The level reader works on the raw JSON text and never fails; the replacing
             // dump keeps invalid UTF-8 from throwing. An array or an object names no level
             // whatever it holds, and writing one out would recurse as deep as it nests.
             cfg.LogLevel = logger::LogLevelFromJSON(
                 value.is_structured() ? std::string()
                                       : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
             return errors::Error{};
           })
      .Field("maxLogFileSizeInMB", cfg.MaxLogFileSizeInMB)
      .Field("oldLogFileToKeep", cfg.OldLogFileToKeep)
      .Field("validateScriptBody", cfg.ValidateScriptBody)
      .Field("outOfScheduleMsg", cfg.OutOfScheduleMsg);
  return r.Error();
}

std::pair<ConfigPtr, errors::Error> readLocked(const std::string& path) {
  auto log = logger::Get();
  log->Debug("", "Looking for JSON config file (%s)", path);
  current.reset();
  std::string text;
  errors::Error err = readFile(path, text);
  auto cfg = std::make_shared<ScriptingPluginConfig>();
  if (!err) err = decode(text, path, *cfg);
  if (err) {
    log->Error("", err.Text(), "Reading configuration from JSON (%s) failed\n", path);
    return {nullptr, err};
  }
  log->Debug("", "Configuration has been read from JSON (%s) successfully\n", path);
  current = cfg;
  return {current, {}};
}

}  // namespace

std::pair<ConfigPtr, errors::Error> ReadConfigFromJSON(const std::string& path) {
  std::lock_guard lock(currentMutex);
  return readLocked(path);
}

std::pair<ConfigPtr, errors::Error> LoadConfig(const std::string& path) {
  std::lock_guard lock(currentMutex);
  if (current) return {current, {}};
  return readLocked(path);
}

ConfigPtr CurrentConfig() {
  std::lock_guard lock(currentMutex);
  return current;
}

}  // namespace model
