/*
 * Turns logging calls into text lines or JSON records and keeps the process-wide table of named
 * loggers. Create, Update and GetViaName look a name up in the table and build or reconfigure a
 * LoggerImpl, whose build step picks the text output and the JSON pipeline from the configuration.
 * A call that passes the level check reaches write, which formats the message, finds the caller's
 * position and sends a text line to writer_ or a JSON record to the pipeline. Set-up must finish
 * before other threads log, because the logging paths read the settings without a lock.
 */
#include "logger/logger.h"

#include <boost/stacktrace.hpp>
#include <map>
#include <stdexcept>

#include "logger/loggerimpl.h"
#include "logger/records.h"
#include "logger/rotatingfile.h"
#include "support/paths/paths.h"


namespace logger {

namespace {

// The process-wide table of named loggers; loggers are never removed. Like the loggers' own
// settings it belongs to set-up and to one thread at a time, and takes no lock.
using Registry = std::map<std::string, std::shared_ptr<LoggerImpl>, std::less<>>;

// Made on first use, so that loggers created by static initialisers (the discard logger below)
// find it whatever the order of initialisation across files.
Registry& theRegistry() {
  static Registry registry;
  return registry;
}

// Fills the defaults Create applies and registers a new logger under a name not yet taken.
LogPtr addLogger(Registry& registry, Config config) {
  if (config.LogFormat.empty()) config.LogFormat = TextFormat;
  config.name();
  // Has to run before the constructor, which hands config.Filler to SystemHostName.
  config.filler();
  auto created = std::make_shared<LoggerImpl>(config);
  // Reached only when the constructor did not throw, so a half-built logger is never registered.
  // emplace would keep an existing entry, hence the callers' check that the name is free.
  registry.emplace(config.Name, created);
  return created;
}

// The logger every program has before its own code runs: discards everything.
const bool discardLoggerCreated = [] {
  // An exception leaving a static initialiser would end the process before main, so a failure here
  // only means there is no discard logger.
  try {
    Config config;
    config.Name = "Discard-Logger";
    config.Destination = DISCARD;
    (void)Create(config);
  } catch (...) {
  }
  return true;
}();

class DataOption final : public Option {
 public:
  DataOption(std::string key, nlohmann::json value) : key_(std::move(key)), value_(std::move(value)) {}
  // Passes copies, so one option object can be applied to several loggers.
  void apply(LoggerImpl& logger) const override { logger.SetData(key_, value_); }

 private:
  std::string key_;
  nlohmann::json value_;
};

class ResourceOption final : public Option {
 public:
  explicit ResourceOption(Resource ids) : ids_(std::move(ids)) {}
  void apply(LoggerImpl& logger) const override { logger.SetResource(ids_); }

 private:
  Resource ids_;
};

// Finds the frame that write or logEvent returns to and counts depth frames outwards from it. With
// that frame at index 3 and a depth of 2, frame 5 is reported. A target outside the stack, or a
// return address that is not found, gives an empty position.
Position stackPosition(const void* returnAddress, int depth) {
  const boost::stacktrace::stacktrace stack;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (stack[i].address() != returnAddress) continue;
    const long long target = static_cast<long long>(i) + depth;
    if (target < 0 || target >= static_cast<long long>(stack.size())) return {};
    // A frame's address is the return address, which may already belong to the next source
    // line; one byte back is inside the call instruction.
    const auto* address = static_cast<const char*>(stack[static_cast<std::size_t>(target)].address());
    const boost::stacktrace::frame frame(address - 1);
    Position pos{frame.source_file(), static_cast<unsigned>(frame.source_line()), true};
    // Without debug information the frame has no file or line, and the position counts as unknown.
    if (pos.file.empty() || pos.line == 0) return {};
    return pos;
  }
  return {};
}

}  // namespace

// ---- LoggerImpl ---------------------------------------------------------------------------------

LoggerImpl::LoggerImpl(Config config) {
  hostName_ = SystemHostName(config.Filler);
  host_.Name = hostName_;
  settings_ = build(std::move(config), false);
}

