// Throughput of JSON string escaping on script output sized like the largest results (100 MB):
// mostly plain text, with markup characters, control bytes, multi-byte UTF-8, line separators
// and stray invalid bytes mixed in.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "support/json/escape.h"

namespace {

const std::string& mixedText() {
  static const std::string text = [] {
    const std::string pieces[] = {
        "The quick brown fox jumps over the lazy dog; ",
        "<Object><Property Name=\"Id\">42</Property></Object>\n",
        "path=C:\\Temp\\x & y\t",
        "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 ",
        "line\xe2\x80\xa8sep ",
        "bad\xff\xc3 bytes ",
        "ctl\x01\x1b[0m\r\n",
        "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\n",
    };
    // Mostly plain text: the plain pieces come several times per round.
    const int weights[] = {6, 2, 1, 2, 1, 1, 1, 6};
    std::string out;
    out.reserve(100u << 20);
    std::uint32_t seed = 12345;
    while (out.size() < (100u << 20)) {
      seed = seed * 1103515245u + 12345u;
      int pick = static_cast<int>((seed >> 16) % 20);
      int i = 0;
      while (pick >= weights[i]) pick -= weights[i++];
      out += pieces[i];
    }
    out.resize(100u << 20);
    return out;
  }();
  return text;
}

void BM_AppendStringMixed100MB(benchmark::State& state) {
  const std::string& text = mixedText();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::AppendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_AppendStringMixed100MB)->Unit(benchmark::kMillisecond);

void BM_AppendStringPlain100MB(benchmark::State& state) {
  const std::string text(100u << 20, 'a');
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::AppendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_AppendStringPlain100MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
