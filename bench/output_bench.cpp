// Output processing of large captures: forming the result, converting XML, the identical-output
// digest and state file, serialising the result message and draining the response body as the
// exchange would. Besides the throughput each benchmark reports the peak resident memory per
// output byte: "peak_per_byte" counts the capture itself (measured from before it was made),
// "growth_per_byte" only what the operation added on top of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/io/io.h"
#include "logger/logger.h"
#include "task/answer.h"
#include "task/result.h"
#include "support.h"

namespace {

constexpr std::size_t kOutputBytes = std::size_t{100} << 20;

// Kernel figures of this process, in bytes; -1 when unreadable.
long long statusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::stoll(line.substr(n + 1)) * 1024;
  }
  return -1;
}

// Makes the kernel's peak resident size start again from the current size.
bool resetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

/// A temporary tree whose folder "work" is the working folder while it lives, so that the state
/// file lands in "<tree>/tmp/scripting".
class WorkTree {
 public:
  WorkTree() {
    char tmpl[] = "/tmp/output-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    root_ = tmpl;
    previous_ = std::filesystem::current_path();
    std::filesystem::create_directory(root_ / "work");
    std::filesystem::current_path(root_ / "work");
  }
  ~WorkTree() {
    if (root_.empty()) return;
    std::filesystem::current_path(previous_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  bool Ok() const { return !root_.empty(); }

 private:
  std::filesystem::path root_;
  std::filesystem::path previous_;
};

task::TaskContext benchContext() {
  static int loggers = 0;
  logger::Config config;
  config.Name = "output-bench-" + std::to_string(++loggers);
  config.LogLevel = logger::INFO;  // the usual level: the debug line with the whole body is skipped
  config.Destination = logger::DISCARD;
  auto cfg = std::make_shared<app::ScriptingPluginConfig>();
  cfg->AgentPath.Data = "/scripting/data";
  return task::TaskContext{cfg, logger::Create(config).Value(), "bench-tid",
                                std::string(task::kDefaultBaseFolder)};
}

task::StepResult completed(std::string out) {
  task::StepResult step;
  step.stdoutText = std::move(out);
  step.errorCategory = "Execution_Completed";
  return step;
}

// Lines of printable text. Kind 0: ordinary program output, one escape (the line feed) per line;
// kind 1: markup-heavy lines where about one byte in ten needs an escape.
std::string plainText(std::size_t bytes, int kind) {
  static const std::string lines[] = {
      "2024-05-01 12:00:00 service worker-17 state=running uptime=734512s load=0.42 healthy ok\n",
      "2024-05-01 12:00:00 service <worker> state=\"running\" & healthy\tok\n",
  };
  const std::string& line = lines[kind];
  std::string text;
  text.reserve(bytes);
  while (text.size() + line.size() <= bytes) text += line;
  text.append(bytes - text.size(), 'x');
  return text;
}

// A writer that only counts what it is given.
struct CountingWriter final : io::Writer {
  std::size_t bytes = 0;
  errors::Error Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
};

// The body as the exchange sends it, into a writer that only counts.
std::size_t drain(http::Response& response) {
  CountingWriter counter;
  io::Sink sink(counter);
  if (response.WriteBody) {
    (void)response.WriteBody(sink);
  } else if (response.Body) {
    static char buf[1 << 16];
    errors::Error err;
    for (std::size_t n; (n = response.Body->Read(buf, sizeof buf, err)) > 0 && !err;) sink.Write({buf, n});
  }
  (void)sink.Flush();
  return counter.bytes;
}

struct Peak {
  double perByte = 0;
  double growthPerByte = 0;
  int samples = 0;
  bool resettable = true;
};

// One whole answer for a capture made by `make`, as an execution strategy forms it.
template <class Make>
void runAnswer(benchmark::State& state, Make make, const task::ScriptPluginInputMessage& task) {
  WorkTree tree;
  if (!tree.Ok()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const task::TaskContext ctx = benchContext();
  Peak peak;
  std::size_t outputBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Memory freed by the previous round would otherwise be reused without showing as growth.
    ::malloc_trim(0);
    peak.resettable = resetPeak() && peak.resettable;
    const long long before = statusBytes("VmRSS");
    std::string capture = make();
    outputBytes = capture.size();
    const long long withCapture = statusBytes("VmRSS");
    state.ResumeTiming();

    task::TaskResult result = task::BuildResult(task, completed(std::move(capture)), "System", "System");
    task::ApplyOutputRules(ctx, task, result);
    auto answer = task::Answer(ctx, std::move(result.message));
    benchmark::DoNotOptimize(drain(*answer));

    state.PauseTiming();
    const long long high = statusBytes("VmHWM");
    if (before > 0 && high > 0) {
      peak.perByte += static_cast<double>(high - before) / static_cast<double>(outputBytes);
      peak.growthPerByte += static_cast<double>(high - withCapture) / static_cast<double>(outputBytes);
      ++peak.samples;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * outputBytes));
  if (peak.samples > 0) {
    state.counters["peak_per_byte"] = peak.perByte / peak.samples;
    state.counters["growth_per_byte"] = peak.growthPerByte / peak.samples;
  }
  if (!peak.resettable) state.SetLabel("peak not resettable: figures include earlier peaks");
}

task::ScriptPluginInputMessage benchTask(std::string format) {
  task::ScriptPluginInputMessage task;
  task.ExecutionID = "exec";
  task.OriginID = "bench-origin";
  task.Script.Executor = "bash";
  task.Script.Body = "true";
  task.Script.OutputFormatType = std::move(format);
  // Large counters: every run is sent, so the whole output is serialised each time.
  task.Script.SendIdenticalCounter = 1000000000;
  task.Script.SuppressIdenticalCounter = 1;
  return task;
}

// Plain text: digest, state file, serialisation, body drained; range(0) is the kind of text.
void BM_PlainTextAnswer(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  runAnswer(state, [kind] { return plainText(kOutputBytes, kind); }, benchTask(""));
}
BENCHMARK(BM_PlainTextAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// XML output converted into result objects; range(0) is the length of each property value.
void BM_XMLConversionAnswer(benchmark::State& state) {
  const auto valueBytes = static_cast<std::size_t>(state.range(0));
  runAnswer(state, [valueBytes] { return bench::XMLObjects(kOutputBytes, valueBytes); }, benchTask("json"));
}
BENCHMARK(BM_XMLConversionAnswer)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Serialisation alone: the result message of a 100 MB output written through the exchange's
// bounded buffer into a writer that only counts; range(0) is the kind of text.
void BM_SerialiseResult(benchmark::State& state) {
  task::ScriptPluginReturnMessage result =
      task::BuildResult({}, completed(plainText(kOutputBytes, static_cast<int>(state.range(0)))), "System",
                             "System")
          .message;
  result.Result = task::ResultValue::EmptyText();
  CountingWriter counter;
  for (auto _ : state) {
    io::Sink sink(counter);
    (void)task::WriteReturnMessageJSON(sink, result);
    (void)sink.Flush();
    benchmark::DoNotOptimize(counter.bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * result.Stdout.size()));
}
BENCHMARK(BM_SerialiseResult)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
