// Costs of logging calls: a call below the level (one comparison, nothing formatted), a text
// line, a JSON record, and a position read from the call stack.

#include <benchmark/benchmark.h>

#include <string>

#include "logger/logger.h"
#include "logger/loggerimpl.h"
#include "logger/records.h"

namespace {

// Write reports success for whatever it gets, and DoNotOptimize on the data pointer keeps the
// compiler from dropping the work that produced the line.
class nullWriter final : public io::Writer {
 public:
  errors::Error Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
};

logger::LogPtr makeLogger(const std::string& name, logger::LogLevel level, std::string format) {
  logger::Config config;
  config.Name = name;
  config.ServiceName = "bench";
  config.LogLevel = level;
  config.Destination = logger::DISCARD;
  config.LogFormat = std::move(format);
  logger::LogPtr log = logger::Update(config).Value();
  log->SetWriter(std::make_shared<nullWriter>());
  return log;
}

void BM_DisabledDebug(benchmark::State& state) {
  logger::LogPtr log = makeLogger("bench-disabled", logger::INFO, "Text");
  const std::string value = "not formatted";
  // The string argument is built before the loop, so its construction is not charged to the
  // disabled call.
  for (auto _ : state) log->Debug("req-1", "value %s and %d", value, 42);
}
BENCHMARK(BM_DisabledDebug);

void BM_TextInfo(benchmark::State& state) {
  logger::LogPtr log = makeLogger("bench-text", logger::INFO, "Text");
  for (auto _ : state) log->Info("req-1", "cache warmed in %d ms", 12);
}
BENCHMARK(BM_TextInfo);

// The DISCARD pipeline encodes and samples but writes nowhere.
void BM_JSONInfo(benchmark::State& state) {
  logger::LogPtr log = makeLogger("bench-json", logger::INFO, "JSON");
  // The timed call is Error, which takes ErrDiskFull as a separate argument ahead of the format.
  for (auto _ : state) log->Error("req-1", "ErrDiskFull", "free: %d", 0);
}
BENCHMARK(BM_JSONInfo);

void BM_JSONRecordEncoding(benchmark::State& state) {
  logger::LogContent content;
  // The quote and the tab at the end must be escaped in JSON, so even the short message needs
  // escaping. The suffix adds five bytes: for an argument of 32 the message has 37, while the
  // reported rate counts 32.
  content.Event.Message = std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\"\t<&>";
  content.Resource.CorrelationID = "req-0042";
  const logger::Position pos{"worker/dispatch.src", 57, true};
  logger::Service service;
  service.Name = "job-service";
  for (auto _ : state) {
    // The record is a new string in each round, so its allocation and release are part of the
    // measured cost, as is building the Host.
    std::string record = logger::JSONRecord(pos, logger::Stamp{1709647629, 123456789}, "INFO  ", content,
                                            logger::Host{"build-host-7"}, service);
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// A short and a long message help to tell the fixed cost of a record from the cost per byte.
BENCHMARK(BM_JSONRecordEncoding)->Arg(32)->Arg(4096);

void BM_PositionFromStack(benchmark::State& state) {
  logger::LogPtr log = makeLogger("bench-depth", logger::INFO, "Text");
  for (auto _ : state) log->InfoWithLevel("req-1", 1, "depth %d", 1);
}
BENCHMARK(BM_PositionFromStack);

}  // namespace

BENCHMARK_MAIN();
