// The task JSON readers side by side: the full reader (nlohmann SAX into a document, then the
// binder) against the fast in-place reader (RapidJSON SAX bound straight into the record), on
// tasks whose script body is a bash script that exits at its first line followed by comment
// lines. Each iteration runs every reader once on the same text; the counters are medians of the
// per-iteration times and of the pairwise ratios, so that a noisy shared machine hurts both alike.
// Two bare RapidJSON parses (no binding) show what the reader's own UTF-8 check would cost.

#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/json/escape.h"
#include "support/json/utf8.h"
#include "task/intake.h"
#include "task/messages.h"

namespace {

std::string scriptOf(std::size_t size) {
  std::string body = "exit 0\n";
  for (int line = 0; body.size() < size; ++line) {
    body += "# comment line " + std::to_string(line) + ": the rest of the script is never run by bash\n";
  }
  body.resize(size);
  return body;
}

std::string taskOf(std::size_t bodySize) {
  std::string text = R"({"executionID":"bench","originID":"o","script":{"executor":"bash","executorVersion":5,)"
                     R"("waitTime":"2030-01-01T00:00:00Z","body":)";
  json::AppendString(text, scriptOf(bodySize));
  text += R"(,"executionContext":"System"}})";
  return text;
}

struct nullHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, nullHandler> {
  bool Default() { return true; }
  bool String(const char* s, rapidjson::SizeType n, bool) { return json::ValidUTF8(std::string_view(s, n)); }
  bool Key(const char* s, rapidjson::SizeType n, bool c) { return String(s, n, c); }
};

template <unsigned kFlags>
bool bareParse(std::string& buffer) {
  rapidjson::InsituStringStream stream(buffer.data());
  rapidjson::Reader reader;
  nullHandler handler;
  return !reader.Parse<kFlags>(stream, handler).IsError();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_TaskReaders(benchmark::State& state) {
  const std::string text = taskOf(static_cast<std::size_t>(state.range(0)));
  std::string buffer;
  buffer.reserve(text.size() + 16);
  std::vector<double> full, fast, simd, validating;
  auto timed = [](auto&& f) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = f();
    auto t1 = std::chrono::steady_clock::now();
    return ok ? std::chrono::duration<double, std::milli>(t1 - t0).count() : -1.0;
  };
  for (auto _ : state) {
    task::ScriptPluginInputMessage read;
    full.push_back(timed([&] {
      auto decoded = task::DecodeInputMessage(text);
      if (!decoded) return false;
      read = std::move(*decoded);
      return read.Script.Body.size() == static_cast<std::size_t>(state.range(0));
    }));
    // The fast reader works in place and hands its buffer to the body: a fresh copy with the
    // spare bytes the Base64 decoder leaves, made and freed outside the timing.
    buffer.reserve(text.size() + 16);
    buffer.assign(text);
    task::ScriptPluginInputMessage taken;
    fast.push_back(timed([&] {
      auto decoded = task::FastDecodeInputMessage(buffer);
      if (!decoded) return false;
      taken = std::move(*decoded);
      return taken.Script.Body.size() == static_cast<std::size_t>(state.range(0));
    }));
    buffer = std::move(taken.Script.Body);
    buffer.assign(text);
    simd.push_back(timed([&] {
      return bareParse<rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                       rapidjson::kParseNumbersAsStringsFlag>(buffer);
    }));
    buffer.assign(text);
    validating.push_back(timed([&] {
      return bareParse<rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                       rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag>(buffer);
    }));
    if (full.back() < 0 || fast.back() < 0 || simd.back() < 0 || validating.back() < 0) {
      state.SkipWithError("a reader failed on the task");
      return;
    }
  }
  std::vector<double> ratio;
  for (std::size_t i = 0; i < full.size(); ++i) ratio.push_back(full[i] / fast[i]);
  state.counters["full_ms"] = median(full);
  state.counters["fast_ms"] = median(fast);
  state.counters["full_over_fast"] = median(ratio);
  state.counters["bare_scan16_ms"] = median(simd);
  state.counters["bare_validating_ms"] = median(validating);
  state.counters["fast_MBps"] = static_cast<double>(text.size()) / 1e3 / median(fast);
}
BENCHMARK(BM_TaskReaders)->Arg(100 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
