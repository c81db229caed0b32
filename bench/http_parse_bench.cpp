// Reading a request head through a real pipe fed by a thread, for heads of several shapes: one
// task header of tens of megabytes (the broker's large request), many fields of 60 KiB (values
// copied out of the head, up to the field limit), and lines of a few bytes each (the most fields a
// head of its size can have), alone or behind a large task header.
//
// Besides the rate, each reports how much memory the read held at its peak per byte of the head
// ("peak_per_head_byte"): the read buffer with the head in it makes one; the fields' own memory
// comes on top. "refused" is 1 when the reader refused the head (then its memory up to the
// verdict is what counts).
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "http/request.h"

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

const std::string kStart = "POST /scripting/command HTTP/1.1\r\nX-Request-Id: 1\r\n";

// Reads `request` once per iteration and reports its peak memory per head byte. `check` is the
// header whose value must arrive whole ("" for none).
void measure(benchmark::State& state, const std::string& request, const std::string& check, std::size_t checkSize) {
  // Big blocks straight from and back to the system, so that each round's peak is its own and not
  // hidden by memory an earlier round left resident in the heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  // A refused head leaves the writer with bytes the reader never takes.
  std::signal(SIGPIPE, SIG_IGN);

  double worst = 0;
  bool peakKnown = true;
  bool refused = false;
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

    auto req = http::ReceiveRequest(std::make_shared<io::FdReader>(fds[0]), "/scripting/command");
    const errors::Error err = req ? errors::Error() : req.Err();

    const long peakKiB = statusKiB("VmHWM:");
    ::close(fds[0]);
    writer.join();
    refused = static_cast<bool>(err);
    if (!err && !req->Routed) {
      state.SkipWithError("no route");
      break;
    }
    if (!err && !check.empty() && req->HeaderValue(check).size() != checkSize) {
      state.SkipWithError("a header value was lost");
      break;
    }
    worst = std::max(worst, static_cast<double>(peakKiB - baseKiB) * 1024.0 / static_cast<double>(request.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(request.size()));
  if (peakKnown) state.counters["peak_per_head_byte"] = worst;
  state.counters["refused"] = refused ? 1 : 0;
}

void BM_OneLargeField(benchmark::State& state) {
  const std::size_t valueSize = static_cast<std::size_t>(state.range(0));
  std::string value(valueSize, 'A');
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < valueSize; ++i) value[i] = kAlphabet[(i * 7) % 64];
  const std::string request =
      kStart + "Quillaris-Plugin-Task-Input: " + value + "\r\nPlugin-Execution-Timeout: 30\r\n\r\n";
  value.clear();
  value.shrink_to_fit();
  measure(state, request, "Quillaris-Plugin-Task-Input", valueSize);
}

// Fields of 60 KiB, each under the size from which a value stays in the read buffer.
void BM_ManyMediumFields(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const std::string value(60 * 1024, 'M');
  std::string request = kStart;
  request.reserve(count * (value.size() + 16) + 64);
  for (std::size_t i = 0; i < count; ++i) request += "X-F" + std::to_string(i) + ": " + value + "\r\n";
  request += "\r\n";
  measure(state, request, "X-F0", value.size());
}

// Lines of five bytes ("a:b" and its line end), as many as fill the head to the size given.
void BM_ManyTinyFields(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  std::string request = kStart;
  request.reserve(bytes + 64);
  while (request.size() < bytes) request += "a:b\r\n";
  request += "\r\n";
  measure(state, request, "", 0);
}

// The same lines behind a task header of 1 MiB: the head is read whole before the parser sees
// its fields.
void BM_ManyTinyFieldsAfterALargeOne(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const std::string value(1 << 20, 'A');
  std::string request = kStart + "Quillaris-Plugin-Task-Input: " + value + "\r\n";
  request.reserve(bytes + 64);
  while (request.size() < bytes) request += "a:b\r\n";
  request += "\r\n";
  measure(state, request, "Quillaris-Plugin-Task-Input", value.size());
}

BENCHMARK(BM_OneLargeField)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManyMediumFields)->Arg(900)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManyTinyFields)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManyTinyFieldsAfterALargeOne)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
