// Operator tool for the scripting plugin:
//
//   scripting-task request [OPTIONS] SCRIPT|-             writes the raw request that runs the script
//   scripting-task response [--stdout|--stderr] [FILE|-]  shows a raw response readably
//   scripting-task run [OPTIONS] SCRIPT|-                 both, with the plugin run in between
//
// Exit status: 0 for a "Success" result; 1 for a "Failed" result, a timeout result or a coded
// error answer (and when the tool cannot do its own work: writing its output, starting the
// plugin); 2 for a usage error; 3 when the input is not a response at all.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "support/encoding/base64.h"
#include "support/errors/error.h"
#include "support/format/format.h"
#include "support/io/io.h"
#include "support/json/json.h"
#include "support/text/text.h"
#include "support/timeutil/duration.h"
#include "support/timeutil/time.h"
#include "app/metadata.h"
#include "app/config.h"

extern char** environ;

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotAResponse = 3;

constexpr std::string_view kInstalledPlugin = "/opt/orvane-scripting-plugin/bin/orvane-scripting-plugin";
constexpr std::string_view kInstalledConfig =
    "/usr/share/doc/orvane-scripting-plugin/examples/scripting_agent_plugin_cfg.json";

/// A failure with the exit status it ends the tool with.
struct Failure {
  int status = kExitFailed;
  std::string text;
};

int report(const Failure& f) {
  std::cerr << "scripting-task: " << f.text << "\n";
  return f.status;
}

int usage(const std::string& text) {
  std::cerr << "scripting-task: " << text << "\nRun 'scripting-task --help' for more information.\n";
  return kExitUsage;
}

// The initial values double as the defaults shown in the help text. An empty executionID or
// requestID means that one is generated, an empty waitTime leaves the field out of the task, and
// an unset timeoutSeconds leaves out its header, which differs from sending 0.
struct RequestOptions {
  std::string scriptFile;
  std::string executor = "bash";
  std::string context = "System";
  std::optional<std::int64_t> timeoutSeconds;
  std::int64_t send = 0;
  std::int64_t suppress = 0;
  std::string format = "text";
  std::string originID;
  std::string executionID;
  std::int64_t executorVersion = 0;
  std::int64_t expectedSeconds = 0;
  std::string waitTime;
  std::string requestID;
  std::string path = "/scripting/command";
};

errors::Error readFile(const std::string& path, std::string& out) {
  if (path == "-") {
    io::FdReader in(STDIN_FILENO);
    return io::ReadAll(in, out);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::SysError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  io::FdReader reader(fd);
  errors::Error err = io::ReadAll(reader, out);
  ::close(fd);
  if (err) return format::Errorf("read %s: %v", path, err);
  return {};
}

// A version-4 UUID text from the kernel's random source.
errors::Error randomID(std::string& out) {
  unsigned char b[16];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::SysError("open /dev/urandom", errno);
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::read(fd, b + got, sizeof b - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return errors::New("read /dev/urandom: short read");
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  out.clear();
  for (std::size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return {};
}

// A header value must stay on its line: a line break would end the header (or the head) early.
std::optional<Failure> checkHeaderValue(std::string_view what, std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return Failure{kExitUsage, format::Sprintf("%s must not hold line breaks or NUL bytes", what)};
    }
  }
  return std::nullopt;
}

// The values the plugin would take otherwise than meant are refused: it reads a negative
// Plugin-Execution-Timeout as a limit that has already passed (the task fails at once), and
// negative identical-output counters as a cycle of one sent output (send) or as no suppression
// at all while the state file is still rewritten (suppress).
std::optional<Failure> checkOptions(const RequestOptions& o) {
  if (o.timeoutSeconds && *o.timeoutSeconds < 0) {
    return Failure{kExitUsage, format::Sprintf("--timeout must be 0 or more seconds, not %d: the plugin takes a "
                                            "negative limit as already passed and fails the task at once",
                                            *o.timeoutSeconds)};
  }
  for (const auto& [name, value] : {std::pair{"--send", o.send}, std::pair{"--suppress", o.suppress}}) {
    if (value < 0) return Failure{kExitUsage, format::Sprintf("%s must be 0 or more, not %d", name, value)};
  }
  if (o.format != "json" && o.format != "text") {
    return Failure{kExitUsage, format::Sprintf("--format must be json or text, not %q", o.format)};
  }
  if (o.context != "System" && o.context != "Current Logged In User") {
    return Failure{kExitUsage,
                   format::Sprintf("--context must be System or \"Current Logged In User\", not %q", o.context)};
  }
  if (!o.waitTime.empty()) {
    if (auto t = timeutil::ParseRFC3339(o.waitTime); !t) {
      return Failure{kExitUsage, format::Sprintf("--wait-time %q is not an RFC 3339 time: %v", o.waitTime, t.Err())};
    }
  }
  if (o.path.empty() || o.path.front() != '/') {
    return Failure{kExitUsage, format::Sprintf("--path must begin with /, not %q", o.path)};
  }
  for (char c : o.path) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return Failure{kExitUsage, "--path must not hold blanks or control characters"};
    }
  }
  if (auto f = checkHeaderValue("--request-id", o.requestID)) return f;
  return std::nullopt;
}

