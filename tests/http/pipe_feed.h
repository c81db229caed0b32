#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/io/io.h"

namespace testpipe {

inline void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader went away
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A real pipe whose write end is fed by a thread: the first piece at once, every further piece
// only after Release() (or after a long grace time, so that a broken test fails instead of
// hanging), then the write end is closed. The read end stays open for the life of the object.
class Feed {
 public:
  explicit Feed(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    readFd_ = fds[0];
    writer_ = std::thread([this, w = fds[1]] {
      // A reader that stops early must not kill the test process with SIGPIPE.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (i > 0) {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, std::chrono::seconds(10), [this, i] { return released_ >= i + 1; }))
            lateRelease_ = true;
        }
        writeAll(w, pieces_[i]);
      }
      ::close(w);
    });
  }
  ~Feed() {
    ::close(readFd_);
    Release(pieces_.size());
    writer_.join();
  }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  std::shared_ptr<io::Reader> Reader() const { return std::make_shared<io::FdReader>(readFd_); }
  int ReadFd() const { return readFd_; }

  // Lets the writer go on up to piece `upTo` (exclusive).
  void Release(std::size_t upTo) {
    std::lock_guard lock(mu_);
    if (upTo > released_) released_ = upTo;
    cv_.notify_all();
  }
  // True when a piece had to be written without being released (the test waited too long).
  bool LateRelease() {
    std::lock_guard lock(mu_);
    return lateRelease_;
  }

 private:
  std::vector<std::string> pieces_;
  int readFd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t released_ = 1;
  bool lateRelease_ = false;
  std::thread writer_;
};

// A real pipe whose read end is drained by a thread until the write end is closed.
class Drain {
 public:
  Drain() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    writeFd_ = fds[1];
    reader_ = std::thread([this, r = fds[0]] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(r, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(r);
    });
  }
  ~Drain() { Finish(); }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  std::shared_ptr<io::Writer> Writer() const { return std::make_shared<io::FdWriter>(writeFd_); }
  // Closes the write end and gives everything that came through.
  const std::string& Finish() {
    if (writeFd_ >= 0) {
      ::close(writeFd_);
      writeFd_ = -1;
      reader_.join();
    }
    return data_;
  }

 private:
  int writeFd_ = -1;
  std::string data_;
  std::thread reader_;
};

// True when the descriptor has bytes waiting (or is at its end) right now.
inline bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

}  // namespace testpipe
