#include "support/io/buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <utility>

namespace io {

namespace {

constexpr std::size_t kFirstMapping = 64 * 1024;
constexpr std::size_t kHugePage = 2 << 20;

// Asks for huge pages for the whole mapping: a hundred megabytes otherwise cost tens of
// thousands of page faults. The advice covers exactly the mapping, never a part of it: advice on
// a part splits the mapping in two or three, and mremap refuses to grow a range that is split
// (EFAULT), which once left a capture stuck at 4 MiB whenever its mapping did not start on a
// huge-page boundary. Advice only; refused advice changes nothing.
void adviseHuge(void* p, std::size_t n) { (void)::madvise(p, n, MADV_HUGEPAGE); }

}  // namespace

Buffer::~Buffer() { unmap(); }

Buffer::Buffer(Buffer&& other) noexcept
    : text_(std::move(other.text_)),
      map_(std::exchange(other.map_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {
  other.text_.clear();
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    unmap();
    text_ = std::move(other.text_);
    other.text_.clear();
    map_ = std::exchange(other.map_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void Buffer::unmap() {
  if (map_ != nullptr) ::munmap(map_, capacity_);
  map_ = nullptr;
  size_ = capacity_ = 0;
}

void Buffer::Clear() {
  unmap();
  std::string().swap(text_);
}

// Makes the mapping hold at least `total` bytes, moving a heap text into it first.
bool Buffer::reserve(std::size_t total) {
  if (map_ != nullptr && total <= capacity_) return true;
  std::size_t grown = map_ != nullptr ? capacity_ : kFirstMapping;
  while (grown < total) {
    if (grown > SIZE_MAX / 2) return false;
    grown *= 2;
  }
  if (map_ == nullptr) {
    void* p = ::mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    map_ = static_cast<char*>(p);
    capacity_ = grown;
    size_ = text_.size();
    std::memcpy(map_, text_.data(), size_);
    std::string().swap(text_);
  } else {
    void* p = ::mremap(map_, capacity_, grown, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
      // mremap also refuses a mapping that something split (advice or protection on a part of
      // it): a new mapping and one copy still keep every byte.
      p = ::mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return false;
      std::memcpy(p, map_, size_);
      ::munmap(map_, capacity_);
    }
    map_ = static_cast<char*>(p);
    capacity_ = grown;
  }
  if (capacity_ >= 2 * kHugePage) adviseHuge(map_, capacity_);
  return true;
}

char* Buffer::Tail(std::size_t least, std::size_t& room) {
  room = 0;
  if (least > SIZE_MAX - size()) return nullptr;
  if (!reserve(size() + least)) return nullptr;
  room = capacity_ - size_;
  return map_ + size_;
}

void Buffer::DropFront(std::size_t n) {
  if (map_ == nullptr) {
    text_.erase(0, n);
    return;
  }
  n = n < size_ ? n : size_;
  std::memmove(map_, map_ + n, size_ - n);
  size_ -= n;
}

bool Buffer::Append(std::string_view text) {
  if (text.empty()) return true;
  if (map_ == nullptr) {
    text_.append(text);
    return true;
  }
  std::size_t room = 0;
  char* tail = Tail(text.size(), room);
  if (tail == nullptr) return false;
  std::memcpy(tail, text.data(), text.size());
  size_ += text.size();
  return true;
}

bool Buffer::Prepend(std::string_view text) {
  if (text.empty()) return true;
  if (map_ == nullptr) {
    text_.insert(0, text);
    return true;
  }
  if (text.size() > SIZE_MAX - size_ || !reserve(size_ + text.size())) return false;
  std::memmove(map_ + text.size(), map_, size_);
  std::memcpy(map_, text.data(), text.size());
  size_ += text.size();
  return true;
}

std::ostream& operator<<(std::ostream& out, const Buffer& b) { return out << b.View(); }

}  // namespace io
