#include "logger/logger.h"

#include <boost/stacktrace.hpp>
#include <map>
#include <stdexcept>

#include "logger/context_data.h"
#include "logger/loggerimpl.h"
#include "logger/records.h"
#include "logger/rotatingfile.h"
#include "support/paths/paths.h"


namespace logger {

namespace {

// The process-wide table of named loggers. A function-local static, so that loggers created
// during static initialisation (the start-up logger below) find it constructed. Loggers are never
// removed. The lock only guards the table; creating a logger never calls back into it.
struct registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<loggerImpl>, std::less<>> loggers;
};

registry& theRegistry() {
  static registry* r = [] {
    // Made on first use, so that loggers created by static initialisers (the discard logger)
    // find it whatever the order of initialisation across files.
    static registry instance;
    return &instance;
  }();
  return *r;
}

std::pair<LogPtr, errors::Error> createLocked(registry& reg, Config config) {
  if (config.LogFormat.empty()) config.LogFormat = TextFormat;
  config.name();
  if (auto it = reg.loggers.find(config.Name); it != reg.loggers.end()) {
    return {it->second, format::Errorf("LoggerAlreadyInitialized for name :: %s and File :: %s", config.Name,
                                    config.fileName())};
  }
  config.filler();
  auto created = std::make_shared<loggerImpl>(config);
  reg.loggers.emplace(config.Name, created);
  return {created, {}};
}

// The logger every program has before its own code runs: discards everything.
const bool discardLoggerCreated = [] {
  try {
    Config config;
    config.Name = "Discard-Logger";
    config.Destination = DISCARD;
    (void)Create(config);
  } catch (...) {
  }
  return true;
}();

class dataOption final : public Option {
 public:
  dataOption(std::string key, nlohmann::json value) : key_(std::move(key)), value_(std::move(value)) {}
  void apply(loggerImpl& logger) const override { logger.SetData(key_, value_); }

 private:
  std::string key_;
  nlohmann::json value_;
};

class contextOption final : public Option {
 public:
  explicit contextOption(contextutil::Context ctx) : ctx_(std::move(ctx)) {}
  void apply(loggerImpl& logger) const override { logger.SetContext(ctx_); }

 private:
  contextutil::Context ctx_;
};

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
    if (pos.file.empty() || pos.line == 0) return {};
    return pos;
  }
  return {};
}

}  // namespace

// ---- loggerImpl ---------------------------------------------------------------------------------

loggerImpl::loggerImpl(Config config) {
  hostName_ = paths::Hostname(config.Filler);
  host_.Name = hostName_;
  state_.store(build(std::move(config), false));
}

loggerImpl::loggerImpl(deriveTag, const loggerImpl& from)
    : hostName_(from.hostName_), host_(from.host_), data_(from.data_), ctx_(from.ctx_), clock_(from.clock_) {
  std::shared_ptr<const snapshot> s = from.state_.load();
  auto copy = std::make_shared<snapshot>(*s);
  copy->config = s->config.Clone();
  state_.store(std::move(copy));
  writer_.store(from.writer_.load());
  setEnabledOrder(from.enabledOrder());
}

loggerImpl::~loggerImpl() = default;

std::shared_ptr<const loggerImpl::snapshot> loggerImpl::build(Config config, bool closeOld) {
  auto s = std::make_shared<snapshot>();
  s->config = std::move(config);
  Config& c = s->config;
  const Severity threshold = ThresholdOf(c.LogLevel);

  std::shared_ptr<io::Writer> fileOutput;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closeOld) {
      if (auto old = writer_.load()) (void)old->Close();
    }
    if (c.Destination.order < 1 || c.Destination.order > 4) c.Destination = FILE;
    std::shared_ptr<io::WriteCloser> writer;
    if (c.Destination == STDOUT) {
      writer = std::make_shared<nopCloser>(StdoutStream());
    } else if (c.Destination == STDERR) {
      writer = std::make_shared<nopCloser>(StderrStream());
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
      writer = std::make_shared<nopCloser>(std::make_shared<discardWriter>());
    }
    writer_.store(std::move(writer));
  }

  c.serviceName();
  s->service = Service{c.ServiceName, c.ServiceVersion, c.ServiceOwner, c.BuildNumber,
                       c.CommitSHA,   c.BuildVersion,   c.CurrentEnvironment};

  if (c.Destination == FILE) {
    // The file writer serialises its own writes and has nothing to flush.
    s->pipeline = std::make_shared<JSONPipeline>(threshold, fileOutput, nullptr, false, StderrStream());
  } else if (c.Destination == STDOUT) {
    s->pipeline = std::make_shared<JSONPipeline>(threshold, StdoutStream(), StdoutStream(), true, StderrStream());
  } else if (c.Destination == STDERR) {
    s->pipeline = std::make_shared<JSONPipeline>(threshold, StderrStream(), StderrStream(), true, StderrStream());
  } else if (c.Destination == DISCARD) {
    s->pipeline = std::make_shared<JSONPipeline>(threshold, nullptr, nullptr, true, StderrStream());
  }
  // MEMORY: no in-memory output exists, so there is no JSON pipeline and JSON records are lost.

  s->json = c.LogFormat == JSONFormat;
  s->callDepth = c.RelativeCallDepth > 0 ? c.RelativeCallDepth : 0;
  setEnabledOrder(c.logLevel().order);
  return s;
}