std::optional<Failure> buildRequest(RequestOptions o, std::string& out) {
  if (auto f = checkOptions(o)) return f;
  std::string body;
  if (errors::Error err = readFile(o.scriptFile, body)) return Failure{kExitUsage, "SCRIPT: " + err.Text()};
  if (body.empty()) {
    return Failure{kExitUsage,
                   format::Sprintf("SCRIPT: %s is empty: the plugin refuses an empty script", o.scriptFile)};
  }
  timeutil::Time waitTime;
  if (auto t = timeutil::ParseRFC3339(o.waitTime); t) waitTime = *t;  // checked above (or empty)
  if (o.executionID.empty()) {
    if (errors::Error err = randomID(o.executionID)) return Failure{kExitFailed, err.Text()};
  }
  if (o.requestID.empty()) {
    if (errors::Error err = randomID(o.requestID)) return Failure{kExitFailed, err.Text()};
  }

  json::Writer task;
  task.BeginObject();
  task.Key("executionID").String(o.executionID);
  task.Key("originID").String(o.originID);
  task.Key("script").BeginObject();
  task.Key("executor").String(o.executor);
  task.Key("executorVersion").Int(o.executorVersion);
  task.Key("expectedExecutionTimeSec").Int(o.expectedSeconds);
  task.Key("body").String(body);
  task.Key("outputFormatType").String(o.format);
  task.Key("sendIdenticalCounter").Int(o.send);
  task.Key("suppressIdenticalCounter").Int(o.suppress);
  if (!o.waitTime.empty()) task.Key("waitTime").Time(waitTime);
  task.Key("executionContext").String(o.context);
  task.EndObject();
  task.EndObject();
  body.clear();
  body.shrink_to_fit();

  out.clear();
  out += "POST " + o.path + " HTTP/1.1\r\n";
  out += "Host: localhost\r\n";
  out += "X-Request-Id: " + o.requestID + "\r\n";
  if (o.timeoutSeconds) out += "Plugin-Execution-Timeout: " + std::to_string(*o.timeoutSeconds) + "\r\n";
  out += "Quillaris-Plugin-Task-Input: ";
  encoding::AppendBase64(out, task.Text());
  out += "\r\nContent-Length: 0\r\n\r\n";
  return std::nullopt;
}

// ---- response ---------------------------------------------------------------------------------

enum class Show { All, Stdout, Stderr };

/// Writes to standard output; a reader that went away (a pipe into `head`) ends the tool quietly.
class Out {
 public:
  void Write(std::string_view data) {
    if (failed_ || data.empty()) return;
    if (int errnum = io::WriteAll(STDOUT_FILENO, data)) {
      failed_ = true;
      if (errnum != EPIPE) std::cerr << "scripting-task: write standard output: " << std::strerror(errnum) << "\n";
    }
  }
  bool Failed() const { return failed_; }

 private:
  bool failed_ = false;
};

struct Head {
  std::string_view statusLine;
  int status = 0;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::size_t bodyStart = 0;

  std::string_view Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (json::EqualFoldASCII(n, name)) return v;
    }
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& h : headers) {
      if (json::EqualFoldASCII(h.first, name)) return true;
    }
    return false;
  }
};

