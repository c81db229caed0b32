// Throughput of log-file writes, with rotations and the background clean-up included.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "logger/rotatingfile.h"

namespace {

// The path stays empty when mkdtemp fails; callers must check for that, and the destructor then
// removes nothing. The error_code overload keeps a failed removal from throwing out of the
// destructor.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/rotatingfile-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// range(0): bytes per write; range(1): 1 to gzip the backups.
void BM_RotatingFileWrite(benchmark::State& state) {
  // Declared before the log file, so it is destroyed after it and the folder outlives the open
  // file.
  TempDir dir;
  if (dir.Path().empty()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  logger::RotatingFileOptions options;
  options.filename = dir.Path() + "/bench.log";
  // A small limit makes rotations frequent: writes of 16384 bytes reach a megabyte after about
  // sixty calls.
  options.maxSizeMB = 1;
  options.maxBackups = 3;
  options.compress = state.range(1) != 0;
  logger::RotatingFile file(options);
  // One byte is left for the line feed: 200 gives 199 letters plus the line feed. The argument
  // must be at least 1, or the subtraction wraps.
  const std::string line(static_cast<std::size_t>(state.range(0)) - 1, 'x');
  const std::string record = line + "\n";
  for (auto _ : state) {
    if (auto err = file.Write(record)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  // Timing has ended with the loop, so waiting for the remaining clean-up does not count towards
  // the rate.
  file.WaitForCleanup();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RotatingFileWrite)->Args({200, 0})->Args({200, 1})->Args({16384, 0})->Args({16384, 1});

}  // namespace

BENCHMARK_MAIN();
