#pragma once

// Pieces the whole-process benchmarks share: a scratch tree whose "work" folder is the programs'
// working folder (so the plugin's ../tmp/scripting stays inside it), the configuration and request
// texts a broker would send, a spawner that runs one program on a request file and reaps it with
// its resource usage, the median the counters report, and the XML output the conversion
// benchmarks feed. Header-only: every bench/*.cpp is an executable of its own.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/encoding/base64.h"
#include "support/json/escape.h"

extern char** environ;

namespace bench {

/// A scratch tree under the temporary folder, named `<prefix>-XXXXXX`: root/work is the working
/// folder of the programs run. Removed with everything in it when it goes.
struct Tree {
  std::filesystem::path root;
  std::filesystem::path work;
  explicit Tree(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    work = root / "work";
    std::filesystem::create_directory(work);
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  /// Writes `content` to work/`name`; gives its path.
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream f(work / name, std::ios::binary | std::ios::trunc);
    f << content;
    return (work / name).string();
  }
};

/// What one run of a program came to. `status` is -1 when it could not be started or reaped or
/// did not exit normally.
struct Run {
  int status = -1;
  double ms = 0;                 // from spawn to reap
  double cpuMs = 0;              // user and system time, the program's reaped children included
  long long maxRssBytes = 0;     // the largest of the program and the children it waited for
};

/// Starts `argv` (searched on PATH) in `cwd` with standard input from the file `in`, standard
/// output into the descriptor `outFd` when it is not -1 and into the file `outPath` otherwise, and
/// standard error discarded; gives the child's pid, or -1. It is started with posix_spawn, whose
/// child shares this process's memory until it execs: the kernel carries the peak of that memory
/// into the program's own peak RSS.
inline pid_t Start(const std::vector<std::string>& argv, const std::string& cwd, const std::string& in, int outFd,
                   const std::string& outPath) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, copy[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

/// Waits for `pid`, started at `t0`, and gives its time from then and its usage from wait4.
inline Run Reap(pid_t pid, std::chrono::steady_clock::time_point t0) {
  Run r;
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return r;
  }
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  r.maxRssBytes = static_cast<long long>(usage.ru_maxrss) * 1024;
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  r.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

/// Runs `argv` as Start does, standard output into the file `out`; times it from spawn to reap.
inline Run Spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& in,
                 const std::string& out) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = Start(argv, cwd, in, -1, out);
  if (pid < 0) return Run{};
  return Reap(pid, t0);
}

/// Builds of the plugin to measure side by side: a name prefix for the counters ("" or
/// "before_") and a binary.
using Builds = std::vector<std::pair<std::string, std::string>>;

/// The plugin builds to measure: `binary`, and the one named by the environment variable
/// `beforeVariable` if it is set. Each runs from a copy made in `tree`: the same bytes run several
/// per cent slower from the file the linker wrote than from a plain copy of it, as an installed
/// plugin is. Empty when a copy fails.
inline Builds PluginBuilds(const Tree& tree, const std::string& binary, const char* beforeVariable) {
  Builds out{{"", binary}};
  if (const char* before = std::getenv(beforeVariable); before != nullptr && *before != '\0') {
    out.emplace_back("before_", before);
  }
  for (auto& [name, path] : out) {
    const std::filesystem::path copy = tree.root / (name + "plugin");
    std::error_code ec;
    std::filesystem::copy_file(path, copy, ec);
    if (ec) return {};
    path = copy.string();
  }
  return out;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

/// The median; the mean of the two middle values for an even count, 0 for none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

/// A plugin configuration for the command path; `logLevel` empty leaves the level at its default.
inline std::string ConfigText(const std::string& scriptTimeout, const std::string& requestTimeout,
                              const std::string& logLevel) {
  std::string text = R"({"pluginPath":{"command":"/scripting/command"},"agentPath":{"data":"/scripting/data"},)";
  text += R"("scriptTimeout":")" + scriptTimeout + R"(","requestTimeout":")" + requestTimeout + '"';
  if (!logLevel.empty()) text += R"(,"logLevel":")" + logLevel + '"';
  return text + "}";
}

/// A command request carrying the task (its JSON text) Base64-encoded in the task-input header.
inline std::string HeaderRequest(const std::string& taskJSON, const std::string& requestId) {
  return "POST /scripting/command HTTP/1.1\r\nX-Request-Id: " + requestId + "\r\nQuillaris-Plugin-Task-Input: " +
         encoding::Base64Encode(taskJSON) + "\r\nContent-Length: 0\r\n\r\n";
}

/// The JSON of a task that runs `script` with bash under the plugin's own account, its standard
/// output read as `format` ("" for text, "json" for XML turned into objects).
inline std::string BashTask(const std::string& script, const std::string& format) {
  return R"({"executionID":"bench","originID":"","script":{"executor":"bash","body":)" + json::Quote(script) +
         R"(,"outputFormatType":")" + format + R"(","executionContext":"System"}})";
}

/// An XML document of objects of four properties each, whose values are a running number and
/// `valueBytes` letters, up to the first object that ends at or past `bytes`.
inline std::string XMLObjects(std::size_t bytes, std::size_t valueBytes) {
  std::string text = "<?xml version=\"1.0\"?>\n<Objects>\n";
  text.reserve(bytes + 4096);
  const std::string value(valueBytes, 'v');
  std::size_t n = 0;
  while (text.size() < bytes) {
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

}  // namespace bench
