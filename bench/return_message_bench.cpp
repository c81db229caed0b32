// Cost of writing the result message for large captured outputs: the outputs are escaped once,
// straight into the message text.

#include <benchmark/benchmark.h>

#include "task/messages.h"

namespace {

// Whole lines are appended until the size is reached, then the excess is cut, so the last line may
// be partial. For 1024 bytes of the 29-byte plain line, 36 lines give 1044 bytes, cut to 1024. The
// overshoot is less than one line, so the reserved space suffices.
std::string sampleOutput(std::size_t size, bool markup) {
  const std::string line = markup ? "<Property Name=\"A\">x &amp; y</Property>\n" : "plain output line 0123456789\n";
  std::string out;
  out.reserve(size + line.size());
  while (out.size() < size) out += line;
  out.resize(size);
  return out;
}

void BM_AppendReturnMessageJSON(benchmark::State& state) {
  task::ScriptPluginReturnMessage m;
  m.ExecutionID = "e-1";
  m.Status = "Success";
  m.Stdout.capture = sampleOutput(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  m.Result = task::ResultValue::EmptyText();
  m.TimestampUTC = timeutil::Time::Now();
  for (auto _ : state) {
    std::string out;
    task::AppendReturnMessageJSON(out, m);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_AppendReturnMessageJSON)
    ->Args({1 << 10, 0})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1})
    ->Args({64 << 20, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
