// Whole-process cost of the plugin binary: a trivial bash task through the plugin against bash
// running the same script directly, and the Version command against /bin/true. Each iteration
// runs both programs once, so the ratio counters compare runs made under the same conditions.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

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

extern char** environ;

namespace {

/// A temp tree: root/work is the working folder, so the plugin's ../tmp/scripting stays inside.
struct Tree {
  std::filesystem::path root;
  std::filesystem::path work;
  Tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plugin-bench-XXXXXX").string();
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

/// Runs `argv` in `cwd` with standard input from `in` and standard output into `out` (standard
/// error discarded); gives the exit status, -1 when it did not exit normally.
int run(const std::vector<std::string>& argv, const std::string& cwd, const std::string& in, const std::string& out) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, copy[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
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
  Tree tree;
  const std::string cfg = tree.write(
      "cfg.json", R"({"pluginPath":{"command":"/scripting/command"},"agentPath":{"data":"/scripting/data"},)"
                  R"("scriptTimeout":"60s","requestTimeout":"10s","logLevel":"ERROR"})");
  const std::string task = std::string(R"({"executionID":"bench","originID":"","script":{"executor":"bash",)") +
                           R"("body":"echo hello\n","executionContext":"System"}})";
  const std::string request = tree.write(
      "request.http", "POST /scripting/command HTTP/1.1\r\nX-Request-Id: b\r\nQuillaris-Plugin-Task-Input: " +
                          encoding::Base64Encode(task) + "\r\nContent-Length: 0\r\n\r\n");
  const std::string script = tree.write("script.sh", kScript);
  const std::string out = (tree.work / "out").string();
  const std::string dirOut = (tree.work / "direct").string();

  // One checked run of each before timing: a broken build must not benchmark its error path.
  run({PLUGIN_BINARY, cfg}, tree.work, request, out);
  if (slurp(out).find(R"("stdout":"hello\n")") == std::string::npos) {
    state.SkipWithError(("the plugin did not run the task: " + slurp(out).substr(0, 300)).c_str());
    return;
  }
  if (run({"bash", script}, tree.work, "/dev/null", dirOut) != 0 || slurp(dirOut) != "hello\n") {
    state.SkipWithError("bash did not run the script");
    return;
  }
  compare(
      state, "plugin", "bash", [&] { run({PLUGIN_BINARY, cfg}, tree.work, request, out); },
      [&] { run({"bash", script}, tree.work, "/dev/null", dirOut); });
}
BENCHMARK(BM_TrivialTaskVsBash)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_VersionVsTrue(benchmark::State& state) {
  Tree tree;
  const std::string out = (tree.work / "out").string();
  run({PLUGIN_BINARY, "Version"}, tree.work, "/dev/null", out);
  if (slurp(out).find("\"file_version\"") == std::string::npos) {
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