// Shares the writer and the pipeline through their pointers but has a mutex of its own. The level
// check's order lives in the base class, which starts at INFO here, so it has to be carried over
// by hand.
LoggerImpl::LoggerImpl(DeriveTag, const LoggerImpl& from)
    : settings_(from.settings_),
      writer_(from.writer_),
      hostName_(from.hostName_),
      host_(from.host_),
      data_(from.data_),
      attached_(from.attached_),
      clock_(from.clock_) {
  settings_.config = from.settings_.config.Clone();
  setEnabledOrder(from.enabledOrder());
}

LoggerImpl::~LoggerImpl() = default;

// Returns the new settings for the caller to assign, but sets writer_ and the enabled order
// directly on the logger. closeOld is false only for the constructor, which has no earlier output.
LoggerImpl::Settings LoggerImpl::build(Config config, bool closeOld) {
  Settings s;
  s.config = std::move(config);
  Config& c = s.config;
  const Severity threshold = ThresholdOf(c.LogLevel);

  // Keeps the file under its wider io::Writer type for the pipeline, so text lines and JSON
  // records go through the same RotatingFile.
  std::shared_ptr<io::Writer> fileOutput;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old output is closed before the new one is opened, since both may name the same file.
    if (closeOld && writer_) (void)writer_->Close();
    // An order outside 1 to 4, such as 0 or 7, falls back to the file.
    if (c.Destination.order < 1 || c.Destination.order > 4) c.Destination = FILE;
    std::shared_ptr<io::WriteCloser> writer;
    if (c.Destination == STDOUT) {
      writer = std::make_shared<NopCloser>(StdoutStream());
    } else if (c.Destination == STDERR) {
      writer = std::make_shared<NopCloser>(StderrStream());
    } else if (c.Destination == FILE) {
      RotatingFileOptions options;
      options.filename = c.fileName();
      options.maxSizeMB = c.maxSize();
      options.maxBackups = c.maxBackups();
      options.maxAgeDays = c.maxAge();
      options.compress = true;
      auto file = std::make_shared<RotatingFile>(std::move(options));
      fileOutput = file;
      writer = std::move(file);
    } else {
      writer = std::make_shared<NopCloser>(std::make_shared<DiscardWriter>());
    }
    writer_ = std::move(writer);
  }

  // Called for its effect on the configuration, so it must precede the copy of ServiceName into
  // the service record.
  c.serviceName();
  s.service = Service{c.ServiceName, c.ServiceVersion, c.ServiceOwner, c.BuildNumber,
                      c.CommitSHA,   c.BuildVersion,   c.CurrentEnvironment};

  if (c.Destination == FILE) {
    // The file writer serialises its own writes and has nothing to flush.
    s.pipeline = std::make_shared<JSONPipeline>(threshold, fileOutput, nullptr, false, StderrStream());
  } else if (c.Destination == STDOUT) {
    s.pipeline = std::make_shared<JSONPipeline>(threshold, StdoutStream(), StdoutStream(), true, StderrStream());
  } else if (c.Destination == STDERR) {
    s.pipeline = std::make_shared<JSONPipeline>(threshold, StderrStream(), StderrStream(), true, StderrStream());
  } else if (c.Destination == DISCARD) {
    // With no output, records that pass the threshold and the sampler are dropped, though an
    // unknown caller is still reported on stderr.
    s.pipeline = std::make_shared<JSONPipeline>(threshold, nullptr, nullptr, true, StderrStream());
  }
  // MEMORY: no in-memory output exists, so there is no JSON pipeline and JSON records are lost.

  s.json = c.LogFormat == JSONFormat;
  s.callDepth = c.RelativeCallDepth > 0 ? c.RelativeCallDepth : 0;
  // From here on the inline level checks use the new level.
  setEnabledOrder(c.logLevel().order);
  return s;
}

// Loggers derived earlier by With hold their own copy of the settings and do not see the new
// configuration.
void LoggerImpl::Reconfigure(Config config) { settings_ = build(std::move(config), true); }

logger::LogLevel LoggerImpl::LogLevel() const { return settings_.config.logLevel(); }

