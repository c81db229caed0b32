// Whole-process cost of a trivial bash task through the plugin against the floor program: a
// minimal one-threaded runner of the same task (read the configuration and the request, decode,
// write the script, run bash with two pipes, read, reap, remove, answer). Any static program pays
// the same start-up on this kind of machine, so the floor is the fair reference, not bash alone.
//
// The floor program is compiled from its C source beside the checkout (../shared/bench/floor.c,
// or --floor_source=PATH) with `cc -O2 -static`; without the source or a C compiler the benchmark
// says so and is skipped. --against=PATH times the plugin against another build of the plugin
// instead (a before/after comparison of one change, both sides in the same run); --plugin=PATH
// times another binary than this build's plugin. Both sides run from copies made in a scratch
// folder: the file the linker wrote runs measurably slower than a plain copy of the same bytes.
//
// Each iteration runs the plugin and the reference once each (the order alternating), on the
// same request, configuration and working folder. The counters are medians over the iterations:
// of each side's time, of the pairwise ratio plugin/reference, and of the pairwise ratio of
// processor time (each side with the bash it ran). The machine is shared and noisy, so only
// ratios of runs made side by side mean anything.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;

using bench::Median;
using bench::Slurp;
using bench::Tree;

/// Runs `argv` in `cwd`, standard input from the file `in`, standard output into the file `out`,
/// standard error into /dev/null; gives the exit status, -1 when it did not exit normally.
/// `cpuMs`, when given, receives the processor time of the program and the children it waited
/// for (user and system).
int run(const std::vector<std::string>& argv, const std::string& cwd, const std::string& in, const std::string& out,
        double* cpuMs = nullptr) {
  const bench::Run r = bench::Spawn(argv, cwd, in, out);
  if (cpuMs != nullptr) *cpuMs = r.cpuMs;
  return r.status;
}

/// The reference program the plugin is timed against (set up by main).
struct Reference {
  std::string plugin = PLUGIN_BINARY;
  std::string name;     // counter prefix
  std::string program;  // absolute path
  std::string skipReason;
};
Reference reference;

// The configuration a broker ships (log level left at its default), and a task of one echo.
const std::string kConfig = bench::ConfigText("60s", "10s", "");
constexpr const char* kTask =
    R"({"executionID":"e1","originID":"","script":{"executor":"bash","body":"echo hello\n",)"
    R"("executionContext":"System"}})";

void BM_TrivialTask(benchmark::State& state) {
  if (!reference.skipReason.empty()) {
    state.SkipWithError(reference.skipReason.c_str());
    return;
  }
  Tree tree("floor-bench");
  const std::string cfg = tree.write("cfg.json", kConfig);
  const std::string request = tree.write("request.http", bench::HeaderRequest(kTask, "r1"));
  const std::string outA = (tree.work / "out-plugin").string();
  const std::string outB = (tree.work / "out-reference").string();
  const std::vector<std::string> plugin = {reference.plugin, cfg};
  const std::vector<std::string> other = {reference.program, cfg};

  // One checked run of each before timing: a broken build must not benchmark its error path.
  for (const auto& [argv, out] : {std::pair{plugin, outA}, std::pair{other, outB}}) {
    if (run(argv, tree.work.string(), request, out) != 0 || Slurp(out).find(R"("stdout":"hello\n")") == std::string::npos) {
      state.SkipWithError((argv[0] + " did not run the task: " + Slurp(out).substr(0, 300)).c_str());
      return;
    }
  }

  auto timed = [&](const std::vector<std::string>& argv, const std::string& out, double& cpu) {
    const auto t0 = std::chrono::steady_clock::now();
    run(argv, tree.work.string(), request, out, &cpu);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  // The side that runs second is measurably faster on this machine (a copy of the same binary
  // comes out 5% apart), so every other pair runs the other way round.
  std::vector<double> a, b, ratios, cpuRatios;
  bool pluginFirst = true;
  for (auto _ : state) {
    double da, db, ca = 0, cb = 0;
    if (pluginFirst) {
      da = timed(plugin, outA, ca);
      db = timed(other, outB, cb);
    } else {
      db = timed(other, outB, cb);
      da = timed(plugin, outA, ca);
    }
    pluginFirst = !pluginFirst;
    a.push_back(da);
    b.push_back(db);
    ratios.push_back(da / db);
    // Processor time is counted in clock ticks of a few milliseconds' grain on some kernels: a
    // pair where either side reads zero says nothing.
    if (ca > 0 && cb > 0) cpuRatios.push_back(ca / cb);
  }
  state.counters["plugin_ms"] = Median(a);
  state.counters[reference.name + "_ms"] = Median(b);
  state.counters["ratio"] = Median(ratios);
  state.counters["pairs"] = static_cast<double>(ratios.size());
  // Processor time of each side with its bash: less disturbed than the elapsed time when the
  // machine is saturated and both sides spend most of a run waiting for a processor.
  state.counters["cpu_ratio"] = Median(cpuRatios);
}
BENCHMARK(BM_TrivialTask)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

/// Compiles the floor program into `dir`; gives its path, or empty with `why` set.
std::string buildFloor(const std::string& source, const fs::path& dir, std::string& why) {
  if (!fs::exists(source)) {
    why = "floor program source " + source + " not found (it lives in shared/bench beside the checkout)";
    return "";
  }
  const std::string binary = (dir / "floor").string();
  if (run({"cc", "-O2", "-static", "-o", binary, source}, dir.string(), "/dev/null", (dir / "cc.out").string()) != 0) {
    why = "could not compile " + source + " with cc -O2 -static";
    return "";
  }
  return binary;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string floorSource = FLOOR_SOURCE;
  std::string against;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.rfind("--floor_source=", 0) == 0) {
      floorSource = std::string(arg.substr(15));
    } else if (arg.rfind("--against=", 0) == 0) {
      against = std::string(arg.substr(10));
    } else if (arg.rfind("--plugin=", 0) == 0) {
      reference.plugin = fs::absolute(std::string(arg.substr(9))).string();
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restArgc = static_cast<int>(rest.size());
  if (benchmark::ReportUnrecognizedArguments(restArgc, rest.data())) return 1;

  Tree scratch("floor-bench");
  if (!against.empty()) {
    reference.name = "against";
    std::error_code ec;
    reference.program = fs::absolute(against, ec).string();
    if (!fs::exists(reference.program)) reference.skipReason = "no program at " + against;
  } else {
    reference.name = "floor";
    reference.program = buildFloor(floorSource, scratch.root, reference.skipReason);
  }
  // The same bytes run several per cent slower from the file the linker wrote than from a plain
  // copy of it (how the file sits in the page cache), so both sides run from copies made here,
  // the same way, side by side.
  if (reference.skipReason.empty()) {
    std::error_code ec;
    const fs::path plugin = scratch.root / "plugin";
    const fs::path other = scratch.root / (reference.name + "-copy");
    fs::copy_file(reference.plugin, plugin, ec);
    if (!ec) fs::copy_file(reference.program, other, ec);
    if (ec) {
      reference.skipReason = "could not copy the programs into " + scratch.root.string() + ": " + ec.message();
    } else {
      reference.plugin = plugin.string();
      reference.program = other.string();
    }
  }
  if (!reference.skipReason.empty()) std::fprintf(stderr, "floor_bench: skipped: %s\n", reference.skipReason.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
