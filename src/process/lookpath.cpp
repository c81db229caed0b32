#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "process/process.h"

namespace process {

errors::Result<std::string> LookPath(std::string_view program, std::string_view searchPath) {
  auto fail = [&](std::string_view why) {
    return errors::New("cannot start \"" + std::string(program) + "\": " + std::string(why));
  };
  if (program.empty()) return fail("empty program name");
  if (program.find('/') != std::string_view::npos) return std::string(program);
  if (searchPath.empty()) searchPath = kDefaultSearchPath;

  std::string notExecutable;
  // Folders already looked in: a search path often names one twice (each tool that sets up a
  // login adds its own folder again), and a second look cannot find anything new.
  std::vector<std::string_view> seen;
  while (true) {
    std::size_t colon = searchPath.find(':');
    std::string_view dir = searchPath.substr(0, colon);
    // Empty and relative entries would resolve against the working folder: skipped.
    if (!dir.empty() && dir.front() == '/' && std::find(seen.begin(), seen.end(), dir) == seen.end()) {
      seen.push_back(dir);
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if ((st.st_mode & 0111) != 0) return candidate;
        if (notExecutable.empty()) notExecutable = std::move(candidate);
      }
    }
    if (colon == std::string_view::npos) break;
    searchPath.remove_prefix(colon + 1);
  }
  if (!notExecutable.empty()) return fail("\"" + notExecutable + "\" is not executable");
  return fail("not found on the search path");
}

std::string SearchPath() {
  const char* value = std::getenv("PATH");
  if (value == nullptr || *value == '\0') return std::string(kDefaultSearchPath);
  return value;
}

}  // namespace process
