#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "logger/pipeline.h"

namespace logger {

/// The one implementation of `Log` (tests have doubles of their own). Its configuration, service
/// record and JSON pipeline are replaced whole by `Update`; like `SetWriter`, that belongs to
/// set-up, before other threads log through the logger, so the level operations read them without
/// a lock. Options given to `With` reach it through the setters below, which belong to set-up too.
class LoggerImpl final : public Log {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// A logger owning `config` with its outputs chosen (the steps of Create after the registry
  /// check). `config.Name` and `config.LogFormat` are taken as given.
  explicit LoggerImpl(Config config);
  ~LoggerImpl() override;

 private:
  struct DeriveTag {
    explicit DeriveTag() = default;
  };

 public:
  /// The copy `With` makes: a copy of the configuration, the same outputs and attached values.
  LoggerImpl(DeriveTag, const LoggerImpl& from);

  /// Replaces the configuration in place: closes the old output, opens the new one and rebuilds
  /// the JSON pipeline; host name and attached values stay.
  void Reconfigure(Config config);

  logger::LogLevel LogLevel() const override;
  void SetWriter(std::shared_ptr<io::Writer> writer) override;
  std::shared_ptr<io::WriteCloser> GetWriter() const override;
  errors::Error Sync() override;
  std::shared_ptr<Log> With(const std::vector<std::shared_ptr<Option>>& options) override;

  /// The logger's own configuration, with the defaults written back so far.
  Config CurrentConfig() const;
  const std::string& HostName() const { return hostName_; }

  // Attached values, set by options.
  void SetData(std::string key, nlohmann::json value);
  void SetResource(logger::Resource ids);
  // Seams for tests: the clock of every record and the host name of every record.
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  void SetHostName(std::string name);

 protected:
  void write(const CallInfo& call, const FormatAt& format, std::span<const format::Arg> args) noexcept override;
  void logEvent(const logger::Resource& ids, const logger::Event& event,
                const std::source_location& loc) noexcept override;

 private:
  /// What `Update` replaces whole; a derived logger starts with a copy (sharing the pipeline).
  struct Settings {
    Config config;
    logger::Service service;
    std::shared_ptr<JSONPipeline> pipeline;  // null when it could not be built
    bool json = false;
    int callDepth = 0;  // RelativeCallDepth when > 0
  };
  struct EventData {
    std::string key;
    nlohmann::json value;
  };

  Settings build(Config config, bool closeOld);
  Position position(const std::source_location& loc, int depth, const void* returnAddress) const;
  logger::Resource resource(const logger::Resource* ids, std::string_view transactionID) const;
  Stamp now() const;

  Settings settings_;
  std::shared_ptr<io::WriteCloser> writer_;
  mutable std::mutex mutex_;  // held while the output is replaced
  std::string hostName_;
  logger::Host host_;
  std::optional<EventData> data_;
  logger::Resource attached_;  // all empty unless an option set it
  Clock clock_;
};

}  // namespace logger