std::optional<Failure> parseHead(std::string_view raw, Head& out) {
  const auto notResponse = [&](std::string why) {
    std::string shown = json::PrintableText(raw.substr(0, 200));
    return Failure{kExitNotAResponse, why + "; the input was: \"" + shown + (raw.size() > 200 ? "...\"" : "\"")};
  };
  if (raw.empty()) return Failure{kExitNotAResponse, "not an HTTP response: the input is empty"};
  if (raw.substr(0, 5) != "HTTP/") return notResponse("not an HTTP response");
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos)
    return notResponse("not an HTTP response: its head has no end (no empty line)");
  std::string_view head = raw.substr(0, headEnd);
  out.bodyStart = headEnd + 4;
  std::size_t lineEnd = head.find("\r\n");
  out.statusLine = head.substr(0, lineEnd);
  const std::size_t blank = out.statusLine.find(' ');
  if (blank == std::string_view::npos) return notResponse("not an HTTP response: bad status line");
  auto code = text::ParseInt64(out.statusLine.substr(blank + 1, 3));
  if (!code || *code < 100 || *code > 999) return notResponse("not an HTTP response: bad status line");
  out.status = static_cast<int>(*code);
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return notResponse("not an HTTP response: bad header line \"" + json::PrintableText(line) + "\"");
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    out.headers.emplace_back(line.substr(0, colon), value);
  }
  return std::nullopt;
}

