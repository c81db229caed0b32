#include "support/io/stall_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "process/address_space.h"
#include "process/termination.h"
#include "support/io/fd.h"

namespace {

// Puts one end of a fresh pipe in place of a standard descriptor and puts the original back
// afterwards.
class Redirect {
 public:
  explicit Redirect(int target) : target_(target) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    saved_ = ::fcntl(target_, F_DUPFD_CLOEXEC, 10);
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::dup2(target_ == STDIN_FILENO ? readEnd_ : writeEnd_, target_), target_);
  }
  ~Redirect() {
    ::dup2(saved_, target_);
    ::close(saved_);
    ::close(readEnd_);
    ::close(writeEnd_);
  }
  int readEnd() const { return readEnd_; }
  int writeEnd() const { return writeEnd_; }

 private:
  int target_, saved_ = -1, readEnd_ = -1, writeEnd_ = -1;
};

TEST(IoStdIO, ReaderReadsDescriptorZero) {
  Redirect in(STDIN_FILENO);
  ASSERT_EQ(::write(in.writeEnd(), "GET / HTTP/1.1\r\n", 16), 16);
  auto reader = std::make_shared<io::FdReader>(STDIN_FILENO);
  char buf[64];
  errors::Error err;
  std::size_t n = reader->Read(buf, sizeof buf, err);
  EXPECT_FALSE(err);
  EXPECT_EQ(std::string(buf, n), "GET / HTTP/1.1\r\n");
}

