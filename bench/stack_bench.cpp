// Whole-process cost of a coded answer with its call stack (a malformed request head: the stack
// is captured, its frames named and the answer written) against the same binary's Version
// command, the cost of starting that binary at all. Each iteration runs both once, the order
// alternating. With STACK_BENCH_BEFORE=<another build of the plugin> that build's pair is timed in
// the same iterations ("before_" counters): what naming the frames costs is the difference.
// Only the error path pays for it; the trivial task's cost is floor_bench's to measure.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using bench::Median;
using bench::Slurp;
using bench::Spawn;
using bench::Tree;

void BM_CodedAnswerVsVersion(benchmark::State& state) {
  Tree tree("plugin-stack-bench");
  const std::string cfg = tree.write("cfg.json", bench::ConfigText("60s", "10s", "ERROR"));
  const std::string request = tree.write("request.http", "NOT A REQUEST\r\n\r\n");
  const std::string out = (tree.work / "out").string();
  const bench::Builds builds = bench::PluginBuilds(tree, PLUGIN_BINARY, "STACK_BENCH_BEFORE");
  if (builds.empty()) {
    state.SkipWithError("could not copy the plugin");
    return;
  }
  // One checked run of each: a broken build must not benchmark some other path.
  for (const auto& [name, binary] : builds) {
    Spawn({binary, cfg}, tree.work.string(), request, out);
    if (Slurp(out).find("Quillaris-Plugin-Error-Code: ErrScriptingMsgListener") == std::string::npos) {
      state.SkipWithError((name + "plugin gave no coded answer: " + Slurp(out).substr(0, 300)).c_str());
      return;
    }
  }
  std::vector<std::vector<double>> answerMs(builds.size()), versionMs(builds.size()), ratios(builds.size());
  bool answerFirst = true;
  for (auto _ : state) {
    for (std::size_t b = 0; b < builds.size(); ++b) {
      const std::string& binary = builds[b].second;
      bench::Run a, v;
      if (answerFirst) {
        a = Spawn({binary, cfg}, tree.work.string(), request, out);
        v = Spawn({binary, "Version"}, tree.work.string(), "/dev/null", out);
      } else {
        v = Spawn({binary, "Version"}, tree.work.string(), "/dev/null", out);
        a = Spawn({binary, cfg}, tree.work.string(), request, out);
      }
      answerMs[b].push_back(a.ms);
      versionMs[b].push_back(v.ms);
      ratios[b].push_back(a.ms / v.ms);
    }
    answerFirst = !answerFirst;
  }
  for (std::size_t b = 0; b < builds.size(); ++b) {
    const std::string& prefix = builds[b].first;
    state.counters[prefix + "answer_ms"] = Median(answerMs[b]);
    state.counters[prefix + "version_ms"] = Median(versionMs[b]);
    state.counters[prefix + "ratio"] = Median(ratios[b]);
  }
}
BENCHMARK(BM_CodedAnswerVsVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