// A JSON string for the readable view: the escapes JSON requires (quote, backslash, control
// bytes), and nothing else, so that '<', '>' and '&' read as themselves.
void appendReadable(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(hex[u >> 4]);
          out.push_back(hex[u & 0x0f]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

/// Reads a result message (decoded in place, so its texts are views into the body) and writes
/// its readable form: indented, members in the message's own order, the two output texts
/// (`stdout`, `stderr`) left for the caller to show once, as they are.
class ResultView : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ResultView> {
 public:
  explicit ResultView(bool pretty) : pretty_(pretty) {}

  bool Null() { return scalar("null"); }
  bool Bool(bool b) { return scalar(b ? "true" : "false"); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return scalar(std::string_view(s, n)); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    const std::string_view text(s, n);
    if (levels_.size() == 1) {
      if (key_ == "stdout" || key_ == "stderr") {
        (key_ == "stdout" ? stdout_ : stderr_) = text;
        if (!text.empty()) {
          beforeValue();
          if (pretty_) out_ += format::Sprintf("<%d bytes, below>", text.size());
          return true;
        }
      }
      if (key_ == "status") status_ = text;
      if (key_ == "errorCategory") category_ = text;
    }
    beforeValue();
    if (pretty_) appendReadable(out_, text);
    return true;
  }
  bool StartObject() { return begin('{', true); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (levels_.size() == 1) key_ = std::string_view(s, n);
    if (!pretty_) return true;
    if (levels_.back().count++ > 0) out_ += ',';
    newline(levels_.size());
    appendReadable(out_, std::string_view(s, n));
    out_ += ": ";
    afterKey_ = true;
    return true;
  }
  bool EndObject(rapidjson::SizeType n) { return end('}', n); }
  bool StartArray() { return begin('[', false); }
  bool EndArray(rapidjson::SizeType n) { return end(']', n); }

  bool TopIsObject() const { return topIsObject_; }
  const std::string& Text() const { return out_; }
  std::optional<std::string_view> Stdout() const { return stdout_; }
  std::optional<std::string_view> Stderr() const { return stderr_; }
  std::optional<std::string_view> Status() const { return status_; }
  std::optional<std::string_view> Category() const { return category_; }

 private:
  bool scalar(std::string_view literal) {
    beforeValue();
    if (pretty_) out_ += literal;
    return true;
  }
  // Separator, line break and indent before a value (members get theirs from Key).
  void beforeValue() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (levels_.empty()) return;
    if (pretty_) {
      if (levels_.back().count > 0) out_ += ',';
      newline(levels_.size());
    }
    levels_.back().count++;
  }
  bool begin(char open, bool object) {
    if (levels_.empty()) {
      if (!object) return false;  // not a result message: stop at once
      topIsObject_ = true;
    }
    beforeValue();
    if (pretty_) out_ += open;
    levels_.push_back(Level{0});
    return true;
  }
  bool end(char close, rapidjson::SizeType members) {
    levels_.pop_back();
    if (pretty_) {
      if (members > 0) newline(levels_.size());
      out_ += close;
    }
    return true;
  }
  void newline(std::size_t depth) {
    out_ += '\n';
    out_.append(2 * depth, ' ');
  }

  struct Level {
    std::size_t count;
  };
  bool pretty_;
  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
  bool topIsObject_ = false;
  std::string_view key_;
  std::optional<std::string_view> stdout_, stderr_, status_, category_;
};

void printSection(Out& out, std::string_view name, std::string_view text) {
  out.Write(format::Sprintf("--- %s (%d bytes) ---\n", name, text.size()));
  out.Write(text);
  if (!text.empty() && text.back() != '\n') out.Write("\n");
}

// The readable view of the response in `raw` (which it may change: the body is decoded in
// place), or only one of the result's output texts; gives the exit status.
int showResponse(std::string& raw, Show show) {
  Head head;
  if (auto f = parseHead(raw, head)) return report(*f);
  Out out;
  if (show == Show::All) {
    std::string listing(head.statusLine);
    listing += '\n';
    for (const auto& [name, value] : head.headers) {
      listing += "  ";
      listing += name;
      listing += ": ";
      listing += value;
      listing += '\n';
    }
    out.Write(listing);
  }
  const std::string_view body = std::string_view(raw).substr(head.bodyStart);
  const bool coded =
      head.Has("Quillaris-Plugin-Error-Code") || json::EqualFoldASCII(head.Header("Content-Type"), "text/plain");
  if (coded || !json::EqualFoldASCII(head.Header("Content-Type"), "text/json")) {
    if (show == Show::All) {
      printSection(out, "body", body);
    } else {
      std::cerr << "scripting-task: the plugin answered with an error: "
                << head.statusLine.substr(head.statusLine.find(' ') + 1) << ": "
                << json::PrintableText(head.Header("Quillaris-Plugin-Error-Code")) << "\n";
    }
    if (out.Failed()) return kExitFailed;
    if (coded) return kExitFailed;
    return report(Failure{kExitNotAResponse, "the response carries neither a result message nor an error code"});
  }

  ResultView view(show == Show::All);
  rapidjson::Reader reader;
  rapidjson::InsituStringStream in(raw.data() + head.bodyStart);
  const rapidjson::ParseResult parsed =
      reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag |
                   rapidjson::kParseStopWhenDoneFlag>(in, view);
  if (!view.TopIsObject() || parsed.IsError()) {
    std::string why =
        !view.TopIsObject() && (parsed.IsError() ? parsed.Code() == rapidjson::kParseErrorTermination : true)
            ? std::string("it is not a JSON object")
            : format::Sprintf("%s at byte %d of %d", rapidjson::GetParseError_En(parsed.Code()), parsed.Offset(),
                              body.size());
    return report(Failure{kExitNotAResponse, "the response body is not a result message: " + why});
  }
  const std::optional<std::string_view> status = view.Status();
  if (show == Show::All) {
    out.Write("--- result message ---\n");
    out.Write(view.Text());
    out.Write("\n");
    if (auto s = view.Stdout(); s && !s->empty()) printSection(out, "stdout", *s);
    if (auto s = view.Stderr(); s && !s->empty()) printSection(out, "stderr", *s);
  } else {
    const auto stream = show == Show::Stdout ? view.Stdout() : view.Stderr();
    if (stream) out.Write(*stream);
  }
  if (out.Failed()) return kExitFailed;
  if (view.Category() == std::optional<std::string_view>("Endpoint_Execution_Timeout")) return kExitFailed;
  if (status == std::optional<std::string_view>("Success")) return kExitSuccess;
  if (status == std::optional<std::string_view>("Failed")) return kExitFailed;
  return report(Failure{kExitNotAResponse, status ? "the result message's status is neither Success nor Failed: \"" +
                                                        json::PrintableText(*status) + "\""
                                                  : std::string("the result message has no status")});
}

// ---- run --------------------------------------------------------------------------------------

struct RunOptions {
  std::string plugin = std::string(kInstalledPlugin);
  std::string config = std::string(kInstalledConfig);
  bool log = false;
};

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd + "/" + path;
}

using Clock = std::chrono::steady_clock;

