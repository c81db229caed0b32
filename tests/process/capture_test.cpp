#include "process/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

/// A pipe with a non-blocking read end, as the process module makes them.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
    EXPECT_EQ(::fcntl(read, F_SETFL, ::fcntl(read, F_GETFL) | O_NONBLOCK), 0);
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    closeWrite();
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  int size() const { return ::fcntl(read, F_GETPIPE_SZ); }
};

// Reads until end of file, waiting in poll while the pipe is empty.
void readToEnd(process::detail::Capture& capture, int fd) {
  while (true) {
    long n = capture.ReadFrom(fd);
    if (n == 0) return;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p {fd, POLLIN, 0};
      ASSERT_GE(::poll(&p, 1, 10000), 1);
      continue;
    }
    ASSERT_GT(n, 0) << "read error " << errno;
  }
}

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

TEST(ProcessCapture, StreamWithoutOutput) {
  Pipe pipe;
  const int before = pipe.size();
  pipe.closeWrite();
  process::detail::Capture capture;
  EXPECT_EQ(capture.ReadFrom(pipe.read), 0);
  EXPECT_EQ(capture.Take(), "");
  EXPECT_EQ(pipe.size(), before);
}

TEST(ProcessCapture, SmallOutputKeepsThePipeAsItIs) {
  Pipe pipe;
  const int before = pipe.size();
  ASSERT_EQ(::write(pipe.write, "hello\n", 6), 6);
  process::detail::Capture capture;
  EXPECT_EQ(capture.ReadFrom(pipe.read), 6);
  errno = 0;
  EXPECT_EQ(capture.ReadFrom(pipe.read), -1);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(::write(pipe.write, "more", 4), 4);
  pipe.closeWrite();
  readToEnd(capture, pipe.read);
  EXPECT_EQ(pipe.size(), before) << "a small output must not pay for a larger pipe";
  EXPECT_EQ(capture.Take(), "hello\nmore");
  EXPECT_EQ(capture.Take(), "");
}

// A writer that keeps the pipe full: the reader enlarges it once it finds a lot waiting, and
// every byte arrives in order across the first read, the mapping and its growth.
TEST(ProcessCapture, LargeOutputEnlargesThePipeAndArrivesWhole) {
  Pipe pipe;
  const int before = pipe.size();
  const std::string data = pattern(3 * 1024 * 1024 + 12345);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(pipe.write, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    pipe.closeWrite();
  });
  // Let the pipe fill before the first read, as it does behind a slow reader.
  while (true) {
    int queued = 0;
    ASSERT_EQ(::ioctl(pipe.read, FIONREAD, &queued), 0);
    if (queued >= before) break;
    std::this_thread::yield();
  }
  process::detail::Capture capture;
  readToEnd(capture, pipe.read);
  writer.join();
  EXPECT_GT(pipe.size(), before);
  const io::Buffer got = capture.Take();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got.View() == data) << "bytes out of order or lost";
  EXPECT_TRUE(capture.Take().empty()) << "the buffer itself was handed over";
}

}  // namespace