void LoggerImpl::SetWriter(std::shared_ptr<io::Writer> writer) {
  try {
    // Wrapped before the old writer is closed, so a failed allocation leaves the current output in
    // place.
    auto wrapped = std::make_shared<NopCloser>(std::move(writer));
    std::lock_guard<std::mutex> lock(mutex_);
    if (writer_) (void)writer_->Close();
    writer_ = std::move(wrapped);
  } catch (...) {
  }
}

std::shared_ptr<io::WriteCloser> LoggerImpl::GetWriter() const { return writer_; }

errors::Error LoggerImpl::Sync() {
  try {
    // Having no pipeline means there is nothing to flush and counts as success.
    if (!settings_.pipeline) return {};
    return settings_.pipeline->Sync();
  } catch (const std::exception& e) {
    return errors::New(e.what());
  } catch (...) {
    return errors::New("sync failed");
  }
}

// Null options are skipped, and one that throws does not stop those after it. The result is null
// only when the copy itself fails.
std::shared_ptr<Log> LoggerImpl::With(const std::vector<std::shared_ptr<Option>>& options) {
  try {
    auto derived = std::make_shared<LoggerImpl>(DeriveTag{}, *this);
    for (const auto& option : options) {
      if (!option) continue;
      try {
        option->apply(*derived);
      } catch (...) {
      }
    }
    return derived;
  } catch (...) {
    return nullptr;
  }
}

Config LoggerImpl::CurrentConfig() const { return settings_.config; }

// Holds a single entry: applying WithData for "a" and then for "b" leaves only "b".
void LoggerImpl::SetData(std::string key, nlohmann::json value) { data_ = EventData{std::move(key), std::move(value)}; }

void LoggerImpl::SetResource(Resource ids) { attached_ = std::move(ids); }

void LoggerImpl::SetHostName(std::string name) {
  hostName_ = std::move(name);
  // JSON records read the name from host_ and text lines from hostName_, so the two must change
  // together.
  host_.Name = hostName_;
}

Stamp LoggerImpl::now() const { return Stamp::From(clock_ ? clock_() : std::chrono::system_clock::now()); }

Position LoggerImpl::position(const std::source_location& loc, int depth, const void* returnAddress) const {
  // Depth 0 uses the position captured at compile time and avoids the costly stack walk. The depth
  // is a sum, so a configured 2 and a call's -2 also end up here.
  if (depth == 0) {
    const char* file = loc.file_name();
    if (file == nullptr || *file == '\0') return {};
    return Position{file, static_cast<unsigned>(loc.line()), true};
  }
  return stackPosition(returnAddress, depth);
}

logger::Resource LoggerImpl::resource(const Resource* ids, std::string_view transactionID) const {
  // The call's identifiers replace the attached ones as a whole; the two sets are not merged field
  // by field.
  logger::Resource r = ids != nullptr ? *ids : attached_;
  if (r.CorrelationID.empty()) r.CorrelationID = std::string(transactionID);
  return r;
}

// Not inlined: the return address locates the caller's frame when the position has to be read
// from the call stack.
[[gnu::noinline]] void LoggerImpl::write(const CallInfo& call, const FormatAt& format,
                                         std::span<const format::Arg> args) noexcept {
  // Must be read in this function itself, as a helper would see its own caller's address and
  // stackPosition would start from the wrong frame.
  const void* returnAddress = __builtin_return_address(0);
  try {
    const Settings& s = settings_;
    std::string message;
    if (call.hasCode) {
      // The code is part of the format: directives in it take the first values.
      std::string joined;
      // For "ErrDiskFull" and "free: %d" this reserves 11 + 1 + 8 = 20 characters.
      joined.reserve(call.code.size() + 1 + format.text.size());
      joined += call.code;
      joined += ' ';
      joined += format.text;
      message = format::Vsprintf(joined, args);
    } else {
      message = format::Vsprintf(format.text, args);
    }
    const Position pos = position(format.loc, s.callDepth + call.depth, returnAddress);
    const Stamp t = now();
    // Text lines bypass the pipeline with its threshold and sampler, and they carry neither the
    // attached data nor the resource identifiers.
    if (!s.json) {
      const std::string line =
          TextLine(t, hostName_, s.config.ServiceName, call.transactionID, pos, call.level->name, message);
      if (writer_) (void)writer_->Write(line);
      return;
    }
    if (!s.pipeline) return;
    const Severity severity = SeverityOf(*call.level);
    // Checked before the record is built, to save the encoding of one the pipeline would refuse.
    if (!s.pipeline->Enabled(severity)) return;
    LogContent content;
    content.Event.Message = std::move(message);
    if (data_) content.Event.Data.emplace(data_->key, data_->value);
    content.Resource = resource(call.ids, call.transactionID);
    s.pipeline->Write(severity, t, pos.known, JSONRecord(pos, t, call.level->name, content, host_, s.service));
  } catch (...) {
    // A record that cannot be made is lost; logging never fails its caller.
  }
}