// How long the plugin may take: its own time limit (the request's, else the configuration's,
// else its 600 s default), its wait for the request, and a margin for starting and answering.
std::chrono::seconds pluginAllowance(const RequestOptions& o, const std::string& configPath) {
  using std::chrono::seconds;
  constexpr std::int64_t kMaxSeconds = 10LL * 365 * 24 * 3600;
  std::int64_t limit = 600;
  std::int64_t wait = 5;
  auto cfg = app::ReadConfigFromJSON(configPath);
  const auto durationSeconds = [](const std::string& text, std::int64_t& out) {
    auto d = timeutil::ParseDuration(text);
    if (!d) return;
    out = std::max<std::int64_t>(0, std::chrono::ceil<seconds>(*d).count());
  };
  if (cfg) {
    durationSeconds((*cfg)->ScriptTimeout, limit);
    durationSeconds((*cfg)->RequestTimeout, wait);
  }
  if (o.timeoutSeconds && *o.timeoutSeconds > 0) limit = *o.timeoutSeconds;
  limit = std::min(limit, kMaxSeconds);
  wait = std::min(wait, kMaxSeconds);
  return seconds(limit + wait + 10);
}

struct Child {
  pid_t pid = -1;
  int status = 0;
  bool reaped = false;
};

// Collects `child` if it has ended.
void tryReap(Child& child) {
  if (child.reaped) return;
  int st = 0;
  pid_t r;
  do r = ::waitpid(child.pid, &st, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == child.pid || (r < 0 && errno == ECHILD)) {
    child.reaped = true;
    child.status = st;
  }
}

