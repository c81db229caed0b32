#include "logger/config.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <optional>

#include "support/json/json.h"
#include "support/paths/paths.h"
#include "support/text/text.h"

namespace logger {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

LogLevel LogLevelFromJSON(std::string_view rawJSON) {
  const std::string word = upper(text::TrimSpace(rawJSON));
  for (const LogLevel& level : {OFF, FATAL, ERROR, WARN, INFO, DEBUG, TRACE}) {
    if (word == level.value) return level;
  }
  return INFO;
}

Destination DestinationFromJSON(std::string_view rawJSON) {
  const std::string word = upper(text::TrimSpace(rawJSON));
  for (const Destination& destination : {FILE, STDOUT, STDERR, DISCARD}) {
    if (word == destination.value) return destination;
  }
  return FILE;
}

std::string SystemHostName(std::string_view fallback) {
  static std::optional<std::string> known;
  if (known) return *known;
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string(fallback);
  known = std::string(buf);
  return *known;
}

std::string DeriveLogFileName(std::string_view name, std::string_view programName, std::string_view programDirectory) {
  std::string file(programName);
  if (!name.empty() && name != programName) {
    file += '-';
    for (char c : name) {
      if (c != ' ') file += c;
    }
  }
  file += ".log";
  return paths::JoinPath(programDirectory, file);
}

const std::string& Config::name() {
  if (Name.empty()) Name = paths::ProgramName();
  return Name;
}

const std::string& Config::fileName() {
  if (FileName.empty()) FileName = DeriveLogFileName(name(), paths::ProgramName(), paths::ProgramDirectory());
  return FileName;
}

int Config::maxSize() {
  if (MaxSize <= 0) MaxSize = 20;
  return MaxSize;
}

int Config::maxAge() {
  if (MaxAge <= 0) MaxAge = 30;
  return MaxAge;
}

int Config::maxBackups() {
  if (MaxBackups <= 0) MaxBackups = 5;
  return MaxBackups;
}

const std::string& Config::serviceName() {
  if (ServiceName.empty()) ServiceName = paths::ProgramName();
  return ServiceName;
}

const std::string& Config::filler() {
  if (Filler.empty()) Filler = "-";
  return Filler;
}

errors::Result<Config> ReadConfigFromJSON(std::string_view text, Config base) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed.Err();
  const nlohmann::json& doc = *parsed;
  Config read = std::move(base);
  json::ObjectReader r(doc, "logger.Config");
  r.Field("name", read.Name)
      .Field("filename", read.FileName)
      .Field("maxsize", read.MaxSize)
      .Field("maxage", read.MaxAge)
      .Field("maxbackups", read.MaxBackups)
      .Field("servicename", read.ServiceName)
      .Field("serviceversion", read.ServiceVersion)
      .Field("serviceowner", read.ServiceOwner)
      .Field("commitid", read.CommitSHA)
      .Field("buildnumber", read.BuildNumber)
      .Field("buildversion", read.BuildVersion)
      .Field("environment", read.CurrentEnvironment)
      .Field("filler", read.Filler)
      .Field("format", read.LogFormat)
      .Field("RelativeCallDepth", read.RelativeCallDepth);
  if (errors::Error err = r.Error()) return err;
  // The two enumerations read the raw value themselves and never fail, a null included.
  if (doc.is_object()) {
    if (const nlohmann::json* v = r.Find("logLevel")) read.LogLevel = LogLevelFromJSON(json::ScalarText(*v));
    if (const nlohmann::json* v = r.Find("destination")) {
      read.Destination = DestinationFromJSON(json::ScalarText(*v));
    }
  }
  return read;
}

LogLevel Config::logLevel() const { return LogLevel.name.empty() ? INFO : LogLevel; }

}  // namespace logger
