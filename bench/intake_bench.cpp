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

#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/encoding/base64.h"
#include "support/json/escape.h"
#include "support.h"

namespace {

using bench::Builds;
using bench::Median;
using bench::Run;
using bench::Slurp;
using bench::Spawn;
using bench::Tree;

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
  return text;
}

enum class Carrier { Header, Body };

std::string requestOf(const std::string& body, Carrier carrier) {
  if (carrier == Carrier::Header) return bench::HeaderRequest(taskOf(body), "b");
  const std::string task = encoding::Base64Encode(taskOf(body));
  return "POST /scripting/command HTTP/1.1\r\nX-Request-Id: b\r\nContent-Length: " + std::to_string(task.size()) +
         "\r\n\r\n" + task;
}

const std::string kConfig = bench::ConfigText("60s", "30s", "ERROR");

bool answered(const std::string& out) { return Slurp(out).find(R"("status":"Success")") != std::string::npos; }

// The builds to measure, each run once on every request to check that it answers the task; empty
// (the benchmark marked skipped) when a copy fails or a build does not run the task.
Builds checkedPlugins(benchmark::State& state, const Tree& tree, const std::string& cfg,
                      const std::vector<std::string>& requests, const std::string& out) {
  Builds builds = bench::PluginBuilds(tree, PLUGIN_BINARY, "INTAKE_BENCH_BEFORE");
  if (builds.empty()) {
    state.SkipWithError("could not copy the plugin");
    return {};
  }
  for (const auto& [name, binary] : builds) {
    for (const std::string& request : requests) {
      Spawn({binary, cfg}, tree.work, request, out);
      if (!answered(out)) {
        state.SkipWithError((name + "plugin did not run the task: " + Slurp(out).substr(0, 300)).c_str());
        return {};
      }
    }
  }
  return builds;
}

void BM_Body100KVsFirstLineOnly(benchmark::State& state) {
  Tree tree("plugin-intake-bench");
  const std::string cfg = tree.write("cfg.json", kConfig);
  const std::string large = tree.write("large.http", requestOf(scriptOf(100 * 1000), Carrier::Header));
  const std::string small = tree.write("small.http", requestOf("exit 0\n", Carrier::Header));
  const std::string out = (tree.work / "out").string();
  const auto builds = checkedPlugins(state, tree, cfg, {large, small}, out);
  if (builds.empty()) return;
  // The run that comes second in a pair is measurably faster on this machine, so every other
  // pair runs the other way round.
  std::vector<std::vector<double>> ratios(builds.size()), largeMs(builds.size()), smallMs(builds.size());
  bool largeFirst = true;
  std::size_t round = 0;
  for (auto _ : state) {
    // The builds also take turns at going first.
    for (std::size_t k = 0; k < builds.size(); ++k) {
      const std::size_t b = (k + round) % builds.size();
      Run l, s;
      if (largeFirst) {
        l = Spawn({builds[b].second, cfg}, tree.work, large, out);
        s = Spawn({builds[b].second, cfg}, tree.work, small, out);
      } else {
        s = Spawn({builds[b].second, cfg}, tree.work, small, out);
        l = Spawn({builds[b].second, cfg}, tree.work, large, out);
      }
      largeMs[b].push_back(l.ms);
      smallMs[b].push_back(s.ms);
      ratios[b].push_back(l.ms / s.ms);
    }
    largeFirst = !largeFirst;
    ++round;
  }
  for (std::size_t b = 0; b < builds.size(); ++b) {
    state.counters[builds[b].first + "body100K_ms"] = Median(largeMs[b]);
    state.counters[builds[b].first + "firstLine_ms"] = Median(smallMs[b]);
    state.counters[builds[b].first + "ratio"] = Median(ratios[b]);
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
  Tree tree("plugin-intake-bench");
  const std::string cfg = tree.write("cfg.json", kConfig);
  if (!writeInChild(tree, size, carrier)) {
    state.SkipWithError("could not write the request");
    return;
  }
  const std::string request = (tree.work / "request.http").string();
  const std::string file = (tree.work / "script.sh").string();
  const std::string out = (tree.work / "out").string();
  const auto builds = checkedPlugins(state, tree, cfg, {request}, out);
  if (builds.empty()) return;
  if (Spawn({"bash", file}, tree.work, "/dev/null", out).status != 0) {
    state.SkipWithError("bash did not run the script");
    return;
  }
  std::vector<std::vector<double>> over(builds.size()), pluginMs(builds.size()), perByte(builds.size()),
      cpuOver(builds.size());
  std::vector<double> bashMs;
  std::size_t round = 0;
  for (auto _ : state) {
    const Run bash = Spawn({"bash", file}, tree.work, "/dev/null", out);
    bashMs.push_back(bash.ms);
    for (std::size_t k = 0; k < builds.size(); ++k) {
      const std::size_t b = (k + round) % builds.size();  // the builds take turns at going first
      const Run p = Spawn({builds[b].second, cfg}, tree.work, request, out);
      pluginMs[b].push_back(p.ms);
      over[b].push_back(p.ms - bash.ms);
      cpuOver[b].push_back(p.cpuMs - bash.cpuMs);
      perByte[b].push_back(static_cast<double>(p.maxRssBytes) / static_cast<double>(size));
    }
    ++round;
  }
  state.counters["bash_ms"] = Median(bashMs);
  for (std::size_t b = 0; b < builds.size(); ++b) {
    state.counters[builds[b].first + "plugin_ms"] = Median(pluginMs[b]);
    state.counters[builds[b].first + "over_bash_ms"] = Median(over[b]);
    state.counters[builds[b].first + "cpu_over_bash_ms"] = Median(cpuOver[b]);
    state.counters[builds[b].first + "peak_per_body_byte"] = Median(perByte[b]);
  }
}
BENCHMARK(BM_Body16MVsBash)
    ->ArgName("inBody")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