int runPlugin(const RequestOptions& o, const RunOptions& r, Show show) {
  std::string request;
  if (auto f = buildRequest(o, request)) return report(*f);
  const std::string plugin = absolute(r.plugin);
  const std::string config = absolute(r.config);
  if (struct stat st {}; ::stat(plugin.c_str(), &st) != 0 || ::access(plugin.c_str(), X_OK) != 0) {
    return report(Failure{kExitUsage, "--plugin: " + errors::SysError(plugin, errno).Text()});
  } else if (!S_ISREG(st.st_mode)) {
    return report(Failure{kExitUsage, "--plugin: " + plugin + " is not a program file"});
  }
  if (int fd = ::open(config.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    return report(Failure{kExitUsage, "--config: " + errors::SysError("open " + config, errno).Text()});
  } else {
    ::close(fd);
  }
  // The plugin works in its own folder, as the agent starts it: its ../tmp is then the
  // installation's (the folder of the path as given; a link to the program is not followed).
  const std::string workdir = plugin.substr(0, std::max<std::size_t>(plugin.rfind('/'), 1));
  const std::chrono::seconds allowance = pluginAllowance(o, config);

  int in[2], outPipe[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
    return report(Failure{kExitFailed, errors::SysError("pipe", errno).Text()});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  if (!r.log) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv = {const_cast<char*>(plugin.c_str()), const_cast<char*>(config.c_str()), nullptr};
  Child child;
  const int spawnErr = ::posix_spawn(&child.pid, plugin.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(outPipe[1]);
  if (spawnErr != 0) {
    ::close(in[1]);
    ::close(outPipe[0]);
    return report(Failure{kExitFailed, "start " + plugin + " in " + workdir + ": " + std::strerror(spawnErr)});
  }

  // The request goes in while the answer comes out: a plugin that answers before it has read
  // everything (a refused configuration) must not leave the tool blocked on a full pipe.
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  int inFd = in[1];
  int outFd = outPipe[0];
  std::size_t sent = 0;
  std::string response;
  const Clock::time_point deadline = Clock::now() + allowance;
  Clock::time_point killAt = Clock::time_point::max();
  Clock::time_point giveUpAt = Clock::time_point::max();
  bool stopped = false;
  char buf[64 * 1024];
  while (outFd >= 0 || !child.reaped) {
    const Clock::time_point now = Clock::now();
    if (!stopped && now >= deadline && child.reaped) {
      // The plugin has ended (and its id may already be another process's), but something it
      // left holds its output open: that is not read any further, and nothing is signalled.
      std::cerr << "scripting-task: the plugin ended, but its output stayed open for " << allowance.count()
                << "s (its time limit and a margin): not read any further\n";
      ::close(outFd);
      outFd = -1;
      break;
    }
    if (!stopped && now >= deadline) {
      // Asked to stop, the plugin kills its interpreter, removes its folder and answers.
      std::cerr << "scripting-task: the plugin did not answer within " << allowance.count()
                << "s (its time limit and a margin): sending SIGTERM\n";
      ::kill(child.pid, SIGTERM);
      stopped = true;
      killAt = now + std::chrono::seconds(5);
    }
    if (now >= giveUpAt) break;  // not reaped even after SIGKILL: not waited for any longer
    if (now >= killAt) {
      if (!child.reaped) ::kill(child.pid, SIGKILL);  // a reaped id may be another process's by now
      killAt = Clock::time_point::max();
      giveUpAt = now + std::chrono::seconds(5);
      if (outFd >= 0) ::close(outFd);
      outFd = -1;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (outFd >= 0) fds[n++] = pollfd{outFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = pollfd{inFd, POLLOUT, 0};
    const Clock::time_point next =
        std::min(stopped ? killAt : deadline, now + std::chrono::milliseconds(outFd >= 0 ? 1000 : 20));
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Clock::duration::zero()));
    int ready = ::poll(fds, n, static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == outFd) {
        ssize_t got = ::read(outFd, buf, sizeof buf);
        if (got > 0) {
          response.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(outFd);
          outFd = -1;
        }
      } else if (fds[i].fd == inFd) {
        ssize_t put = ::write(inFd, request.data() + sent, request.size() - sent);
        if (put > 0) sent += static_cast<std::size_t>(put);
        if ((put < 0 && errno != EINTR && errno != EAGAIN) || sent == request.size()) {
          ::close(inFd);  // all written, or the plugin stopped reading (EPIPE)
          inFd = -1;
        }
      }
    }
    tryReap(child);
  }
  if (inFd >= 0) ::close(inFd);
  if (outFd >= 0) ::close(outFd);
  if (!child.reaped) {
    return report(Failure{kExitNotAResponse, format::Sprintf("the plugin (pid %d) did not end even after SIGKILL; "
                                                          "it was left running", child.pid)});
  }
  request.clear();
  request.shrink_to_fit();

  if (response.empty()) {
    std::string how = WIFSIGNALED(child.status) ? format::Sprintf("was ended by signal %d", WTERMSIG(child.status))
                                                : format::Sprintf("ended with status %d", WEXITSTATUS(child.status));
    return report(Failure{kExitNotAResponse, "the plugin " + how + " without writing an answer" +
                                                 (r.log ? "" : " (--log shows its log)")});
  }
  const int status = showResponse(response, show);
  if (status == kExitNotAResponse && !r.log) std::cerr << "scripting-task: --log shows the plugin's log\n";
  return status;
}

// ---- command line -----------------------------------------------------------------------------

// A whole-number option read by the plugin's own rule (optional sign, decimal digits, 64 bits):
// a value out of range is refused rather than clamped.
template <class Field>
CLI::Option* addInt64(CLI::App* sub, const std::string& name, Field& field, const std::string& help) {
  return sub
      ->add_option_function<std::string>(
          name,
          [name, &field](const std::string& text) {
            auto value = text::ParseInt64(text);
            if (!value) throw CLI::ValidationError(name, "\"" + text + "\" is not a whole number of 64 bits");
            field = *value;
          },
          help)
      ->type_name("N");
}

void addRequestOptions(CLI::App* sub, RequestOptions& o) {
  sub->add_option("SCRIPT", o.scriptFile, "Script body to run (- reads standard input)")->required();
  sub->add_option("--executor", o.executor, "Interpreter: bash, powershell, cmd, cscript")->capture_default_str();
  sub->add_option("--context", o.context, "Execution context: System or \"Current Logged In User\"")
      ->capture_default_str();
  addInt64(sub, "--timeout", o.timeoutSeconds,
           "Time limit in whole seconds (Plugin-Execution-Timeout header; 0 or none: the configuration's "
           "scriptTimeout)")
      ->type_name("SECONDS");
  addInt64(sub, "--send", o.send, "Identical outputs sent in a row (0: no identical-output handling)")
      ->default_str("0");
  addInt64(sub, "--suppress", o.suppress, "Identical outputs then suppressed (0: no identical-output handling)")
      ->default_str("0");
  sub->add_option("--format", o.format, "Output format: json (convert XML output) or text")->capture_default_str();
  sub->add_option("--origin-id", o.originID, "Identifier of the script (keys the identical-output state)");
  sub->add_option("--execution-id", o.executionID, "Identifier of this execution (default: generated)");
  addInt64(sub, "--executor-version", o.executorVersion, "Major interpreter version tested on (0: no check)")
      ->default_str("0");
  addInt64(sub, "--expected-seconds", o.expectedSeconds, "Expected execution time in seconds (informative)")
      ->default_str("0");
  sub->add_option("--wait-time", o.waitTime, "Latest start time, RFC 3339 (default: none)");
  sub->add_option("--request-id", o.requestID, "X-Request-Id header (default: generated)");
  sub->add_option("--path", o.path, "Request path")->capture_default_str();
}

void addShowFlags(CLI::App* sub, bool& onlyStdout, bool& onlyStderr) {
  CLI::Option* out = sub->add_flag("--stdout", onlyStdout, "Print only the result's decoded standard output, raw");
  CLI::Option* err = sub->add_flag("--stderr", onlyStderr, "Print only the result's decoded standard error, raw");
  out->excludes(err);
}

// Arguments CLI11 left over: an unknown option or a positional argument too many.
std::optional<std::string> leftOver(const CLI::App* sub) {
  std::vector<std::string> rest = sub->remaining();
  if (rest.empty()) return std::nullopt;
  for (const std::string& a : rest) {
    if (a.size() > 1 && a.front() == '-') return sub->get_name() + ": unknown option " + a;
  }
  return sub->get_name() + ": unexpected argument \"" + rest.front() + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string version =
      "scripting-task " + app::CompiledBuildValues().fixedFileInfo.FileVersion.String();
  CLI::App app("Builds raw requests for the scripting plugin, runs them, and shows its raw responses",
               "scripting-task");
  app.set_version_flag("--version", version, "Print the version and exit");
  app.allow_extras();
  app.footer(
      "Exit status: 0 Success result; 1 Failed or timeout result, coded error answer, or the tool's own\n"
      "failure; 2 usage error; 3 the input is not a response.");

  RequestOptions o;
  CLI::App* request = app.add_subcommand("request", "Write the raw request that runs SCRIPT to standard output");
  addRequestOptions(request, o);

  std::string responseFile = "-";
  bool onlyStdout = false, onlyStderr = false;
  CLI::App* response = app.add_subcommand("response", "Show a raw response (from FILE, or standard input)");
  response->add_option("FILE", responseFile, "Raw response file; - or nothing reads standard input");
  addShowFlags(response, onlyStdout, onlyStderr);

  RunOptions r;
  CLI::App* run = app.add_subcommand("run", "Run SCRIPT through the plugin and show its answer as response does");
  addRequestOptions(run, o);
  run->add_option("--plugin", r.plugin, "The plugin program; it is started in its own folder")->capture_default_str();
  run->add_option("--config", r.config, "The plugin's configuration file")->capture_default_str();
  run->add_flag("--log", r.log, "Pass the plugin's log (its standard error) through on standard error");
  addShowFlags(run, onlyStdout, onlyStderr);

  for (CLI::App* sub : {request, response, run}) sub->allow_extras();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage(e.what());
  }

  CLI::App* chosen = nullptr;
  for (CLI::App* sub : {request, response, run}) {
    if (sub->parsed()) chosen = sub;
  }
  if (chosen == nullptr) {
    std::vector<std::string> rest = app.remaining();
    if (rest.empty()) return usage("a subcommand is required: request, response or run");
    if (rest.front().size() > 1 && rest.front().front() == '-') return usage("unknown option " + rest.front());
    return usage("unknown subcommand \"" + rest.front() + "\" (request, response or run)");
  }
  if (auto extra = leftOver(chosen)) return usage(*extra);
  if (auto extra = leftOver(&app)) return usage(*extra);

  // A reader of the answer that goes away is seen as a failed write, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);
  const Show show = onlyStdout ? Show::Stdout : onlyStderr ? Show::Stderr : Show::All;
  if (chosen == request) {
    std::string raw;
    if (auto f = buildRequest(o, raw)) return report(*f);
    if (int errnum = io::WriteAll(STDOUT_FILENO, raw)) {
      if (errnum != EPIPE) std::cerr << "scripting-task: write standard output: " << std::strerror(errnum) << "\n";
      return kExitFailed;
    }
    return kExitSuccess;
  }
  if (chosen == run) return runPlugin(o, r, show);
  std::string raw;
  if (errors::Error err = readFile(responseFile, raw)) return report(Failure{kExitUsage, "FILE: " + err.Text()});
  return showResponse(raw, show);
}
