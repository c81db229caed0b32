#include "e2e/support.h"

#include <fcntl.h>
#include <nettle/md5.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/encoding/base64.h"
#include "support/json/json.h"

extern char** environ;

namespace e2e {

namespace {

// Reads errno, so it has to be called before anything else can overwrite the failing call's value.
std::string sysText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Both ends close-on-exec: the child gets only the ends it is handed on 0, 1 and 2.
void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(sysText("pipe2"));
}

// Setting the descriptor to -1 makes a second call harmless and doubles as the "already closed"
// mark that the loop in Start tests.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Sandbox::Sandbox() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "plugin-e2e-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so root_ may be taken from tmpl only after this
  // call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error(sysText("mkdtemp"));
  root_ = tmpl;
  work_ = root_ + "/work";
  std::filesystem::create_directory(work_);
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

std::string Sandbox::writeWorkFile(const std::string& name, const std::string& content) const {
  const std::string path = work_ + "/" + name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  // A stream that failed to open stays failed through the write, so this one check covers both
  // cases.
  if (!f) throw std::runtime_error("cannot write " + path);
  return path;
}

std::vector<std::string> Sandbox::leftoverScriptFolders() const {
  std::vector<std::string> left;
  std::error_code ec;
  // With the error code, a folder that does not exist yields an empty range, so a run that never
  // created it reports no leftovers.
  for (const auto& entry : std::filesystem::directory_iterator(scriptingDir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && name.rfind("scripts", 0) == 0) left.push_back(name);
  }
  return left;
}

Outcome Start(const Launch& run) {
  const std::string program = run.program.empty() ? PluginBinary() : run.program;
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!run.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, run.cwd.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  if (rc != 0) {
    closeFd(in[1]);
    closeFd(out[0]);
    closeFd(err[0]);
    errno = rc;
    throw std::runtime_error(sysText("posix_spawn " + program));
  }

  if (run.closeStdout) closeFd(out[0]);

  Outcome o;
  std::size_t written = 0;
  if (run.stdinMode == Stdin::Closed) closeFd(in[1]);
  const bool feeding = run.stdinMode == Stdin::Data || run.stdinMode == Stdin::DataOpen;
  const bool closeAfterInput = run.stdinMode == Stdin::Data;
  if (feeding) {
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    if (run.input.empty() && closeAfterInput) closeFd(in[1]);
  }
  // A broken pipe (the child stopped reading early) must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);

  const auto deadline = std::chrono::steady_clock::now() + run.deadline;
  char buf[65536];
  while (out[0] >= 0 || err[0] >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      o.killedAtDeadline = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (out[0] >= 0) { fds[n] = {out[0], POLLIN, 0}; outIdx = static_cast<int>(n++); }
    if (err[0] >= 0) { fds[n] = {err[0], POLLIN, 0}; errIdx = static_cast<int>(n++); }
    if (feeding && in[1] >= 0 && written < run.input.size()) {
      fds[n] = {in[1], POLLOUT, 0};
      inIdx = static_cast<int>(n++);
    }
    const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
        closeFd(in[1]);
      } else {
        ssize_t w = ::write(in[1], run.input.data() + written, run.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) closeFd(in[1]);
        if (written == run.input.size() && closeAfterInput) closeFd(in[1]);
      }
    }
    for (auto [idx, fd, sink] : {std::tuple{outIdx, &out[0], &o.out}, std::tuple{errIdx, &err[0], &o.err}}) {
      if (idx < 0 || fds[idx].revents == 0) continue;
      ssize_t r = ::read(*fd, buf, sizeof buf);
      if (r > 0) sink->append(buf, static_cast<std::size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN)) closeFd(*fd);
    }
  }
  closeFd(in[1]);
  closeFd(out[0]);
  closeFd(err[0]);

  // After both outputs ended the child normally ends at once; the deadline still bounds the wait.
  Reap(pid, deadline, o);
  return o;
}

// Polls for the exit every two milliseconds and kills the child once if the deadline passes. It
// keeps waiting after the kill, so the child is collected and its status known; a child ended by a
// signal leaves exited unset and fills signal instead.
void Reap(pid_t pid, std::chrono::steady_clock::time_point deadline, Outcome& o) {
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) throw std::runtime_error(sysText("waitpid"));
    if (std::chrono::steady_clock::now() >= deadline && !o.killedAtDeadline) {
      ::kill(pid, SIGKILL);
      o.killedAtDeadline = true;
    }
    ::usleep(2000);
  }
  if (WIFEXITED(status)) {
    o.exited = true;
    o.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.signal = WTERMSIG(status);
  }
}

// Names are compared case-sensitively, and repeated headers keep their order of arrival.
std::vector<std::string> Response::values(const std::string& name) const {
  std::vector<std::string> v;
  for (const auto& [k, value] : headers) {
    if (k == name) v.push_back(value);
  }
  return v;
}

// Expects the header exactly once: a missing or repeated one fails the running test, which still
// goes on with an empty string or the first value.
std::string Response::header(const std::string& name) const {
  auto v = values(name);
  EXPECT_EQ(v.size(), 1u) << "header " << name;
  return v.empty() ? std::string() : v.front();
}

