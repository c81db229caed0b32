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

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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
  std::string taskScript;
  for (char c : script) {
    if (c == '\n') taskScript += "\\n";
    else if (c == '"' || c == '\\') taskScript += std::string("\\") + c;
    else taskScript += c;
  }
  const std::string task = R"({"executionID":"bench","originID":"","script":{"executor":"bash","body":")" +
                           taskScript + R"(","outputFormatType":")" + format + R"(","executionContext":"System"}})";
  const std::string request = tree.write("request.http", bench::HeaderRequest(task, "b"));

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

}  // namespace

BENCHMARK_MAIN();
