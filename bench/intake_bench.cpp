// Whole-process cost of taking a task in, with the release binary:
// - a task whose script body is 100 KB (a bash script that exits at its first line, then comment
//   lines) against the same task with that first line alone: ratio of the two (target <= 1.10);
// - a 16 MB body in the task-input header and in the request body, against bash on the same
//   script file: the plugin's time over bash's (target < 60 ms) and the plugin's peak memory per
//   body byte (wait4's peak RSS, target < 3). The CPU time over bash's (wait4's user and system
//   time) is shown beside it: on a loaded machine it moves less than the elapsed time.
// Each iteration runs every program once, in turn, so that the medians of the pairwise ratios and
// differences compare runs made under the same load. Set INTAKE_BENCH_BEFORE to another build of
// the plugin to run it beside this one in the same iterations (before/after figures).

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
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/encoding/base64.h"
#include "common/json/escape.h"

extern char** environ;

namespace {

struct Tree {
  std::filesystem::path root;
  std::filesystem::path work;
  Tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plugin-intake-bench-XXXXXX").string();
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
  double ms = 0;
  double cpuMs = 0;  // user and system time, the program's children included
  long maxRSSBytes = 0;
  int status = -1;
};

// Runs `argv` in `cwd`, standard input from `in`, standard output into `out`, standard error
// discarded; times it from spawn to reap and takes its peak RSS from wait4.
Run run(const std::vector<std::string>& argv, const std::string& cwd, const std::string& in, const std::string& out) {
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
  Run r;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, copy[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return r;
  }
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  r.maxRSSBytes = usage.ru_maxrss * 1024;
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  r.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string scriptOf(std::size_t size) {
  std::string body = "exit 0\n";
  for (int line = 0; body.size() < size; ++line) {
    body += "# comment line " + std::to_string(line) + ": the rest of the script is never run by bash\n";
  }
  body.resize(size);
  body.back() = '\n';
  return body;
}

std::string taskOf(const std::string& body) {
  std::string text = R"({"executionID":"bench","originID":"","script":{"executor":"bash","body":)";
  json::AppendString(text, body);
  text += R"(,"executionContext":"System"}})";
  return encoding::Base64Encode(text);
}

enum class Carrier { Header, Body };

std::string requestOf(const std::string& body, Carrier carrier) {
  const std::string task = taskOf(body);
  if (carrier == Carrier::Header) {
    return "POST /scripting/command HTTP/1.1\r\nX-Request-Id: b\r\nQuillaris-Plugin-Task-Input: " + task +
           "\r\nContent-Length: 0\r\n\r\n";
  }
  return "POST /scripting/command HTTP/1.1\r\nX-Request-Id: b\r\nContent-Length: " + std::to_string(task.size()) +
         "\r\n\r\n" + task;
}

const char* kConfig =
    R"({"pluginPath":{"command":"/scripting/command"},"agentPath":{"data":"/scripting/data"},)"
    R"("scriptTimeout":"60s","requestTimeout":"30s","logLevel":"ERROR"})";

// The plugin builds to measure: this one, and the one named by INTAKE_BENCH_BEFORE if set.
std::vector<std::pair<std::string, std::string>> plugins() {
  std::vector<std::pair<std::string, std::string>> out{{"", PLUGIN_BINARY}};
  if (const char* before = std::getenv("INTAKE_BENCH_BEFORE"); before != nullptr && *before != '\0') {
    out.emplace_back("before_", before);
  }
  return out;
}

bool answered(const std::string& out) { return slurp(out).find(R"("status":"Success")") != std::string::npos; }

void BM_Body100KVsFirstLineOnly(benchmark::State& state) {
  Tree tree;
  const std::string cfg = tree.write("cfg.json", kConfig);
  const std::string large = tree.write("large.http", requestOf(scriptOf(100 * 1000), Carrier::Header));
  const std::string small = tree.write("small.http", requestOf("exit 0\n", Carrier::Header));
  const std::string out = (tree.work / "out").string();
  const auto builds = plugins();
  for (const auto& [name, binary] : builds) {
    for (const std::string& request : {large, small}) {
      run({binary, cfg}, tree.work, request, out);
      if (!answered(out)) {
        state.SkipWithError((name + "plugin did not run the task: " + slurp(out).substr(0, 300)).c_str());
        return;
      }
    }
  }
  std::vector<std::vector<double>> ratios(builds.size()), largeMs(builds.size()), smallMs(builds.size());
  for (auto _ : state) {
    for (std::size_t b = 0; b < builds.size(); ++b) {
      const Run l = run({builds[b].second, cfg}, tree.work, large, out);
      const Run s = run({builds[b].second, cfg}, tree.work, small, out);
      largeMs[b].push_back(l.ms);
      smallMs[b].push_back(s.ms);
      ratios[b].push_back(l.ms / s.ms);
    }
  }
  for (std::size_t b = 0; b < builds.size(); ++b) {
    state.counters[builds[b].first + "body100K_ms"] = median(largeMs[b]);
    state.counters[builds[b].first + "firstLine_ms"] = median(smallMs[b]);
    state.counters[builds[b].first + "ratio"] = median(ratios[b]);
  }
}
BENCHMARK(BM_Body100KVsFirstLineOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// Writes the request and the script file from a child process. The programs are started with
// posix_spawn, whose child shares this process's memory until it execs, and the kernel carries
// the peak of that memory into the program's own peak; a benchmark that had held the 16 MB script
// and its 22 MB request would inflate the figure it measures.
bool writeInChild(const Tree& tree, std::size_t size, Carrier carrier) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const std::string script = scriptOf(size);
    tree.write("script.sh", script);
    tree.write("request.http", requestOf(script, carrier));
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Body16MVsBash(benchmark::State& state) {
  const auto carrier = state.range(0) == 0 ? Carrier::Header : Carrier::Body;
  const std::size_t size = 16u << 20;
  Tree tree;
  const std::string cfg = tree.write("cfg.json", kConfig);
  if (!writeInChild(tree, size, carrier)) {
    state.SkipWithError("could not write the request");
    return;
  }
  const std::string request = (tree.work / "request.http").string();
  const std::string file = (tree.work / "script.sh").string();
  const std::string out = (tree.work / "out").string();
  const auto builds = plugins();
  for (const auto& [name, binary] : builds) {
    run({binary, cfg}, tree.work, request, out);
    if (!answered(out)) {
      state.SkipWithError((name + "plugin did not run the task: " + slurp(out).substr(0, 300)).c_str());
      return;
    }
  }
  if (run({"bash", file}, tree.work, "/dev/null", out).status != 0) {
    state.SkipWithError("bash did not run the script");
    return;
  }
  std::vector<std::vector<double>> over(builds.size()), pluginMs(builds.size()), perByte(builds.size()),
      cpuOver(builds.size());
  std::vector<double> bashMs;
  for (auto _ : state) {
    const Run bash = run({"bash", file}, tree.work, "/dev/null", out);
    bashMs.push_back(bash.ms);
    for (std::size_t b = 0; b < builds.size(); ++b) {
      const Run p = run({builds[b].second, cfg}, tree.work, request, out);
      pluginMs[b].push_back(p.ms);
      over[b].push_back(p.ms - bash.ms);
      cpuOver[b].push_back(p.cpuMs - bash.cpuMs);
      perByte[b].push_back(static_cast<double>(p.maxRSSBytes) / static_cast<double>(size));
    }
  }
  state.counters["bash_ms"] = median(bashMs);
  for (std::size_t b = 0; b < builds.size(); ++b) {
    state.counters[builds[b].first + "plugin_ms"] = median(pluginMs[b]);
    state.counters[builds[b].first + "over_bash_ms"] = median(over[b]);
    state.counters[builds[b].first + "cpu_over_bash_ms"] = median(cpuOver[b]);
    state.counters[builds[b].first + "peak_per_body_byte"] = median(perByte[b]);
  }
}
BENCHMARK(BM_Body16MVsBash)->ArgName("inBody")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
