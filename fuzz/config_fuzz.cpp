// The configuration file: the plugin's settings and the logger settings read from the same kind
// of JSON document. A bad file must give a clear error and leave no configuration behind.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "logger/config.h"
#include "logger/logger.h"
#include "app/config.h"

namespace {

// The file the reader opens: an in-memory file rewritten for every input, reached by its
// /proc path so that the reader goes through its real open-and-read path.
int configFd = -1;
std::string configPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  configFd = memfd_create("config.json", MFD_CLOEXEC);
  if (configFd < 0) std::abort();
  configPath = "/proc/self/fd/" + std::to_string(configFd);
  // Failed reads are logged; the fuzzer's output is no place for thousands of them.
  logger::Config quiet;
  quiet.LogLevel = logger::OFF;
  quiet.Destination = logger::DISCARD;
  (void)logger::Update(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  FUZZ_CHECK(ftruncate(configFd, 0) == 0);
  FUZZ_CHECK(pwrite(configFd, data, size, 0) == static_cast<ssize_t>(size));
  auto cfg = app::ReadConfigFromJSON(configPath);
  if (!cfg) {
    FUZZ_CHECK(!cfg.Err().Text().empty());
  } else {
    FUZZ_CHECK(*cfg != nullptr);
  }

  logger::Config base;
  base.Name = "untouched";
  if (auto read = logger::ReadConfigFromJSON(text, base); !read) {
    FUZZ_CHECK(!read.Err().Text().empty());
  }
  return 0;
}
