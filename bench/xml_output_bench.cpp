// Whole-process memory and time of XML output converted into result objects ("json" output
// mode), for the shapes of document that cost the converter the most per output byte beside an
// ordinary one: each case is a script that prints one document, run through the plugin as the
// broker runs it. "peak_per_byte_median" is the plugin's peak resident size (wait4's ru_maxrss)
// over the output's size; the output itself is held while its objects are converted, so 1 is the
// floor.
//
// range(0) picks the document:
//   0 one object of empty properties (<Property/> over and over)
//   1 one object of tiny properties all of one name
//   2 one object of tiny properties of distinct four-letter names
//   3 one object of properties with 200-letter names
//   4 many empty objects
//   5 ordinary objects of four properties with short values (for the time against an earlier build)
// Each document is about 20 MB.
//
// XML_OUTPUT_BENCH_BEFORE, when set, names another build of the plugin that runs beside this one
// in the same iterations, the two taking turns at going first: "before_" counters, and
// "time_over_before_median" / "peak_over_before_median", this build's figure over the earlier
// one's, pairwise.

#include <benchmark/benchmark.h>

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

constexpr std::size_t kOutputBytes = std::size_t{20} << 20;

// Writes the document of `kind` to `path` piece by piece, so that this process never holds it:
// a spawned child shares this process's memory until it execs, and the kernel counts the peak of
// that memory into the child's. Gives the document's size, 0 when it could not be written.
std::size_t writeDocument(int kind, const std::string& path) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::size_t size = 0;
  auto put = [&f, &size](const std::string& piece) {
    f << piece;
    size += piece.size();
  };
  const std::string longName(200, 'n');
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::size_t kBase = sizeof kLetters - 1;
  const std::string value(24, 'v');
  put(kind == 4 || kind == 5 ? "<Objects>" : "<Objects><Object>");
  for (std::size_t n = 0; size < kOutputBytes; ++n) {
    switch (kind) {
      case 0:
        put("<Property/>");
        break;
      case 1:
        put("<Property Name=\"a\"/>");
        break;
      case 2: {
        std::string name;
        for (std::size_t k = 0, v = n; k < 4; ++k, v /= kBase) name += kLetters[v % kBase];
        put("<Property Name=\"" + name + "\"/>");
        break;
      }
      case 3:
        put("<Property Name=\"" + longName + "\"/>");
        break;
      case 4:
        put("<Object/>");
        break;
      default: {
        std::string object = "<Object>";
        for (int p = 0; p < 4; ++p) {
          object += "<Property Name=\"Field" + std::to_string(p) + "\">" + std::to_string(4 * n + p) + value +
                    "</Property>";
        }
        put(object + "</Object>\n");
        break;
      }
    }
  }
  put(kind == 4 || kind == 5 ? "</Objects>\n" : "</Object></Objects>\n");
  f.close();
  return f ? size : 0;
}

// A request running `script` as a task of the plugin's own account, its output read as JSON.
std::string requestFor(const Tree& tree, const std::string& script) {
  return tree.write("request.http", bench::HeaderRequest(bench::BashTask(script, "json"), "b"));
}

// True when the answer in `path` is a success whose result holds converted objects.
bool converted(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string head(512, '\0');
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  return head.rfind("HTTP/1.1 200 OK", 0) == 0 && head.find(R"("status":"Success")") != std::string::npos &&
         head.find(R"("stdout":"","stderr":"","result":[{)") != std::string::npos;
}

void BM_XmlOutputShapes(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  Tree tree("plugin-xml-output-bench");
  const std::string cfg = tree.write("cfg.json", bench::ConfigText("600s", "10s", "ERROR"));
  const std::string path = (tree.work / "objects.xml").string();
  const auto bytes = static_cast<double>(writeDocument(kind, path));
  if (bytes == 0) {
    state.SkipWithError("could not write the document");
    return;
  }
  const std::string script = "cat " + path + "\n";
  const std::string request = requestFor(tree, script);
  const auto plugins = bench::PluginBuilds(tree, PLUGIN_BINARY, "XML_OUTPUT_BENCH_BEFORE");
  if (plugins.empty()) {
    state.SkipWithError("could not copy the plugin");
    return;
  }
  // One checked run of each build: a broken build must not benchmark its error path.
  const std::string checked = (tree.work / "answer").string();
  for (const auto& [name, binary] : plugins) {
    Spawn({binary, cfg}, tree.work.string(), request, checked);
    if (!converted(checked)) {
      state.SkipWithError((name + "plugin did not convert the document").c_str());
      return;
    }
  }
  std::filesystem::remove(checked);

  const std::size_t n = plugins.size();
  std::vector<std::vector<double>> ms(n), perByte(n);
  std::vector<double> timeOverBefore, peakOverBefore;
  bool forward = true;
  for (auto _ : state) {
    std::vector<Run> runs(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t b = forward ? k : n - 1 - k;
      runs[b] = Spawn({plugins[b].second, cfg}, tree.work.string(), request, "/dev/null");
      if (runs[b].status != 0 || runs[b].ms <= 0) {
        state.SkipWithError((plugins[b].first + "plugin run failed").c_str());
        return;
      }
    }
    for (std::size_t b = 0; b < n; ++b) {
      ms[b].push_back(runs[b].ms);
      perByte[b].push_back(static_cast<double>(runs[b].maxRssBytes) / bytes);
      if (b > 0) {
        timeOverBefore.push_back(runs[0].ms / runs[b].ms);
        peakOverBefore.push_back(static_cast<double>(runs[0].maxRssBytes) / static_cast<double>(runs[b].maxRssBytes));
      }
    }
    forward = !forward;
  }
  state.counters["output_bytes"] = bytes;
  if (!timeOverBefore.empty()) state.counters["time_over_before_median"] = Median(timeOverBefore);
  if (!peakOverBefore.empty()) state.counters["peak_over_before_median"] = Median(peakOverBefore);
  for (std::size_t b = 0; b < n; ++b) {
    const std::string& p = plugins[b].first;
    state.counters[p + "plugin_ms"] = Median(ms[b]);
    state.counters[p + "peak_per_byte_median"] = Median(perByte[b]);
  }
}
BENCHMARK(BM_XmlOutputShapes)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
