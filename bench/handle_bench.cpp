// The cost of the command handler around a script run: a trivial bash task taken from request to
// answer (decode, prepare a fresh folder, write, run, answer, clean up) against starting bash on
// the same kind of file directly through the spawner. The handler's share is the difference.
//
// Runs in a temporary folder of its own, which becomes the working folder, so the script folders
// ("../tmp/scripting") are made inside it.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/encoding/base64.h"
#include "process/process.h"
#include "http/headers.h"
#include "http/exchange.h"
#include "logger/logger.h"
#include "task/command.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBody = "echo hello\n";

std::shared_ptr<const app::ScriptingPluginConfig> benchConfig() {
  auto cfg = std::make_shared<app::ScriptingPluginConfig>();
  cfg->AgentPath.Data = "/scripting/data";
  cfg->ScriptTimeout = "60s";
  return cfg;
}

logger::LogPtr benchLogger() {
  logger::Config config;
  config.Name = "handle_bench";
  config.LogLevel = logger::INFO;
  config.Destination = logger::DISCARD;
  return logger::Update(config).Value();
}

void BM_HandleTrivialBashTask(benchmark::State& state) {
  const task::TaskContext ctx{benchConfig(), benchLogger(), "", std::string(task::kDefaultBaseFolder)};
  const std::string input = encoding::Base64Encode(
      R"({"executionID":"bench","originID":"","script":{"executor":"bash","executorVersion":0,"body":"echo hello\n"}})");
  for (auto _ : state) {
    http::Request request;
    request.Headers.SetKeyValue(http::HeaderPluginTaskInput, input);
    request.Headers.SetKeyValue(http::HeaderRequestID, "bench-request");
    auto answer = task::Handle(ctx, request);
    if (!answer || !*answer || (*answer)->Status != 200) {
      state.SkipWithError("the handler did not answer with a result");
      break;
    }
    benchmark::DoNotOptimize(answer->get());
  }
}

void BM_BashOnTheSameFileDirectly(benchmark::State& state) {
  fs::create_directories("direct");
  const std::string path = (fs::current_path() / "direct" / "script.sh").string();
  {
    std::ofstream out(path, std::ios::trunc);
    out << kBody;
  }
  process::Options options;
  options.program = "bash";
  options.args = {path};
  for (auto _ : state) {
    const process::Finished run = process::Run(options);
    if (run.outcome.Err() || run.out != "hello\n") {
      state.SkipWithError("bash did not run the script");
      break;
    }
    benchmark::DoNotOptimize(run.out.data());
  }
}

BENCHMARK(BM_HandleTrivialBashTask)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BashOnTheSameFileDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string pattern = (fs::temp_directory_path() / "handle-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  fs::create_directories(root / "work");
  const fs::path previous = fs::current_path();
  fs::current_path(root / "work");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::current_path(previous);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