void loggerImpl::Reconfigure(Config config) { state_.store(build(std::move(config), true)); }

logger::LogLevel loggerImpl::LogLevel() const { return state_.load()->config.logLevel(); }

void loggerImpl::SetWriter(std::shared_ptr<io::Writer> writer) {
  try {
    auto wrapped = std::make_shared<nopCloser>(std::move(writer));
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto old = writer_.load()) (void)old->Close();
    writer_.store(std::move(wrapped));
  } catch (...) {
  }
}

std::shared_ptr<io::WriteCloser> loggerImpl::GetWriter() const { return writer_.load(); }

errors::Error loggerImpl::Sync() {
  try {
    std::shared_ptr<const snapshot> s = state_.load();
    if (!s->pipeline) return {};
    return s->pipeline->Sync();
  } catch (const std::exception& e) {
    return errors::New(e.what());
  } catch (...) {
    return errors::New("sync failed");
  }
}

std::shared_ptr<Log> loggerImpl::With(const std::vector<std::shared_ptr<Option>>& options) {
  try {
    auto derived = std::make_shared<loggerImpl>(deriveTag{}, *this);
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

Config loggerImpl::CurrentConfig() const { return state_.load()->config; }

void loggerImpl::SetData(std::string key, nlohmann::json value) { data_ = eventData{std::move(key), std::move(value)}; }

void loggerImpl::SetContext(contextutil::Context ctx) { ctx_ = std::move(ctx); }

void loggerImpl::SetHostName(std::string name) {
  hostName_ = std::move(name);
  host_.Name = hostName_;
}

Stamp loggerImpl::now() const { return Stamp::From(clock_ ? clock_() : std::chrono::system_clock::now()); }

Position loggerImpl::position(const std::source_location& loc, int depth, const void* returnAddress) const {
  if (depth == 0) {
    const char* file = loc.file_name();
    if (file == nullptr || *file == '\0') return {};
    return Position{file, static_cast<unsigned>(loc.line()), true};
  }
  return stackPosition(returnAddress, depth);
}

logger::Resource loggerImpl::resource(const contextutil::Context* ctx, std::string_view transactionID) const {
  logger::Resource r;
  if (ctx == nullptr) {
    r.CorrelationID = std::string(transactionID);
    return r;
  }
  contextutil::contextData d = contextutil::GetContextData(*ctx);
  if (d.TransactionID.empty()) d.TransactionID = std::string(transactionID);
  r.ClientID = std::move(d.ClientID);
  r.PartnerID = std::move(d.PartnerID);
  r.CorrelationID = std::move(d.TransactionID);
  r.RequestID = std::move(d.RequestID);
  r.UserID = std::move(d.UserID);
  r.CompanyID = std::move(d.CompanyID);
  r.SiteID = std::move(d.SiteID);
  r.AgentID = std::move(d.AgentID);
  r.EndpointID = std::move(d.EndpointID);
  return r;
}

// Not inlined: the return address locates the caller's frame when the position has to be read
// from the call stack.
[[gnu::noinline]] void loggerImpl::write(const CallInfo& call, const FormatAt& format,
                                         std::span<const format::Arg> args) noexcept {
  const void* returnAddress = __builtin_return_address(0);
  try {
    const std::shared_ptr<const snapshot> s = state_.load();
    std::string message;
    if (call.hasCode) {
      // The code is part of the format: directives in it take the first values.
      std::string joined;
      joined.reserve(call.code.size() + 1 + format.text.size());
      joined += call.code;
      joined += ' ';
      joined += format.text;
      message = format::Vsprintf(joined, args);
    } else {
      message = format::Vsprintf(format.text, args);
    }
    const Position pos = position(format.loc, s->callDepth + call.depth, returnAddress);
    const Stamp t = now();
    if (!s->json) {
      const std::string line =
          TextLine(t, hostName_, s->config.ServiceName, call.transactionID, pos, call.level->name, message);
      if (auto writer = writer_.load()) (void)writer->Write(line);
      return;
    }
    if (!s->pipeline) return;
    const Severity severity = SeverityOf(*call.level);
    if (!s->pipeline->Enabled(severity)) return;
    LogContent content;
    content.Event.Message = std::move(message);
    if (data_) content.Event.Data.emplace(data_->key, data_->value);
    const contextutil::Context* ctx = call.context != nullptr ? call.context : (ctx_ ? &*ctx_ : nullptr);
    content.Resource = resource(ctx, call.transactionID);
    s->pipeline->Write(severity, t, pos.known, JSONRecord(pos, t, call.level->name, content, host_, s->service));
  } catch (...) {
    // A record that cannot be made is lost; logging never fails its caller.
  }
}

[[gnu::noinline]] void loggerImpl::logEvent(const contextutil::Context& ctx, const logger::Event& event,
                                            const std::source_location& loc) noexcept {
  const void* returnAddress = __builtin_return_address(0);
  try {
    const std::shared_ptr<const snapshot> s = state_.load();
    const Position pos = position(loc, s->callDepth, returnAddress);
    LogContent content{event, resource(&ctx, {})};
    const Stamp t = now();
    if (!s->json) {
      const std::string message = GeneralJSON(content);
      const std::string line = TextLine(t, hostName_, s->config.ServiceName, {}, pos, event.LogLevel, message);
      if (auto writer = writer_.load()) (void)writer->Write(line);
      return;
    }
    if (!s->pipeline || !s->pipeline->Enabled(Severity::info)) return;
    s->pipeline->Write(Severity::info, t, pos.known, JSONRecord(pos, t, event.LogLevel, content, host_, s->service));
  } catch (...) {
  }
}

// ---- registry -----------------------------------------------------------------------------------

std::pair<LogPtr, errors::Error> Create(Config config) {
  registry& reg = theRegistry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return createLocked(reg, std::move(config));
}

std::pair<LogPtr, errors::Error> Update(Config config) {
  config.name();
  registry& reg = theRegistry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto it = reg.loggers.find(config.Name);
  if (it == reg.loggers.end()) return createLocked(reg, std::move(config));
  it->second->Reconfigure(std::move(config));
  return {it->second, {}};
}

LogPtr GetViaName(std::string_view name) {
  const std::string& program = paths::ProgramName();
  const std::string wanted = name.empty() ? program : std::string(name);
  registry& reg = theRegistry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  if (auto it = reg.loggers.find(wanted); it != reg.loggers.end()) return it->second;
  if (wanted == program) return createLocked(reg, Config{}).first;
  throw std::runtime_error(format::Sprintf("logger with Name: %s does not exist", wanted));
}

LogPtr Get() {
  try {
    return GetViaName(paths::ProgramName());
  } catch (...) {
    // Only a failed allocation gets here; the start-up logger writes nowhere but is a logger.
    registry& reg = theRegistry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.loggers.find("Discard-Logger");
    return it != reg.loggers.end() ? it->second : nullptr;
  }
}

bool IsRegistered(std::string_view name) {
  const std::string wanted = name.empty() ? paths::ProgramName() : std::string(name);
  registry& reg = theRegistry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return reg.loggers.find(wanted) != reg.loggers.end();
}

std::shared_ptr<Option> WithData(std::string key, nlohmann::json value) {
  return std::make_shared<dataOption>(std::move(key), std::move(value));
}

std::shared_ptr<Option> WithContext(contextutil::Context ctx) { return std::make_shared<contextOption>(std::move(ctx)); }

}  // namespace logger
