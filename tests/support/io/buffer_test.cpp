#include "support/io/buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Fills `b` through its tail room, as a capture does, up to `bytes` bytes of a repeating pattern.
void fillThroughTail(io::Buffer& b, std::size_t bytes) {
  std::size_t made = 0;
  while (made < bytes) {
    std::size_t room = 0;
    char* tail = b.Tail(1000, room);
    ASSERT_NE(tail, nullptr);
    ASSERT_GE(room, 1000u);
    const std::size_t n = std::min(room, bytes - made);
    for (std::size_t i = 0; i < n; ++i) tail[i] = static_cast<char>('a' + (made + i) % 26);
    b.Commit(n);
    made += n;
  }
}

std::string pattern(std::size_t bytes) {
  std::string s(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(IoBuffer, TextsAndEmpty) {
  io::Buffer empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty, "");
  io::Buffer text = std::string("hello");
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(text.ToString(), "hello");
  EXPECT_TRUE(text.Append(" world"));
  EXPECT_TRUE(text.Prepend(">"));
  EXPECT_EQ(text, ">hello world");
  const std::string_view view = text;
  EXPECT_EQ(view, ">hello world");
}

TEST(IoBuffer, GrowsThroughTheTailAcrossSeveralMappings) {
  io::Buffer b = std::string("head:");
  // Several times the first mapping, so that it is remapped more than once.
  fillThroughTail(b, 1 << 20);
  EXPECT_EQ(b.size(), 5u + (1 << 20));
  EXPECT_EQ(b.View(), "head:" + pattern(1 << 20));
  EXPECT_TRUE(b.Append("!"));
  EXPECT_EQ(b.View().substr(b.size() - 2), std::string(1, static_cast<char>('a' + ((1 << 20) - 1) % 26)) + "!");
}

// A mapping split in parts (advice or protection on a part of it: the huge-page advice once did
// this to every mapping not on a 2 MiB boundary) cannot be grown by mremap; growth still keeps
// every byte.
TEST(IoBuffer, GrowsWhenItsMappingWasSplit) {
  io::Buffer b;
  fillThroughTail(b, 200000);
  char* inside = const_cast<char*>(b.data()) + 64 * 1024;
  ASSERT_EQ(::madvise(inside, 4096, MADV_NOHUGEPAGE), 0) << std::strerror(errno);
  fillThroughTail(b, 8 << 20);
  EXPECT_EQ(b.size(), 200000u + (8 << 20));
  EXPECT_TRUE(b.View().substr(0, 200000) == pattern(200000));
  EXPECT_TRUE(b.View().substr(200000) == pattern(8 << 20));
}

// The layout the fault needed, made on purpose: a buffer's first small mapping sits right below a
// large allocation that is then freed, so the buffer grows in place from an address that is not
// on a huge-page boundary. Huge-page advice on the inner part of such a mapping split it, and the
// buffer stopped at exactly 4 MiB, dropping everything after that.
TEST(IoBuffer, GrowsInPlaceFromAnUnalignedStartPastTheHugePageAdvice) {
  constexpr std::size_t kMiB = 1 << 20;
  std::vector<io::Buffer> fillers;  // hold the mappings that landed elsewhere, closing those holes
  for (int attempt = 0; attempt < 500; ++attempt) {
    void* block = ::mmap(nullptr, 4 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    io::Buffer b;
    std::size_t room = 0;
    ASSERT_NE(b.Tail(1000, room), nullptr);
    const bool below = b.data() + room == block && reinterpret_cast<std::uintptr_t>(b.data()) % (2 * kMiB) != 0;
    ::munmap(block, 4 * kMiB);
    if (!below) {
      fillers.push_back(std::move(b));
      continue;
    }
    fillThroughTail(b, 16 * kMiB);
    EXPECT_EQ(b.size(), 16 * kMiB);
    EXPECT_TRUE(b.View() == pattern(16 * kMiB));
    return;
  }
  GTEST_SKIP() << "the address-space layout this test needs was not reached";
}

TEST(IoBuffer, PrependInAMappingMovesTheBytesUp) {
  const struct {
    std::size_t bytes;
    std::string prefix;
  } cases[] = {{10, "W"}, {65536 - 3, "warning\n"}, {65536, std::string(70000, 'w')}, {300000, "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    io::Buffer b;
    fillThroughTail(b, c.bytes);
    ASSERT_TRUE(b.Prepend(c.prefix));
    EXPECT_EQ(b.size(), c.prefix.size() + c.bytes);
    EXPECT_TRUE(b.View() == c.prefix + pattern(c.bytes));
  }
}

TEST(IoBuffer, MoveHandsTheBytesOverAndLeavesEmpty) {
  io::Buffer a;
  fillThroughTail(a, 200000);
  const char* where = a.data();
  io::Buffer b = std::move(a);
  EXPECT_EQ(b.data(), where);  // the same bytes, not a copy
  EXPECT_EQ(b.size(), 200000u);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  io::Buffer c = std::string("x");
  c = std::move(b);
  EXPECT_EQ(c.data(), where);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  io::Buffer copy = c;
  EXPECT_NE(copy.data(), where);
  EXPECT_TRUE(copy == c.View());
  c.Clear();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(copy.size(), 200000u);
}

// Dropping bytes at the front keeps the rest in order and the memory for what comes next: a
// mapping stays where it is, with the dropped bytes' room at its end.
TEST(IoBuffer, DropFrontKeepsTheRestAndTheMemory) {
  io::Buffer text = std::string("abcdef");
  text.DropFront(2);
  EXPECT_EQ(text, "cdef");
  text.DropFront(100);
  EXPECT_TRUE(text.empty());

  io::Buffer b;
  fillThroughTail(b, 200000);
  const char* where = b.data();
  const std::size_t room = b.Room();
  b.DropFront(150000);
  EXPECT_EQ(b.data(), where);
  EXPECT_EQ(b.Room(), room + 150000);
  EXPECT_TRUE(b.View() == pattern(200000).substr(150000));
  b.DropFront(50000);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), where);
  std::size_t left = 0;
  EXPECT_EQ(b.Tail(1, left), where);
}

}  // namespace
