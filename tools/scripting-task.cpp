// Operator tool for the scripting plugin:
//
//   scripting-task request [options] SCRIPT_FILE   writes the raw request that runs the script
//   scripting-task response [FILE|-]               shows a raw response readably
//
// so that a task can be tried by hand:
//
//   scripting-task request hello.sh | orvane-scripting-plugin cfg.json | scripting-task response

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/encoding/base64.h"
#include "common/errors/error.h"
#include "common/fmt/format.h"
#include "common/io/io.h"
#include "common/json/json.h"
#include "common/timeutil/time.h"

namespace {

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

// A path of "-" means standard input, which is left open. The contents of out count only when no
// error is returned.
errors::Error readFile(const std::string& path, std::string& out) {
  if (path == "-") {
    io::FdReader in(STDIN_FILENO);
    return io::ReadAll(in, out);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io::SysError("open " + path, errno);
  io::FdReader reader(fd);
  // The error is looked at only after the close, so the descriptor is released whether or not the
  // read worked.
  errors::Error err = io::ReadAll(reader, out);
  ::close(fd);
  if (err) return fmt::Errorf("read %s: %v", path, err);
  return {};
}

// A version-4 UUID text from the kernel's random source.
errors::Error randomID(std::string& out) {
  unsigned char b[16];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io::SysError("open /dev/urandom", errno);
  std::size_t got = 0;
  // A read may deliver fewer bytes than asked for, so the loop goes on until all 16 are there. An
  // interrupted read is retried; end of file counts as failure, since otherwise the loop would
  // never finish.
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
  // The high half of byte 6 becomes the version and the top two bits of byte 8 the variant; the
  // other bits stay random. For example, 0xa7 becomes 0x47 and 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  out.clear();
  for (std::size_t i = 0; i < sizeof b; ++i) {
    // Dashes go in before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return {};
}

// A header value must stay on its line: a line break would end the header (or the head) early.
errors::Error checkHeaderValue(std::string_view what, std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return fmt::Errorf("%s must not hold line breaks or NUL bytes", what);
  }
  return {};
}

// The options are taken by value because missing identifiers are filled in here. Everything that
// can be refused is checked before out is touched, so a failed call leaves out unchanged.
errors::Error buildRequest(RequestOptions o, std::string& out) {
  std::string body;
  if (errors::Error err = readFile(o.scriptFile, body)) return err;
  if (body.empty()) return fmt::Errorf("script file %s is empty: the plugin refuses an empty script", o.scriptFile);

  // Format and context must match one of their two spellings exactly, including case. The executor
  // is passed on as given.
  if (o.format != "json" && o.format != "text") return fmt::Errorf("--format must be json or text, not %q", o.format);
  if (o.context != "System" && o.context != "Current Logged In User") {
    return fmt::Errorf("--context must be System or \"Current Logged In User\", not %q", o.context);
  }
  // Parsed once for two uses: to refuse a malformed time early, and to supply the value written
  // into the task further down.
  timeutil::Time waitTime;
  if (!o.waitTime.empty()) {
    if (errors::Error err = timeutil::ParseRFC3339(o.waitTime, waitTime)) {
      return fmt::Errorf("--wait-time %q is not an RFC 3339 time: %v", o.waitTime, err);
    }
  }
  if (o.path.empty() || o.path.front() != '/') return fmt::Errorf("--path must begin with /, not %q", o.path);
  for (char c : o.path) {
    // The path stands between blanks in the request line, so a blank or line break in it would
    // split that line. The cast matters where char is signed: byte 0xc3 would be -61 there and be
    // mistaken for a control character.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return errors::New("--path must not hold blanks or control characters");
  }
  if (o.executionID.empty()) {
    if (errors::Error err = randomID(o.executionID)) return err;
  }
  if (o.requestID.empty()) {
    if (errors::Error err = randomID(o.requestID)) return err;
  }
  // This is the only free text that goes into a header as it stands. The path has its own check
  // above, and the other texts travel inside the base64 value.
  if (errors::Error err = checkHeaderValue("--request-id", o.requestID)) return err;

  json::Writer task;
  task.BeginObject();
  task.Key("executionID").String(o.executionID);
  task.Key("originID").String(o.originID);
  // Only the two identifiers sit at the top level; everything about how to run the script goes
  // into this nested object, which is why two EndObject calls follow.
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

  out.clear();
  out += "POST " + o.path + " HTTP/1.1\r\n";
  out += "Host: localhost\r\n";
  out += "X-Request-Id: " + o.requestID + "\r\n";
  if (o.timeoutSeconds) out += "Plugin-Execution-Timeout: " + std::to_string(*o.timeoutSeconds) + "\r\n";
  // The whole task, script body included, travels in this header, so the request has no body and
  // Content-Length is 0. The empty line after it ends the head.
  out += "Quillaris-Plugin-Task-Input: ";
  encoding::AppendBase64(out, task.Text());
  out += "\r\nContent-Length: 0\r\n\r\n";
  return {};
}

// ---- response ---------------------------------------------------------------------------------

struct RawResponse {
  std::string statusLine;
  // Kept in order of arrival, with repeated names as separate entries and the spelling of names
  // unchanged.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Splits the text at the first empty line into head and body. The parts are copied into out, so it
// does not depend on raw afterwards. On an error out may be partly filled.
errors::Error parseResponse(std::string_view raw, RawResponse& out) {
  if (raw.substr(0, 5) != "HTTP/") {
    // At most 200 bytes are quoted, enough to recognise an error message that was written in place
    // of a response.
    std::string shown(raw.substr(0, 200));
    return fmt::Errorf("not an HTTP response; the plugin wrote: %q", shown);
  }
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return errors::New("the response head has no end (no empty line)");
  std::string_view head = raw.substr(0, headEnd);
  out.body = std::string(raw.substr(headEnd + 4));
  // Without headers there is no line break in the head: lineEnd is npos, the status line takes the
  // whole head and the loop below does not run.
  std::size_t lineEnd = head.find("\r\n");
  out.statusLine = std::string(head.substr(0, lineEnd));
  // Each pass drops the line just handled and its CR LF, then takes the next one. For "HTTP/1.1
  // 200 OK\r\nA: 1" lineEnd is 15, so 17 bytes go and "A: 1" remains; the new search finds
  // nothing, which makes this the last header, still stored before the loop ends.
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    // The first colon separates name and value, so later colons, as in a time of day, stay in the
    // value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fmt::Errorf("bad header line %q", std::string(line));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return {};
}

// The size counts the text alone, not the line break added when the text lacks one, so "ok" is
// shown as 2 bytes.
void printTextField(std::string_view name, std::string_view text) {
  std::cout << "--- " << name << " (" << text.size() << " bytes) ---\n" << text;
  if (!text.empty() && text.back() != '\n') std::cout << "\n";
}

// Returns the exit status: 1 when the input cannot be read or is not an HTTP response, otherwise
// 0, whatever HTTP status the response carries.
int showResponse(const std::string& file) {
  std::string raw;
  if (errors::Error err = readFile(file.empty() ? "-" : file, raw)) {
    std::cerr << "scripting-task: " << err.Text() << "\n";
    return 1;
  }
  RawResponse response;
  if (errors::Error err = parseResponse(raw, response)) {
    std::cerr << "scripting-task: " << err.Text() << "\n";
    return 1;
  }
  std::cout << response.statusLine << "\n";
  std::string contentType;
  for (const auto& [name, value] : response.headers) {
    std::cout << "  " << name << ": " << value << "\n";
    if (name == "Content-Type") contentType = value;
  }
  // The comparison is exact, so any other type, or the same one with parameters, is shown as plain
  // text. A body that claims to be JSON but is not an object is also shown as it came.
  if (contentType != "text/json") {
    printTextField("body", response.body);
    return 0;
  }
  nlohmann::json doc;
  if (errors::Error err = json::Parse(response.body, doc); err || !doc.is_object()) {
    printTextField("body (not a JSON object)", response.body);
    return 0;
  }
  // The result message in its own key order, which the document (a sorted map) does not keep.
  static const char* const order[] = {"executionID", "originID",     "status",        "stdout",
                                      "stderr",      "result",       "timestampUTC",  "errorCategory",
                                      "executionContext", "executedBy"};
  json::Writer pretty(json::Writer::Layout::Indented);
  pretty.BeginObject();
  // Fields missing from the message are skipped rather than shown as null.
  for (const char* key : order) {
    if (doc.contains(key)) pretty.Key(key).Value(doc[key]);
  }
  // Fields outside the fixed list follow at the end, in the sorted order of the document, so none
  // is dropped from the display.
  for (const auto& [key, value] : doc.items()) {
    bool known = false;
    for (const char* k : order) known = known || key == k;
    if (!known) pretty.Key(key).Value(value);
  }
  pretty.EndObject();
  std::cout << "--- result message ---\n" << pretty.Text() << "\n";
  // In the JSON above, line breaks in these two appear as escapes; here the decoded text is
  // printed again so that it can be read as the script wrote it.
  for (const char* key : {"stdout", "stderr"}) {
    if (doc.contains(key) && doc[key].is_string()) printTextField(key, doc[key].get<std::string>());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Builds raw requests for the scripting plugin and shows its raw responses", "scripting-task");
  // Exactly one subcommand must be given, which is why the end of main can treat "not request" as
  // "response".
  app.require_subcommand(1);

  RequestOptions o;
  CLI::App* request = app.add_subcommand("request", "Write the raw request that runs SCRIPT_FILE to standard output");
  // The parser writes straight into the fields of o, so o has to outlive the parse. Each
  // capture_default_str takes the field's current value for the help text.
  request->add_option("SCRIPT_FILE", o.scriptFile, "Script body to run (- reads standard input)")->required();
  request->add_option("--executor", o.executor, "Interpreter: bash, powershell, cmd, cscript")->capture_default_str();
  request->add_option("--context", o.context, "Execution context: System or \"Current Logged In User\"")
      ->capture_default_str();
  request->add_option("--timeout", o.timeoutSeconds, "Time limit in seconds (Plugin-Execution-Timeout header)");
  request->add_option("--send", o.send, "Identical outputs sent in a row")->capture_default_str();
  request->add_option("--suppress", o.suppress, "Identical outputs then suppressed")->capture_default_str();
  request->add_option("--format", o.format, "Output format: json (convert XML output) or text")
      ->capture_default_str();
  request->add_option("--origin-id", o.originID, "Identifier of the script (keys the identical-output state)");
  request->add_option("--execution-id", o.executionID, "Identifier of this execution (default: generated)");
  request->add_option("--executor-version", o.executorVersion, "Major interpreter version tested on (0: no check)")
      ->capture_default_str();
  request->add_option("--expected-seconds", o.expectedSeconds, "Expected execution time in seconds (informative)")
      ->capture_default_str();
  request->add_option("--wait-time", o.waitTime, "Latest start time, RFC 3339 (default: none)");
  request->add_option("--request-id", o.requestID, "X-Request-Id header (default: generated)");
  request->add_option("--path", o.path, "Request path")->capture_default_str();

  std::string responseFile;
  CLI::App* response = app.add_subcommand("response", "Show a raw response (from FILE, or standard input)");
  response->add_option("FILE", responseFile, "Raw response file; - or nothing reads standard input");

  // The macro returns from main by itself on a usage error or after printing help, so the code
  // below runs only with complete arguments.
  CLI11_PARSE(app, argc, argv);

  if (request->parsed()) {
    std::string raw;
    if (errors::Error err = buildRequest(o, raw)) {
      std::cerr << "scripting-task: " << err.Text() << "\n";
      return 1;
    }
    // Standard output carries nothing but the request bytes, ready to be piped into the plugin;
    // messages go to standard error. When building fails, nothing is written to the pipe.
    if (errors::Error err = io::FdWriter(STDOUT_FILENO).Write(raw)) {
      std::cerr << "scripting-task: " << err.Text() << "\n";
      return 1;
    }
    return 0;
  }
  return showResponse(responseFile);
}
