// Reading a request whose task header is tens of megabytes, through a real pipe fed by a thread.
//
// Besides the rate, the benchmark reports how much memory the read held at its peak, in units of
// the header value's size ("value_copies"): the read buffer with the head in it makes one (the
// request's header table only views the value there); more would mean a copy to hunt down.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/plugin/protocol/http/server.h"

namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Sets the peak resident size back to the current one; false when the kernel does not allow it.
bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

void BM_ReceiveRequestWithLargeHeader(benchmark::State& state) {
  // Big blocks straight from and back to the system, so that each round's peak is its own and not
  // hidden by memory an earlier round left resident in the heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);

  const std::size_t valueSize = static_cast<std::size_t>(state.range(0));
  std::string value(valueSize, 'A');
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < valueSize; ++i) value[i] = kAlphabet[(i * 7) % 64];
  const std::string request = "POST /scripting/command HTTP/1.1\r\nX-Request-Id: 1\r\nQuillaris-Plugin-Task-Input: " +
                              value + "\r\nPlugin-Execution-Timeout: 30\r\n\r\n";
  value.clear();
  value.shrink_to_fit();

  auto route = std::make_shared<protocol::Route>();
  route->Path = "/scripting/command";
  double worstCopies = 0;
  bool peakKnown = true;
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe2 failed");
      break;
    }
    std::thread writer([&request, w = fds[1]] {
      writeAll(w, request);
      ::close(w);
    });
    peakKnown = peakKnown && resetPeak();
    const long baseKiB = statusKiB("VmRSS:");

    auto server = http::GetServer(std::make_shared<io::FdReader>(fds[0]), nullptr);
    server->RegisterRoutes({route});
    auto [req, err] = server->ReceiveRequest();

    const long peakKiB = statusKiB("VmHWM:");
    writer.join();
    ::close(fds[0]);
    if (err || !req->Route) {
      state.SkipWithError(err ? err.Text().c_str() : "no route");
      break;
    }
    if (req->HeaderValue("Quillaris-Plugin-Task-Input").size() != valueSize) {
      state.SkipWithError("task header lost");
      break;
    }
    worstCopies = std::max(worstCopies, static_cast<double>(peakKiB - baseKiB) * 1024.0 / static_cast<double>(valueSize));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(request.size()));
  if (peakKnown) state.counters["value_copies"] = worstCopies;
}

BENCHMARK(BM_ReceiveRequestWithLargeHeader)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
