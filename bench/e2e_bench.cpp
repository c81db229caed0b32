// Whole-process cost of the plugin binary: a trivial bash task through the plugin against bash
// running the same script directly, and the Version command against /bin/true. Each iteration
// runs both programs once, so the ratio counters compare runs made under the same conditions.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "support.h"

namespace {

using bench::Slurp;
using bench::Tree;

/// Runs `argv` in `cwd` with standard input from `in` and standard output into `out` (standard
/// error discarded); gives the exit status, -1 when it did not exit normally.
int run(const std::vector<std::string>& argv, const std::string& cwd, const std::string& in, const std::string& out) {
  return bench::Spawn(argv, cwd, in, out).status;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times `a` and `b` once per iteration; reports both means in milliseconds and mean(a)/mean(b).
template <class A, class B>
void compare(benchmark::State& state, const char* nameA, const char* nameB, A a, B b) {
  double totalA = 0, totalB = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    a();
    auto t1 = std::chrono::steady_clock::now();
    b();
    auto t2 = std::chrono::steady_clock::now();
    totalA += seconds(t1 - t0);
    totalB += seconds(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters[std::string(nameA) + "_ms"] = totalA / n * 1e3;
  state.counters[std::string(nameB) + "_ms"] = totalB / n * 1e3;
  state.counters["ratio"] = totalB > 0 ? totalA / totalB : 0;
}

const char* kScript = "echo hello\n";

void BM_TrivialTaskVsBash(benchmark::State& state) {
  Tree tree("plugin-bench");
  const std::string cfg = tree.write("cfg.json", bench::ConfigText("60s", "10s", "ERROR"));
  const std::string task = std::string(R"({"executionID":"bench","originID":"","script":{"executor":"bash",)") +
                           R"("body":"echo hello\n","executionContext":"System"}})";
  const std::string request = tree.write("request.http", bench::HeaderRequest(task, "b"));
  const std::string script = tree.write("script.sh", kScript);
  const std::string out = (tree.work / "out").string();
  const std::string dirOut = (tree.work / "direct").string();

  // One checked run of each before timing: a broken build must not benchmark its error path.
  run({PLUGIN_BINARY, cfg}, tree.work, request, out);
  if (Slurp(out).find(R"("stdout":"hello\n")") == std::string::npos) {
    state.SkipWithError(("the plugin did not run the task: " + Slurp(out).substr(0, 300)).c_str());
    return;
  }
  if (run({"bash", script}, tree.work, "/dev/null", dirOut) != 0 || Slurp(dirOut) != "hello\n") {
    state.SkipWithError("bash did not run the script");
    return;
  }
  compare(
      state, "plugin", "bash", [&] { run({PLUGIN_BINARY, cfg}, tree.work, request, out); },
      [&] { run({"bash", script}, tree.work, "/dev/null", dirOut); });
}
BENCHMARK(BM_TrivialTaskVsBash)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_VersionVsTrue(benchmark::State& state) {
  Tree tree("plugin-bench");
  const std::string out = (tree.work / "out").string();
  run({PLUGIN_BINARY, "Version"}, tree.work, "/dev/null", out);
  if (Slurp(out).find("\"file_version\"") == std::string::npos) {
    state.SkipWithError("Version printed no version record");
    return;
  }
  compare(
      state, "version", "true", [&] { run({PLUGIN_BINARY, "Version"}, tree.work, "/dev/null", out); },
      [&] { run({"/bin/true"}, tree.work, "/dev/null", out); });
}
BENCHMARK(BM_VersionVsTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
