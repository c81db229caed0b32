#include "common/pluginUtils/stdIOReaderWriterImpl.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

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

TEST(PluginUtilsStdIO, ReaderReadsDescriptorZero) {
  Redirect in(STDIN_FILENO);
  ASSERT_EQ(::write(in.writeEnd(), "GET / HTTP/1.1\r\n", 16), 16);
  auto reader = pluginUtils::StandardIOReaderImpl{}.GetReader();
  char buf[64];
  errors::Error err;
  std::size_t n = reader->Read(buf, sizeof buf, err);
  EXPECT_FALSE(err);
  EXPECT_EQ(std::string(buf, n), "GET / HTTP/1.1\r\n");
}

TEST(PluginUtilsStdIO, WriterWritesDescriptorOneWithoutBuffering) {
  Redirect out(STDOUT_FILENO);
  auto writer = pluginUtils::StandardIOWriterImpl{}.GetWriter();
  ASSERT_FALSE(writer->Write("HTTP/1.1 200 OK\r\n"));
  // Nothing is held back: the bytes are in the pipe as soon as Write returns.
  pollfd p{out.readEnd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  char buf[64];
  ssize_t n = ::read(out.readEnd(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "HTTP/1.1 200 OK\r\n");
}

}  // namespace