[[gnu::noinline]] void LoggerImpl::logEvent(const Resource& ids, const logger::Event& event,
                                            const std::source_location& loc) noexcept {
  const void* returnAddress = __builtin_return_address(0);
  try {
    const Settings& s = settings_;
    const Position pos = position(loc, s.callDepth, returnAddress);
    // Takes the event and identifiers as given; the logger's attached data and identifiers are not
    // added.
    LogContent content{event, ids};
    const Stamp t = now();
    if (!s.json) {
      const std::string message = GeneralJSON(content);
      const std::string line = TextLine(t, hostName_, s.config.ServiceName, {}, pos, event.LogLevel, message);
      if (writer_) (void)writer_->Write(line);
      return;
    }
    // The severity is fixed at info, and event.LogLevel serves only as the label in the record.
    if (!s.pipeline || !s.pipeline->Enabled(Severity::info)) return;
    s.pipeline->Write(Severity::info, t, pos.known, JSONRecord(pos, t, event.LogLevel, content, host_, s.service));
  } catch (...) {
  }
}

// ---- registry -----------------------------------------------------------------------------------

errors::Result<LogPtr> Create(Config config) {
  // Settles an empty name first, so that the lookup uses the name the logger would be registered
  // under.
  config.name();
  Registry& registry = theRegistry();
  if (registry.contains(config.Name)) {
    return format::Errorf("LoggerAlreadyInitialized for name :: %s and File :: %s", config.Name, config.fileName());
  }
  return addLogger(registry, std::move(config));
}

errors::Result<LogPtr> Update(Config config) {
  config.name();
  Registry& registry = theRegistry();
  auto it = registry.find(config.Name);
  if (it == registry.end()) return addLogger(registry, std::move(config));
  // Changes the registered object itself, so pointers handed out earlier stay valid. The host name
  // stays as well, since only the constructor derives it from the configuration.
  it->second->Reconfigure(std::move(config));
  return LogPtr(it->second);
}

LogPtr GetViaName(std::string_view name) {
  const std::string& program = paths::ProgramName();
  const std::string wanted = name.empty() ? program : std::string(name);
  Registry& registry = theRegistry();
  if (auto it = registry.find(wanted); it != registry.end()) return it->second;
  // The empty configuration receives the program name inside addLogger.
  if (wanted == program) return addLogger(registry, Config{});
  throw std::runtime_error(format::Sprintf("logger with Name: %s does not exist", wanted));
}

LogPtr Get() {
  try {
    return GetViaName(paths::ProgramName());
  } catch (...) {
    // Only a failed allocation gets here; the start-up logger writes nowhere but is a logger.
    const Registry& registry = theRegistry();
    // The transparent comparator std::less<> compares the literal directly, so this lookup
    // allocates nothing.
    auto it = registry.find("Discard-Logger");
    return it != registry.end() ? it->second : nullptr;
  }
}

// Unlike GetViaName, this does not create the program's logger when it is missing.
bool IsRegistered(std::string_view name) {
  const std::string wanted = name.empty() ? paths::ProgramName() : std::string(name);
  return theRegistry().contains(wanted);
}

std::shared_ptr<Option> WithData(std::string key, nlohmann::json value) {
  return std::make_shared<DataOption>(std::move(key), std::move(value));
}

std::shared_ptr<Option> WithResource(Resource ids) { return std::make_shared<ResourceOption>(std::move(ids)); }

}  // namespace logger
