// Whole-process cost of large outputs: a task whose script writes 100 MB through the plugin,
// against bash running the same script with its standard output on /dev/null. Each iteration
// runs both once (plugin, then bash), so that the time ratio compares runs made under the same
// conditions; the reported ratio is the median of the per-iteration ratios. Memory is the peak
// resident size of the plugin process itself (wait4's ru_maxrss: the largest of the process and
// the children it waited for, and the plugin is by far the largest) per output byte.
//
// Beside the target reference each iteration also times the script with its output through a pipe
// into cat (`bash script.sh | cat > /dev/null`): on this kind of virtual machine moving 100 MB
// through a pipe alone costs several times the script itself, which no reader of a pipe escapes;
// "ratio_to_pipe_median" is the plugin against that.
//
// Outputs: ordinary text lines, NUL bytes (each one six bytes of escape in the answer), and XML
// converted into result objects in "json" output mode.
//
// PLUGIN_BENCH_BINARY, when set, names the plugin binary to measure instead of the one built
// here (an earlier build, for before-and-after figures).
//
// BM_LargeStderrVsBash: the script writes the 100 MB of text lines to standard error instead,
// against `bash script.sh 2>/dev/null`, with the same amount on standard output run beside it
// ("stderr_over_stdout_median": the plugin's time for standard error over its time for the same
// output on standard output, pairwise). Set LARGE_OUTPUT_BENCH_BEFORE to another build of the
// plugin to run it beside this one in the same iterations (before/after figures, "before_"
// counters; "stderr_over_before_median" and "stdout_over_before_median": this build's time over the
// earlier one's, pairwise).
//
// BM_LargeAnswerThroughPipe: the 100 MB of text lines with the plugin's standard output a pipe
// that this process drains, as the broker reads it (the other benchmarks write it to a file),
// each build of the plugin once per iteration, taking turns at going first ("over_before_median":
// this build's time over the one named by LARGE_OUTPUT_BENCH_BEFORE, pairwise).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace {

using bench::Median;
using bench::Run;
using bench::Spawn;
using bench::Tree;

constexpr long long kOutputBytes = 100LL << 20;

std::string pluginBinary() {
  const char* other = std::getenv("PLUGIN_BENCH_BINARY");
  return other != nullptr && *other != '\0' ? other : PLUGIN_BINARY;
}

// A request running `script` as a task of the plugin's own account, its output read as `format`.
std::string requestFor(const Tree& tree, const std::string& name, const std::string& script,
                       const std::string& format = "") {
  return tree.write(name, bench::HeaderRequest(bench::BashTask(script, format), "b"));
}