// Headers are appended to out, so pass a fresh Response; after a false return it may be partly
// filled. The body is everything behind the first blank line, with no check against
// Content-Length.
bool ParseResponse(const std::string& raw, Response& out, std::string& why) {
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) {
    why = "not an HTTP/1.1 response: " + raw.substr(0, 200);
    return false;
  }
  // The extra two characters keep the last header's CR LF, so each line, the last included, must
  // end in CR.
  std::istringstream head(raw.substr(0, headEnd + 2));
  std::string line;
  bool first = true;
  while (std::getline(head, line)) {
    if (line.empty() || line.back() != '\r') {
      why = "line without CR LF: " + line;
      return false;
    }
    line.pop_back();
    if (first) {
      out.statusLine = line;
      // "HTTP/1.1 " is nine characters long, so for "HTTP/1.1 404 Not Found" the three characters
      // from index 9 are "404".
      out.status = std::atoi(line.substr(9, 3).c_str());
      first = false;
      continue;
    }
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      why = "bad header line: " + line;
      return false;
    }
    out.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  out.body = raw.substr(headEnd + 4);
  return true;
}

int CountStatusLines(const std::string& raw) {
  int count = 0;
  for (std::size_t pos = raw.find("HTTP/1.1 "); pos != std::string::npos; pos = raw.find("HTTP/1.1 ", pos + 1)) {
    // Counts a match only at the start of the output or right after a line feed, so the same text
    // in mid-line is ignored.
    if (pos == 0 || raw[pos - 1] == '\n') ++count;
  }
  return count;
}

// The two path objects are written even when their text is empty, which the empty-path case relies
// on; the optional texts are left out entirely when empty.
std::string Config::text() const {
  json::Writer w(json::Writer::Layout::Indented);
  w.BeginObject();
  w.Key("pluginPath").BeginObject().Key("command").String(command).EndObject();
  w.Key("agentPath").BeginObject().Key("data").String(data).EndObject();
  if (!scriptTimeout.empty()) w.Key("scriptTimeout").String(scriptTimeout);
  if (!requestTimeout.empty()) w.Key("requestTimeout").String(requestTimeout);
  if (!logLevel.empty()) w.Key("logLevel").String(logLevel);
  w.Key("maxLogFileSizeInMB").Int(10);
  w.Key("oldLogFileToKeep").Int(2);
  w.Key("validateScriptBody").Bool(validateScriptBody);
  if (!outOfScheduleMsg.empty()) w.Key("outOfScheduleMsg").String(outOfScheduleMsg);
  w.EndObject();
  return w.Take();
}

std::string Task::json() const {
  json::Writer w;
  w.BeginObject();
  w.Key("executionID").String(executionID);
  w.Key("originID").String(originID);
  w.Key("script").BeginObject();
  w.Key("executor").String(executor);
  w.Key("executorVersion").Int(executorVersion);
  w.Key("expectedExecutionTimeSec").Int(5);
  w.Key("body").String(body);
  w.Key("outputFormatType").String(outputFormatType);
  w.Key("sendIdenticalCounter").Int(send);
  w.Key("suppressIdenticalCounter").Int(suppress);
  if (!waitTime.empty()) w.Key("waitTime").String(waitTime);
  w.Key("executionContext").String(executionContext);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

// An absent taskInput omits its header, whereas an empty string still sends it with no value.
// Content-Length is the real body size, so a test that needs a wrong length must write its request
// by hand.
std::string RawRequest(const std::string& path, const std::optional<std::string>& taskInput,
                       const std::string& requestID, const std::vector<std::string>& extraHeaders,
                       const std::string& body) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!requestID.empty()) r += "X-Request-Id: " + requestID + "\r\n";
  if (taskInput) r += "Quillaris-Plugin-Task-Input: " + *taskInput + "\r\n";
  for (const auto& h : extraHeaders) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

std::string TaskRequest(const Task& task, const std::string& requestID, const std::vector<std::string>& extraHeaders) {
  return RawRequest("/scripting/command", Base64(task.json()), requestID, extraHeaders);
}

std::string Base64(const std::string& data) { return encoding::Base64Encode(data); }

std::string MD5Hex(const std::string& data) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
  std::uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : digest) {
    // High half first: the byte 0x3f gives "3" and then "f", so 16 bytes become 32 lower-case
    // digits.
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 0x0f]);
  }
  return s;
}

// A file that cannot be opened reads as an empty string; use Exists to tell the two apart.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// stat follows symbolic links, so a dangling link counts as absent, as does a path that cannot be
// examined.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Outcome RunPlugin(const Sandbox& box, const Config& config, Stdin mode, const std::string& input,
                  std::chrono::milliseconds deadline) {
  Launch run;
  // The returned path includes the sandbox root, and it becomes argument entry 1.
  run.args = {box.writeWorkFile("cfg.json", config.text())};
  run.cwd = box.work();
  run.stdinMode = mode;
  run.input = input;
  run.deadline = deadline;
  return Start(run);
}

std::string PluginBinary() { return PLUGIN_BINARY; }

// Looks for the tool in the same folder as the plugin binary.
std::string ToolBinary() {
  return (std::filesystem::path(PLUGIN_BINARY).parent_path() / "scripting-task").string();
}

}  // namespace e2e
