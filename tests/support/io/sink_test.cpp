#include "support/io/sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records each write it is given; fails every write from the `failFrom`-th on (0: never).
class Recorder final : public io::Writer {
 public:
  explicit Recorder(int failFrom = 0) : failFrom_(failFrom) {}
  errors::Error Write(std::string_view data) override {
    ++calls;
    if (failFrom_ > 0 && calls >= failFrom_) return errors::New("write: broken pipe");
    writes.push_back(std::string(data));
    all += data;
    return {};
  }
  int calls = 0;
  std::vector<std::string> writes;
  std::string all;

 private:
  int failFrom_;
};

TEST(IoSink, GathersSmallWritesIntoWholeBuffers) {
  Recorder out;
  io::Sink sink(out, 8);
  sink.Write("abc");
  sink.Put('d');
  sink.Write("efgh");  // exactly full: nothing goes out yet
  EXPECT_TRUE(out.writes.empty());
  sink.Put('i');
  EXPECT_EQ(out.writes, (std::vector<std::string>{"abcdefgh"}));
  sink.Write("jklmnopqrs");  // fills the buffer, then what is left is shorter than a buffer
  EXPECT_EQ(out.writes, (std::vector<std::string>{"abcdefgh", "ijklmnop"}));
  EXPECT_EQ(sink.Count(), 19u);
  EXPECT_FALSE(sink.Flush());
  EXPECT_EQ(out.all, "abcdefghijklmnopqrs");
  EXPECT_FALSE(sink.Flush());  // nothing more to write
  EXPECT_EQ(out.calls, 3);
}

TEST(IoSink, LargeWritesGoStraightThrough) {
  Recorder out;
  io::Sink sink(out, 4);
  sink.Write("ab");
  sink.Write("0123456789");
  // The buffer is filled and sent, then the rest in one write.
  EXPECT_EQ(out.writes, (std::vector<std::string>{"ab01", "23456789"}));
  EXPECT_FALSE(sink.Flush());
  EXPECT_EQ(out.all, "ab0123456789");
}

TEST(IoSink, TheFirstFailureSticks) {
  Recorder out(2);
  io::Sink sink(out, 4);
  sink.Write("abcd");
  sink.Write("efgh");  // first write "abcd" succeeds when this one does not fit
  sink.Write("ijklmnop");
  EXPECT_EQ(sink.Err().Text(), "write: broken pipe");
  sink.Write("more");
  EXPECT_EQ(sink.Flush().Text(), "write: broken pipe");
  EXPECT_EQ(out.all, "abcd");
  EXPECT_EQ(out.calls, 2);  // nothing is tried after the failure
  EXPECT_EQ(sink.Count(), 20u);
}

}  // namespace
