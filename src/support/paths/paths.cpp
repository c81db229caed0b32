/*
 * Finds the name and directory the process was started with, and does path work on the text alone,
 * without resolving links. The start path is read once, split at its last slash and kept in a
 * static, to which both accessors return references. JoinPath and SplitProgramPath rely on
 * CleanPath for the normal form, while Dir only cuts the text.
 */
#include "support/paths/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace paths {

namespace {

std::string readArgv0() {
  if (program_invocation_name != nullptr && program_invocation_name[0] != '\0') return program_invocation_name;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The first NUL ends argv[0]; the arguments after it are not needed.
    if (text.find('\0') != std::string::npos) break;
  }
  ::close(fd);
  return text.substr(0, text.find('\0'));
}

const ProgramPath& programPath() {
  static const ProgramPath path = SplitProgramPath(readArgv0());
  return path;
}

}  // namespace

const std::string& ProgramName() { return programPath().name; }
const std::string& ProgramDirectory() { return programPath().directory; }

ProgramPath SplitProgramPath(std::string_view argv0) {
  std::size_t slash = argv0.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(argv0)};
  // The slash stays in the part to be cleaned so that "/x" gives "/"; without it the part would be
  // empty and become ".".
  std::string directory = CleanPath(argv0.substr(0, slash + 1));
  return {std::move(directory), std::string(argv0.substr(slash + 1))};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." cancels the name kept before it. With none left it stays in a relative path and is
    // dropped in a rooted one: "a/../../b" gives "../b", "/../b" gives "/b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string Dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

}  // namespace paths
