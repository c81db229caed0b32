// What a folder of a million files that a killed plugin left costs the next tasks: a trivial task
// beside it against the same task without it, run in turns, timed to the end of the answer (its
// standard output closed) and to the process's exit; and how soon SIGTERM ends a plugin that is
// sweeping such a folder.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStaleFiles = 1000000;

double msSince(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// A scratch tree with a trivial task ready to run and, when asked, a stale script folder of
// `kStaleFiles` files that looks long abandoned.
struct Site {
  bench::Tree tree{"sweep-bench"};
  std::string cfg, request, stale;
  explicit Site(bool withStale) {
    cfg = tree.write("cfg.json", bench::ConfigText("60s", "10s", "ERROR"));
    const std::string task = R"({"executionID":"bench","originID":"","script":{"executor":"bash",)"
                             R"("body":"echo hello\n","executionContext":"System"}})";
    request = tree.write("request.http", bench::HeaderRequest(task, "b"));
    const std::string base = (tree.root / "tmp" / "scripting").string();
    std::filesystem::create_directories(base);
    ::chmod((tree.root / "tmp").c_str(), 0700);
    ::chmod(base.c_str(), 0700);
    if (withStale) stale = base + "/scripts1";
  }
  // Tops the stale folder up to its full count (a sweep removed part of it) and ages it again.
  bool fill() const {
    if (stale.empty()) return true;
    ::mkdir(stale.c_str(), 0700);
    const int dir = ::open(stale.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    for (int i = 0; i < kStaleFiles; ++i) {
      const int fd = ::openat(dir, ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    const timespec then[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
    const bool aged = ::futimens(dir, then) == 0;
    // The files just made are written out now, not during the runs that follow.
    (void)::syncfs(dir);
    ::close(dir);
    return aged;
  }
};

// One plugin run: the time to the end of its answer (standard output at its end), to its exit,
// and whether the answer is the task's.
struct Timed {
  double answerMs = 0;
  double exitMs = 0;
  Clock::time_point exitAt;
  bool ok = false;
};

// Starts the plugin on the site's request with its standard output on a pipe; `whileAnswered`
// runs once the answer has ended (the plugin may still be cleaning up).
template <class F>
Timed runPlugin(const std::string& binary, const Site& site, F whileAnswered) {
  Timed t;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return t;
  const auto t0 = Clock::now();
  const pid_t pid = bench::Start({binary, site.cfg}, site.tree.work.string(), site.request, pipeFds[1], "");
  ::close(pipeFds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  t.answerMs = msSince(t0, Clock::now());
  if (pid < 0) return t;
  whileAnswered(pid);
  t.exitMs = bench::Reap(pid, t0).ms;
  t.exitAt = Clock::now();
  t.ok = out.find(R"("stdout":"hello\n")") != std::string::npos;
  return t;
}

// The plugin build to measure, copied into the site's tree; empty (the benchmark is skipped) when
// the copy fails.
std::string pluginIn(benchmark::State& state, const Site& site) {
  const bench::Builds builds = bench::PluginBuilds(site.tree, PLUGIN_BINARY, "PLUGIN_BEFORE");
  if (builds.empty()) {
    state.SkipWithError("the plugin could not be copied");
    return "";
  }
  return builds.front().second;
}

// Tops the site's stale folder up outside the timing; false (the benchmark is skipped) on failure.
bool refill(benchmark::State& state, const Site& site) {
  state.PauseTiming();
  const bool filled = site.fill();
  state.ResumeTiming();
  if (!filled) state.SkipWithError("the stale folder could not be made");
  return filled;
}

// The trivial task beside the stale folder (A) and without it (B), in turns; each counter is the
// median over the turns of the mean of a turn's two runs.
void BM_TrivialTaskBesideAMillionFileStaleFolder(benchmark::State& state) {
  Site with(true), without(false);
  const std::string binary = pluginIn(state, with);
  if (binary.empty()) return;
  std::vector<double> answerA, answerB, exitA, exitB, answerRatio, exitRatio;
  for (auto _ : state) {
    if (!refill(state, with)) return;
    // A B B A: what a run leaves behind on the machine (caches, writes still going out) falls on
    // both alike. The second A still finds most of the million files.
    Timed a = runPlugin(binary, with, [](pid_t) {});
    Timed b = runPlugin(binary, without, [](pid_t) {});
    const Timed b2 = runPlugin(binary, without, [](pid_t) {});
    const Timed a2 = runPlugin(binary, with, [](pid_t) {});
    if (!(a.ok && a2.ok && b.ok && b2.ok)) {
      state.SkipWithError("the plugin did not answer the task");
      return;
    }
    a.answerMs = (a.answerMs + a2.answerMs) / 2;
    a.exitMs = (a.exitMs + a2.exitMs) / 2;
    b.answerMs = (b.answerMs + b2.answerMs) / 2;
    b.exitMs = (b.exitMs + b2.exitMs) / 2;
    answerA.push_back(a.answerMs);
    answerB.push_back(b.answerMs);
    exitA.push_back(a.exitMs);
    exitB.push_back(b.exitMs);
    answerRatio.push_back(a.answerMs / b.answerMs);
    exitRatio.push_back(a.exitMs / b.exitMs);
  }
  state.counters["answer_stale_ms"] = bench::Median(answerA);
  state.counters["answer_clean_ms"] = bench::Median(answerB);
  state.counters["answer_ratio"] = bench::Median(answerRatio);
  state.counters["exit_stale_ms"] = bench::Median(exitA);
  state.counters["exit_clean_ms"] = bench::Median(exitB);
  state.counters["exit_ratio"] = bench::Median(exitRatio);
}
BENCHMARK(BM_TrivialTaskBesideAMillionFileStaleFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

// SIGTERM sent 100 ms after the answer, while the plugin sweeps the stale folder: the time until
// the plugin has ended.
void BM_TermDuringASweep(benchmark::State& state) {
  Site with(true);
  const std::string binary = pluginIn(state, with);
  if (binary.empty()) return;
  std::vector<double> toExit;
  for (auto _ : state) {
    if (!refill(state, with)) return;
    Clock::time_point sent;
    const Timed t = runPlugin(binary, with, [&](pid_t pid) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sent = Clock::now();
      ::kill(pid, SIGTERM);
    });
    if (!t.ok) {
      state.SkipWithError("the plugin did not answer the task");
      return;
    }
    toExit.push_back(msSince(sent, t.exitAt));
  }
  state.counters["term_to_exit_ms"] = bench::Median(toExit);
}
BENCHMARK(BM_TermDuringASweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
