#pragma once

// Shared pieces of the script-runner tests: a private working folder (so that "../tmp/scripting"
// lies inside it) and a folder of fake programs put first on the search path. Their logger comes
// from support/log_capture.h, a throwaway login user from safefs/user_fixture.h.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/config.h"
#include "task/job.h"

namespace runnertest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::permissions(path, mode);
}

/// A fresh folder for one test, made the working folder while the test runs:
///   <root>/work   the working folder (so "../tmp/scripting" is <root>/tmp/scripting)
///   <root>/bin    put first on PATH; fake programs go here
/// The folders are 0755 so that a throwaway user can reach programs and scripts in them.
class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "runnertest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    root_ = pattern;
    fs::permissions(root_, fs::perms(0755));
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "bin");
    fs::permissions(root_ / "work", fs::perms(0755));
    fs::permissions(root_ / "bin", fs::perms(0755));
    oldCwd_ = fs::current_path();
    fs::current_path(root_ / "work");
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    hadPath_ = path != nullptr;
    ::setenv("PATH", ((root_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
    oldMask_ = ::umask(022);
  }
  ~Sandbox() {
    ::umask(oldMask_);
    if (hadPath_) ::setenv("PATH", oldPath_.c_str(), 1);
    else ::unsetenv("PATH");
    std::error_code ec;
    fs::current_path(oldCwd_, ec);
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& Root() const { return root_; }
  fs::path Work() const { return root_ / "work"; }
  fs::path Scripting() const { return root_ / "tmp" / "scripting"; }

  /// Puts an executable shell script named `name` into the fake-program folder.
  fs::path AddProgram(const std::string& name, const std::string& body) const {
    fs::path path = root_ / "bin" / name;
    WriteFile(path, "#!/bin/sh\n" + body, fs::perms(0755));
    return path;
  }

  /// A script file for a hand-made executor: <root>/scripts/script.sh, 0644.
  fs::path AddScript(const std::string& body, const std::string& name = "script.sh") const {
    fs::create_directories(root_ / "scripts");
    fs::permissions(root_ / "scripts", fs::perms(0755));
    fs::path path = root_ / "scripts" / name;
    WriteFile(path, body, fs::perms(0644));
    return path;
  }

  /// Names of the entries under the base folder of script folders (empty when it is missing).
  std::vector<std::string> ScriptFolders() const { return EntriesOf(Scripting()); }

  static std::vector<std::string> EntriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("scripts", 0) == 0 && name.rfind("scripts_execution_details.json", 0) != 0) names.push_back(name);
    }
    return names;
  }

 private:
  fs::path root_;
  fs::path oldCwd_;
  std::string oldPath_;
  bool hadPath_ = false;
  mode_t oldMask_ = 022;
};

/// A bash job of a hand-made script file, run the way preparation sets bash up.
inline task::Job BashJob(const fs::path& script) {
  task::Job job;
  job.scriptFile = script.string();
  job.runArgs = {script.string()};
  job.checkArgs = {"-n", script.string()};
  job.program = "bash";
  return job;
}

inline std::shared_ptr<app::ScriptingPluginConfig> Config() {
  auto cfg = std::make_shared<app::ScriptingPluginConfig>();
  cfg->AgentPath.Data = "/scripting/data";
  cfg->ScriptTimeout = "60s";
  return cfg;
}

/// "Uid:\t1001\t1001\t1001\t1001" and the like: the four numbers of a /proc status line.
inline std::string StatusLine(const std::string& statusText, const std::string& key) {
  std::istringstream in(statusText);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return line;
  }
  return std::string();
}

}  // namespace runnertest