TEST(IoStdIO, WriterWritesDescriptorOneWithoutBuffering) {
  Redirect out(STDOUT_FILENO);
  auto writer = std::make_shared<io::StallBoundWriter>(STDOUT_FILENO, io::kAnswerStall);
  ASSERT_FALSE(writer->Write("HTTP/1.1 200 OK\r\n"));
  // Nothing is held back: the bytes are in the pipe as soon as Write returns.
  pollfd p{out.readEnd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  char buf[64];
  ssize_t n = ::read(out.readEnd(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "HTTP/1.1 200 OK\r\n");
}

using namespace std::chrono_literals;

// Bytes that differ from their neighbours, so that a lost, doubled or reordered piece shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

// Ignores SIGPIPE while it lives, as the plugin does from its start.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// The two ends of a pipe or of a stream socket pair: [0] is read, [1] written.
struct Channel {
  bool socket;
  io::UniqueFd ends[2];
  explicit Channel(bool isSocket) : socket(isSocket) {
    int fds[2];
    const int rc = isSocket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC);
    EXPECT_EQ(rc, 0);
    ends[0].reset(fds[0]);
    ends[1].reset(fds[1]);
  }
  const char* name() const { return socket ? "socket" : "pipe"; }
};

// One write, bounded in the test itself: a write that waits where it should not fails the test
// (and is released by closing the reader) instead of holding the suite up.
errors::Error writeWithin(io::StallBoundWriter& writer, const std::string& data, Channel& channel) {
  auto result = std::make_shared<std::promise<errors::Error>>();
  std::future<errors::Error> done = result->get_future();
  std::thread([&writer, &data, result] { result->set_value(writer.Write(data)); }).detach();
  if (done.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the write did not return";
    channel.ends[0].reset();
    done.wait();
  }
  return done.get();
}

// Far more than a pipe or a socket buffer holds.
constexpr std::size_t kLarge = 4u << 20;

TEST(IoStallBoundWriter, ReaderThatTakesNothingEndsTheWriteAtTheBound) {
  for (bool socket : {false, true}) {
    Channel channel(socket);
    SCOPED_TRACE(channel.name());
    io::StallBoundWriter writer(channel.ends[1].get(), 100ms);
    const errors::Error err = writeWithin(writer, pattern(kLarge), channel);
    EXPECT_EQ(err.Text(), "write: the broker took no part of the answer for 100ms");
    // Whatever had room went out before the stall, from the start of the data.
    int queued = 0;
    ASSERT_EQ(::ioctl(channel.ends[0].get(), FIONREAD, &queued), 0);
    EXPECT_GT(queued, 0);
    std::string head(static_cast<std::size_t>(std::min(queued, 4096)), '\0');
    ASSERT_EQ(::read(channel.ends[0].get(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(head, pattern(head.size()));
  }
}

TEST(IoStallBoundWriter, StallErrorTexts) {
  EXPECT_EQ(io::StallBoundWriter::StallError(io::kAnswerStall).Text(),
            "write: the broker took no part of the answer for 60s");
  EXPECT_EQ(io::StallBoundWriter::StallError(250ms).Text(),
            "write: the broker took no part of the answer for 250ms");
}

// Every byte taken starts the bound again: a reader that takes a little at a time, with pauses
// far shorter than the bound, gets all of it in order long after the bound has passed.
TEST(IoStallBoundWriter, SlowReaderGetsEveryByteInOrder) {
  for (bool socket : {false, true}) {
    Channel channel(socket);
    SCOPED_TRACE(channel.name());
    const std::string data = pattern(2u << 20);
    io::StallBoundWriter writer(channel.ends[1].get(), 300ms);
    std::string got;
    std::thread reader([&] {
      char buf[16384];
      for (;;) {
        std::this_thread::sleep_for(5ms);
        const ssize_t n = ::read(channel.ends[0].get(), buf, sizeof buf);
        if (n <= 0) return;
        got.append(buf, static_cast<std::size_t>(n));
        if (got.size() >= data.size()) return;
      }
    });
    const errors::Error err = writer.Write(data);
    reader.join();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes read differ from the bytes written";
  }
}

// A reader that has gone gives the write error of today, EPIPE, whether it went before the write
// or while the write waited for room; SIGPIPE (ignored by the plugin) does not end the process.
TEST(IoStallBoundWriter, ReaderThatClosesGivesBrokenPipe) {
  IgnoreSigpipe ignore;
  for (bool socket : {false, true}) {
    for (bool whileWaiting : {false, true}) {
      Channel channel(socket);
      SCOPED_TRACE(std::string(channel.name()) + (whileWaiting ? ", closed while waiting" : ", closed before"));
      io::StallBoundWriter writer(channel.ends[1].get(), 10s);
      std::thread closer;
      if (whileWaiting) {
        closer = std::thread([&] {
          const auto deadline = std::chrono::steady_clock::now() + 10s;
          int queued = 0;
          // Once the buffer holds data the writer is at (or close to) its wait for room.
          while (std::chrono::steady_clock::now() < deadline &&
                 (::ioctl(channel.ends[0].get(), FIONREAD, &queued) != 0 || queued < 4096)) {
            std::this_thread::sleep_for(1ms);
          }
          std::this_thread::sleep_for(20ms);
          channel.ends[0].reset();
        });
      } else {
        channel.ends[0].reset();
      }
      const errors::Error err = writer.Write(pattern(kLarge));
      if (closer.joinable()) closer.join();
      EXPECT_EQ(err.Text(), "write: Broken pipe");
      EXPECT_EQ(errors::ErrnoOf(err), EPIPE);
    }
  }
}

// Not a descriptor a reader can hold up: plain writes, as before.
TEST(IoStallBoundWriter, RegularFileIsWrittenWhole) {
  char path[] = "/tmp/stall-writer-XXXXXX";
  io::UniqueFd file(::mkstemp(path));
  ASSERT_TRUE(file);
  ::unlink(path);
  const std::string data = pattern(kLarge);
  io::StallBoundWriter writer(file.get(), 1ms);
  EXPECT_FALSE(writer.Write(data));
  std::string back(data.size(), '\0');
  ASSERT_EQ(::pread(file.get(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(back == data);
}

// The pipe is written through a description of the writer's own: the descriptor handed over
// keeps its flags (a shared description left non-blocking breaks whoever shares it), and the
// writer's own one is not passed on to programs started later.
TEST(IoStallBoundWriter, DescriptorHandedOverKeepsItsFlags) {
  Channel channel(false);
  const int before = ::fcntl(channel.ends[1].get(), F_GETFL);
  {
    io::StallBoundWriter writer(channel.ends[1].get(), 100ms);
    EXPECT_FALSE(writer.Write("abc"));
    EXPECT_EQ(::fcntl(channel.ends[1].get(), F_GETFL), before);
    EXPECT_EQ(before & O_NONBLOCK, 0);
  }
  char buf[8];
  ASSERT_EQ(::read(channel.ends[0].get(), buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

// Runs `body` in a forked child (the signal take-over is state of the whole process) and gives
// its wait status. `during` runs in this process meanwhile, with the child's pid.
int inChild(const std::function<int()>& body, const std::function<void(pid_t)>& during) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;  // no child: a status no check accepts
  if (pid == 0) ::_exit(body());
  during(pid);
  return exectest::AwaitChild(pid);
}

// Waits (bounded) until the pipe behind `readFd` is full: the child is then waiting for room.
void awaitFull(int readFd) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int queued = 0;
  while (std::chrono::steady_clock::now() < deadline &&
         (::ioctl(readFd, FIONREAD, &queued) != 0 || queued < 65536)) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(queued, 65536);
  std::this_thread::sleep_for(20ms);
}

// The answer is written once the signals have their default action back: a request to end that
// comes while the write waits on a broker that does not read ends the process at once, as it did
// while the write blocked.
TEST(IoStallBoundWriter, SignalWhileWaitingEndsTheProcess) {
  Channel channel(false);
  const int readFd = channel.ends[0].get();
  const int writeFd = channel.ends[1].get();
  const int status = inChild(
      [writeFd] {
        if (process::TakeTerminationSignals()) return 1;
        process::ReleaseTerminationSignals();
        io::StallBoundWriter writer(writeFd, 60s);
        (void)writer.Write(pattern(kLarge));
        return 2;  // not reached: the signal ends the process in the wait
      },
      [readFd](pid_t pid) {
        awaitFull(readFd);
        ::kill(pid, SIGTERM);
      });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// The answer to a request to end is written while that request is still pending: the wait is not
// cut short by it (that answer could never go out), and still ends at the bound.
TEST(IoStallBoundWriter, PendingRequestToEndDoesNotCutItsOwnAnswer) {
  Channel channel(false);
  const int writeFd = channel.ends[1].get();
  const int status = inChild(
      [writeFd] {
        if (process::TakeTerminationSignals()) return 1;
        ::kill(::getpid(), SIGTERM);
        if (process::TerminationPending() != SIGTERM) return 2;
        io::StallBoundWriter writer(writeFd, 100ms);
        if (writer.Write("HTTP/1.1 500 Internal Server Error\r\n")) return 3;
        const errors::Error err = writer.Write(pattern(kLarge));
        if (err.Text() != "write: the broker took no part of the answer for 100ms") return 4;
        return 0;
      },
      [](pid_t) {});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

namespace {

// With StopOnTermination on, a request to end ends the write instead of the process: in the wait
// on a broker that does not read, and before the next step of a write that could go on. The
// signal stays pending for the caller, and nothing is written after it came.
TEST(IoStallBoundWriter, StopOnTerminationEndsTheWriteInstead) {
  struct Case {
    const char* name;
    bool socket;
    bool pendingFirst;  // the request is pending before the write (else it comes in the wait)
  };
  const Case cases[] = {
      {"pipe, waiting", false, false},
      {"socket, waiting", true, false},
      {"pipe with room, already pending", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel channel(c.socket);
    const int readFd = channel.ends[0].get();
    const int writeFd = channel.ends[1].get();
    const int status = inChild(
        [&c, writeFd] {
          if (process::TakeTerminationSignals()) return 1;
          io::StallBoundWriter writer(writeFd, 60s);
          if (!writer.StopOnTermination(true)) return 2;
          if (c.pendingFirst) ::kill(::getpid(), SIGTERM);
          const errors::Error err = writer.Write(pattern(kLarge));
          if (err.Text() != "terminated by signal SIGTERM") return 3;
          return process::TerminationPending() == SIGTERM ? 0 : 4;
        },
        [&c, readFd](pid_t pid) {
          if (!c.pendingFirst) {
            awaitFull(readFd);
            ::kill(pid, SIGTERM);
          }
        });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (c.pendingFirst) {
      int queued = -1;
      ASSERT_EQ(::ioctl(readFd, FIONREAD, &queued), 0);
      EXPECT_EQ(queued, 0);
    }
  }
}

// A writer that cannot watch for a request to end says so and stays as it was; so does any
// writer while the signals are not taken over.
TEST(IoStallBoundWriter, StopOnTerminationOnlyWhereItCanWatch) {
  char path[] = "/tmp/stall-writer-XXXXXX";
  io::UniqueFd file(::mkstemp(path));
  ASSERT_TRUE(file);
  ::unlink(path);
  Channel channel(false);
  const int fileFd = file.get();
  const int pipeFd = channel.ends[1].get();
  const int status = inChild(
      [fileFd, pipeFd] {
        io::StallBoundWriter beforeInstall(pipeFd, 60s);
        if (beforeInstall.StopOnTermination(true)) return 1;
        if (process::TakeTerminationSignals()) return 2;
        io::StallBoundWriter plain(fileFd, 60s);
        if (plain.StopOnTermination(true)) return 3;
        // Off is always possible, and a plain writer still writes whole with a request pending.
        if (!plain.StopOnTermination(false)) return 4;
        ::kill(::getpid(), SIGTERM);
        if (plain.Write("whole")) return 5;
        return 0;
      },
      [](pid_t) {});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  char buf[8] = {};
  EXPECT_EQ(::pread(fileFd, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf), "whole");
}

}  // namespace
