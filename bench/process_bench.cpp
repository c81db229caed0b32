// Capture throughput and spawn cost of the process module.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "process/process.h"

namespace {

void runOrFail(benchmark::State& state, const process::Options& options, std::size_t wantBytes) {
  const process::Finished run = process::Run(options);
  if (run.outcome.Err() || (wantBytes != 0 && run.out.size() != wantBytes)) state.SkipWithError("run failed");
  benchmark::DoNotOptimize(run.out.data());
}

// 100 MB through the stdout pipe, written by a small-buffer writer.
void BM_CaptureHead100MB(benchmark::State& state) {
  constexpr std::size_t kBytes = 100'000'000;
  process::Options options{.program = "head", .args = {"-c", std::to_string(kBytes), "/dev/zero"}};
  for (auto _ : state) runOrFail(state, options, kBytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_CaptureHead100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same amount written in 1 MiB blocks, closer to what the pipe itself allows.
void BM_CaptureDd100MiB(benchmark::State& state) {
  constexpr std::size_t kBytes = 100 << 20;
  process::Options options{.program = "dd", .args = {"if=/dev/zero", "bs=1M", "count=100", "status=none"}};
  for (auto _ : state) runOrFail(state, options, kBytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_CaptureDd100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpawnTrue(benchmark::State& state) {
  process::Options options{.program = "/bin/true"};
  for (auto _ : state) runOrFail(state, options, 0);
}
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Spawn cost while the parent holds 512 MiB of touched memory: a fork would copy its page
// tables; the shared-memory spawn should cost the same as above.
void BM_SpawnTrueLargeParent(benchmark::State& state) {
  constexpr std::size_t kHeld = 512u << 20;
  auto held = std::make_unique<char[]>(kHeld);
  std::memset(held.get(), 1, kHeld);
  benchmark::DoNotOptimize(held.get());
  process::Options options{.program = "/bin/true"};
  for (auto _ : state) runOrFail(state, options, 0);
}
BENCHMARK(BM_SpawnTrueLargeParent)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
