// Base64 over task-sized inputs: a task message of tens of megabytes arrives Base64-encoded in
// one header, sometimes split into lines.

#include <benchmark/benchmark.h>

#include <string>

#include "support/encoding/base64.h"

namespace {

// Fills a buffer with a repeatable byte pattern for both benchmarks: i * 131 varies the low byte,
// and i >> 7 shifts the pattern every 128 bytes, so byte 128 is 0x80 ^ 1 = 0x81.
std::string plainOf(std::size_t size) {
  std::string plain(size, '\0');
  for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>((i * 131) ^ (i >> 7));
  return plain;
}

void BM_Base64Decode(benchmark::State& state) {
  std::string text = encoding::Base64Encode(plainOf(static_cast<std::size_t>(state.range(0))));
  if (state.range(1) != 0) {
    std::string wrapped;
    // substr clamps the last piece, so a short final line also ends in CRLF.
    for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
    text = std::move(wrapped);
  }
  std::string out;
  for (auto _ : state) {
    errors::Error err = encoding::Base64Decode(text, out);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts encoded characters, line breaks included, while the encode benchmark counts plain
  // bytes; the two rates have different bases.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_Base64Encode(benchmark::State& state) {
  const std::string plain = plainOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = encoding::Base64Encode(plain);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(plain.size()));
}

// The second argument turns on wrapping. 24 MiB divides by 3, so it encodes to 32 MiB without
// padding.
BENCHMARK(BM_Base64Decode)->Args({24 << 20, 0})->Args({24 << 20, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Encode)->Arg(24 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
