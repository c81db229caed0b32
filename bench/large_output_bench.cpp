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

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/encoding/base64.h"

extern char** environ;

namespace {

constexpr long long kOutputBytes = 100LL << 20;

std::string pluginBinary() {
  const char* other = std::getenv("PLUGIN_BENCH_BINARY");
  return other != nullptr && *other != '\0' ? other : PLUGIN_BINARY;
}

struct Tree {
  std::filesystem::path root;
  std::filesystem::path work;
  Tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plugin-large-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    work = root / "work";
    std::filesystem::create_directory(work);
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream f(work / name, std::ios::binary | std::ios::trunc);
    f << content;
    return (work / name).string();
  }
};

struct Run {
  int status = -1;
  double seconds = 0;
  long long maxRssBytes = 0;
};

// Runs `argv` in `cwd`, standard input from `in`, standard output into `out`, standard error
// discarded; times it to its reaping.
Run run(const std::vector<std::string>& argv, const std::string& cwd, const std::string& in, const std::string& out) {
  Run result;
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, copy[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return result;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return result;
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.maxRssBytes = static_cast<long long>(usage.ru_maxrss) * 1024;
  return result;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string xmlText(long long bytes) {
  std::string text = "<?xml version=\"1.0\"?>\n<Objects>\n";
  text.reserve(static_cast<std::size_t>(bytes) + 4096);
  const std::string value(48, 'v');
  long long n = 0;
  while (static_cast<long long>(text.size()) < bytes - 16) {
    text += "<Object>";
    for (int p = 0; p < 4; ++p) {
      text += "<Property Name=\"Field";
      text += std::to_string(p);
      text += "\">";
      text += std::to_string(n++);
      text += value;
      text += "</Property>";
    }
    text += "</Object>\n";
  }
  text += "</Objects>\n";
  return text;
}

// range(0): 0 text lines, 1 NUL bytes, 2 XML in "json" mode.
void BM_LargeOutputVsBash(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  Tree tree;
  const std::string cfg = tree.write(
      "cfg.json", R"({"pluginPath":{"command":"/scripting/command"},"agentPath":{"data":"/scripting/data"},)"
                  R"("scriptTimeout":"600s","requestTimeout":"10s","logLevel":"ERROR"})");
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
      script = "cat " + tree.write("objects.xml", xmlText(kOutputBytes)) + "\n";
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
  const std::string request = tree.write(
      "request.http", "POST /scripting/command HTTP/1.1\r\nX-Request-Id: b\r\nQuillaris-Plugin-Task-Input: " +
                          encoding::Base64Encode(task) + "\r\nContent-Length: 0\r\n\r\n");

  // One checked run: a broken build must not benchmark its error path.
  const std::string checked = (tree.work / "answer").string();
  run({pluginBinary(), cfg}, tree.work.string(), request, checked);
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
    const Run plugin = run({pluginBinary(), cfg}, tree.work.string(), request, "/dev/null");
    const Run bash = run({"bash", scriptPath}, tree.work.string(), "/dev/null", "/dev/null");
    const Run piped = run({"bash", "-c", "bash " + scriptPath + " | cat"}, tree.work.string(), "/dev/null", "/dev/null");
    if (plugin.status != 0 || bash.status != 0 || piped.status != 0 || bash.seconds <= 0 || piped.seconds <= 0) {
      state.SkipWithError("a run failed");
      return;
    }
    ratios.push_back(plugin.seconds / bash.seconds);
    pipeRatios.push_back(plugin.seconds / piped.seconds);
    pipeTotal += piped.seconds;
    perByte.push_back(static_cast<double>(plugin.maxRssBytes) / static_cast<double>(kOutputBytes));
    pluginTotal += plugin.seconds;
    bashTotal += bash.seconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plugin_ms"] = pluginTotal / n * 1e3;
  state.counters["bash_ms"] = bashTotal / n * 1e3;
  state.counters["pipe_ms"] = pipeTotal / n * 1e3;
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_to_pipe_median"] = median(pipeRatios);
  state.counters["peak_per_byte_median"] = median(perByte);
  state.counters["peak_per_byte_max"] = *std::max_element(perByte.begin(), perByte.end());
}
BENCHMARK(BM_LargeOutputVsBash)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