// range(0): 0 text lines, 1 NUL bytes, 2 XML in "json" mode.
void BM_LargeOutputVsBash(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  Tree tree("plugin-large-bench");
  const std::string cfg = tree.write("cfg.json", bench::ConfigText("600s", "10s", "ERROR"));
  std::string script;
  std::string format;
  const std::string count = std::to_string(kOutputBytes);
  switch (kind) {
    case 0:
      script = "yes 'ordinary output line: service worker-17 state=running uptime=734512s' | head -c " + count + "\n";
      break;
    case 1:
      script = "head -c " + count + " /dev/zero\n";
      break;
    default:
      script = "cat " + tree.write("objects.xml", bench::XMLObjects(static_cast<std::size_t>(kOutputBytes) - 16, 48)) + "\n";
      format = "json";
      break;
  }
  const std::string scriptPath = tree.write("script.sh", script);
  const std::string request = requestFor(tree, "request.http", script, format);

  // One checked run: a broken build must not benchmark its error path.
  const std::string checked = (tree.work / "answer").string();
  Spawn({pluginBinary(), cfg}, tree.work.string(), request, checked);
  {
    std::ifstream f(checked, std::ios::binary);
    std::string head(256, '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    const auto size = std::filesystem::file_size(checked);
    const bool converted = kind != 2 || head.find(R"("stdout":"","stderr":"","result":[{)") != std::string::npos;
    if (head.rfind("HTTP/1.1 200 OK", 0) != 0 || size < static_cast<std::uintmax_t>(kOutputBytes) / 2 || !converted) {
      state.SkipWithError(("the plugin did not answer the task: " + head).c_str());
      return;
    }
    std::filesystem::remove(checked);
  }

  std::vector<double> ratios;
  std::vector<double> pipeRatios;
  std::vector<double> perByte;
  double pluginTotal = 0, bashTotal = 0, pipeTotal = 0;
  for (auto _ : state) {
    const Run plugin = Spawn({pluginBinary(), cfg}, tree.work.string(), request, "/dev/null");
    const Run bash = Spawn({"bash", scriptPath}, tree.work.string(), "/dev/null", "/dev/null");
    const Run piped = Spawn({"bash", "-c", "bash " + scriptPath + " | cat"}, tree.work.string(), "/dev/null", "/dev/null");
    if (plugin.status != 0 || bash.status != 0 || piped.status != 0 || bash.ms <= 0 || piped.ms <= 0) {
      state.SkipWithError("a run failed");
      return;
    }
    ratios.push_back(plugin.ms / bash.ms);
    pipeRatios.push_back(plugin.ms / piped.ms);
    pipeTotal += piped.ms;
    perByte.push_back(static_cast<double>(plugin.maxRssBytes) / static_cast<double>(kOutputBytes));
    pluginTotal += plugin.ms;
    bashTotal += bash.ms;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plugin_ms"] = pluginTotal / n;
  state.counters["bash_ms"] = bashTotal / n;
  state.counters["pipe_ms"] = pipeTotal / n;
  state.counters["ratio_median"] = Median(ratios);
  state.counters["ratio_to_pipe_median"] = Median(pipeRatios);
  state.counters["peak_per_byte_median"] = Median(perByte);
  state.counters["peak_per_byte_max"] = *std::max_element(perByte.begin(), perByte.end());
}
BENCHMARK(BM_LargeOutputVsBash)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

// The plugin builds to measure: this one, and the one named by LARGE_OUTPUT_BENCH_BEFORE if set.
bench::Builds builds(const Tree& tree) { return bench::PluginBuilds(tree, pluginBinary(), "LARGE_OUTPUT_BENCH_BEFORE"); }


// True when the answer in `path` is the task's: 200, at least half the output, and the status the
// output gives.
bool answeredWhole(const std::string& path, const std::string& status) {
  std::ifstream f(path, std::ios::binary);
  std::string head(512, '\0');
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  return head.rfind("HTTP/1.1 200 OK", 0) == 0 && head.find(R"("status":")" + status + '"') != std::string::npos &&
         std::filesystem::file_size(path) >= static_cast<std::uintmax_t>(kOutputBytes) / 2;
}

void BM_LargeStderrVsBash(benchmark::State& state) {
  Tree tree("plugin-large-stderr-bench");
  const std::string cfg = tree.write("cfg.json", bench::ConfigText("600s", "10s", "ERROR"));
  const std::string lines =
      "yes 'ordinary output line: service worker-17 state=running uptime=734512s' | head -c " +
      std::to_string(kOutputBytes);
  const std::string errScript = lines + " >&2\n";
  const std::string outScript = lines + "\n";
  const std::string errPath = tree.write("stderr.sh", errScript);
  const std::string outPath = tree.write("stdout.sh", outScript);
  const std::string errRequest = requestFor(tree, "stderr.http", errScript);
  const std::string outRequest = requestFor(tree, "stdout.http", outScript);
  const auto plugins = builds(tree);
  if (plugins.empty()) {
    state.SkipWithError("could not copy the plugin");
    return;
  }
  // One checked run of each: a broken build must not benchmark its error path.
  const std::string checked = (tree.work / "answer").string();
  for (const auto& [name, binary] : plugins) {
    Spawn({binary, cfg}, tree.work.string(), errRequest, checked);
    const bool errAnswered = answeredWhole(checked, "Failed");
    Spawn({binary, cfg}, tree.work.string(), outRequest, checked);
    if (!errAnswered || !answeredWhole(checked, "Success")) {
      state.SkipWithError((name + "plugin did not answer the tasks").c_str());
      return;
    }
  }
  std::filesystem::remove(checked);

  const std::size_t n = plugins.size();
  std::vector<std::vector<double>> errMs(n), outMs(n), errRatio(n), outRatio(n), errOverOut(n), errPerByte(n),
      outPerByte(n);
  std::vector<double> bashErrMs, bashOutMs, overBefore, outOverBefore;
  bool forward = true;
  for (auto _ : state) {
    const Run bashErr = Spawn({"bash", errPath}, tree.work.string(), "/dev/null", "/dev/null");
    const Run bashOut = Spawn({"bash", outPath}, tree.work.string(), "/dev/null", "/dev/null");
    if (bashErr.status != 0 || bashOut.status != 0 || bashErr.ms <= 0 || bashOut.ms <= 0) {
      state.SkipWithError("bash failed");
      return;
    }
    bashErrMs.push_back(bashErr.ms);
    bashOutMs.push_back(bashOut.ms);
    // The run that comes second is measurably faster on this machine, and a run that follows one
    // that gave back hundreds of megabytes is slower: the builds take turns, and every build's
    // standard error run comes before the standard output runs.
    std::vector<Run> errs(n), outs(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t b = forward ? k : n - 1 - k;
      errs[b] = Spawn({plugins[b].second, cfg}, tree.work.string(), errRequest, "/dev/null");
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t b = forward ? k : n - 1 - k;
      outs[b] = Spawn({plugins[b].second, cfg}, tree.work.string(), outRequest, "/dev/null");
    }
    for (std::size_t b = 0; b < n; ++b) {
      const Run& err = errs[b];
      const Run& out = outs[b];
      if (err.status != 0 || out.status != 0 || err.ms <= 0 || out.ms <= 0) {
        state.SkipWithError("a run failed");
        return;
      }
      if (b > 0) overBefore.push_back(errs[0].ms / err.ms);
      if (b > 0) outOverBefore.push_back(outs[0].ms / out.ms);
      errMs[b].push_back(err.ms);
      outMs[b].push_back(out.ms);
      errRatio[b].push_back(err.ms / bashErr.ms);
      outRatio[b].push_back(out.ms / bashOut.ms);
      errOverOut[b].push_back(err.ms / out.ms);
      errPerByte[b].push_back(static_cast<double>(err.maxRssBytes) / static_cast<double>(kOutputBytes));
      outPerByte[b].push_back(static_cast<double>(out.maxRssBytes) / static_cast<double>(kOutputBytes));
    }
    forward = !forward;
  }
  state.counters["bash_stderr_ms"] = Median(bashErrMs);
  state.counters["bash_stdout_ms"] = Median(bashOutMs);
  if (!overBefore.empty()) state.counters["stderr_over_before_median"] = Median(overBefore);
  if (!outOverBefore.empty()) state.counters["stdout_over_before_median"] = Median(outOverBefore);
  for (std::size_t b = 0; b < n; ++b) {
    const std::string& p = plugins[b].first;
    state.counters[p + "stderr_ms"] = Median(errMs[b]);
    state.counters[p + "stdout_ms"] = Median(outMs[b]);
    state.counters[p + "stderr_ratio_median"] = Median(errRatio[b]);
    state.counters[p + "stdout_ratio_median"] = Median(outRatio[b]);
    state.counters[p + "stderr_over_stdout_median"] = Median(errOverOut[b]);
    state.counters[p + "stderr_peak_per_byte_median"] = Median(errPerByte[b]);
    state.counters[p + "stderr_peak_per_byte_max"] = *std::max_element(errPerByte[b].begin(), errPerByte[b].end());
    state.counters[p + "stdout_peak_per_byte_median"] = Median(outPerByte[b]);
  }
}
BENCHMARK(BM_LargeStderrVsBash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

// Runs `argv` as Spawn does, but with standard output a pipe that is read here to its end (in
// pieces of 1 MiB, as fast as it comes); `bytes` gets how many came.
Run SpawnDrained(const std::vector<std::string>& argv, const std::string& cwd, const std::string& in,
                 long long& bytes) {
  bytes = 0;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Run{};
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = bench::Start(argv, cwd, in, out[1], "");
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return Run{};
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n > 0) {
      bytes += n;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  return bench::Reap(pid, t0);
}

void BM_LargeAnswerThroughPipe(benchmark::State& state) {
  Tree tree("plugin-large-pipe-bench");
  const std::string cfg = tree.write("cfg.json", bench::ConfigText("600s", "10s", "ERROR"));
  const std::string script = "yes 'ordinary output line: service worker-17 state=running uptime=734512s' | head -c " +
                             std::to_string(kOutputBytes) + "\n";
  const std::string request = requestFor(tree, "stdout.http", script);
  const auto plugins = builds(tree);
  if (plugins.empty()) {
    state.SkipWithError("could not copy the plugin");
    return;
  }
  const std::size_t n = plugins.size();
  std::vector<std::vector<double>> ms(n);
  std::vector<double> overBefore;
  bool forward = true;
  for (auto _ : state) {
    std::vector<Run> runs(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t b = forward ? k : n - 1 - k;
      long long bytes = 0;
      runs[b] = SpawnDrained({plugins[b].second, cfg}, tree.work.string(), request, bytes);
      // The answer carries every output byte; fewer means the run failed.
      if (runs[b].status != 0 || bytes < kOutputBytes) {
        state.SkipWithError((plugins[b].first + "plugin did not answer the task whole").c_str());
        return;
      }
    }
    for (std::size_t b = 0; b < n; ++b) {
      ms[b].push_back(runs[b].ms);
      if (b > 0) overBefore.push_back(runs[0].ms / runs[b].ms);
    }
    forward = !forward;
  }
  if (!overBefore.empty()) state.counters["over_before_median"] = Median(overBefore);
  for (std::size_t b = 0; b < n; ++b) state.counters[plugins[b].first + "piped_ms"] = Median(ms[b]);
}
BENCHMARK(BM_LargeAnswerThroughPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);

}  // namespace

BENCHMARK_MAIN();
