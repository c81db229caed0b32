#pragma once

// Drives the built plugin binary as the broker does: a child process with a working folder, a
// raw request on its standard input and its raw response read from its standard output.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

/// A throwaway folder tree for one test: `root` from mkdtemp and `work`, its subfolder "work",
/// where the plugin runs (so the plugin's "../tmp/scripting" lands inside `root`). Removed with
/// everything in it on destruction.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  const std::string& work() const { return work_; }
  /// root/tmp/scripting: the plugin's base folder of script folders.
  std::string scriptingDir() const { return root_ + "/tmp/scripting"; }
  std::string stateFile() const { return scriptingDir() + "/scripts_execution_details.json"; }

  /// Writes `content` to work/name and gives the full path.
  std::string writeWorkFile(const std::string& name, const std::string& content) const;
  /// Folders named "scripts..." left in the base folder.
  std::vector<std::string> leftoverScriptFolders() const;

 private:
  std::string root_;
  std::string work_;
};

/// What the child's standard input is.
enum class Stdin {
  Data,      // `input` is written, then the pipe is closed
  DataOpen,  // `input` is written and the pipe stays open until the child has ended
  Silent,    // nothing is written and the pipe stays open until the child has ended
  Closed,    // the pipe is closed before anything is written
};

struct Launch {
  std::string program;            // empty: the plugin binary
  std::vector<std::string> args;  // argv[1..]
  std::string cwd;
  Stdin stdinMode = Stdin::Data;
  std::string input;
  /// The read end of the child's standard output is closed at once: every write the child makes
  /// there fails with a broken pipe.
  bool closeStdout = false;
  /// The child is killed with SIGKILL when it has not ended by then; no test ever hangs.
  std::chrono::milliseconds deadline{30000};
};

struct Outcome {
  std::string out;
  std::string err;
  bool exited = false;
  int exitStatus = -1;
  int signal = 0;
  bool killedAtDeadline = false;
};

/// Starts the child, feeds its standard input, collects both outputs and reaps it.
Outcome Start(const Launch& run);

/// Reaps `pid` into `o` (exit status or signal), killing it with SIGKILL once `deadline` has
/// passed (then `killedAtDeadline` is set, if not already).
void Reap(pid_t pid, std::chrono::steady_clock::time_point deadline, Outcome& o);

/// A response split into its parts. Headers keep their order and repetitions.
struct Response {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// Values of every header line named `name` (exact case), in order.
  std::vector<std::string> values(const std::string& name) const;
  /// The value of the one header line named `name`; fails the test when there is not exactly one.
  std::string header(const std::string& name) const;
};

/// Splits a raw response; false with `why` when it is not a well-formed response head.
bool ParseResponse(const std::string& raw, Response& out, std::string& why);

/// How many times an HTTP/1.1 status line starts in `raw` (at its start or after a line end).
int CountStatusLines(const std::string& raw);

/// A configuration file text. Keys with an empty value are left out.
struct Config {
  std::string command = "/scripting/command";
  std::string data = "/scripting/data";
  std::string scriptTimeout = "60s";
  std::string requestTimeout = "20s";
  std::string logLevel = "INFO";
  bool validateScriptBody = false;
  std::string outOfScheduleMsg;
  std::string text() const;
};

/// The task fields a test sets; the JSON text is built from them.
struct Task {
  std::string executionID = "exec-1";
  std::string originID = "origin-1";
  std::string executor = "bash";
  std::int64_t executorVersion = 0;
  std::string body = "echo hello";
  std::string outputFormatType;
  std::int64_t send = 0;
  std::int64_t suppress = 0;
  std::string waitTime;  // RFC 3339; empty: key left out
  std::string executionContext = "System";
  std::string json() const;
};

/// A raw request. `taskInput` goes into "Quillaris-Plugin-Task-Input" unless it is absent;
/// `extraHeaders` are written as they are, each followed by CR LF.
std::string RawRequest(const std::string& path, const std::optional<std::string>& taskInput,
                       const std::string& requestID, const std::vector<std::string>& extraHeaders = {},
                       const std::string& body = "");

/// The raw request for `task` on /scripting/command with the given request identifier.
std::string TaskRequest(const Task& task, const std::string& requestID = "req-1",
                        const std::vector<std::string>& extraHeaders = {});

std::string Base64(const std::string& data);
std::string MD5Hex(const std::string& data);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

/// Writes `config` to work/cfg.json and runs the plugin there with that path as its argument.
Outcome RunPlugin(const Sandbox& box, const Config& config, Stdin mode, const std::string& input,
                  std::chrono::milliseconds deadline = std::chrono::milliseconds(30000));

/// The plugin binary and the operator tool built beside it.
std::string PluginBinary();
std::string ToolBinary();

}  // namespace e2e
