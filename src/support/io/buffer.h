#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace io {

/// A byte buffer for outputs of any size, handed from owner to owner by move and never copied
/// on the way. It holds its bytes either in a heap string (small texts made from strings) or in
/// an anonymous mapping of its own, which grows with mremap (no copying, no re-faulting of what
/// is already there) and asks for huge pages once it is large: a process's capture is read
/// straight into such a mapping and the same bytes are later written into the answer. Untouched
/// room at the end of a mapping costs no memory. Empty means no bytes (and no mapping). A copy
/// is a heap string of the same bytes (for small texts and tests); large outputs are only ever
/// moved.
///
/// Growth that the system refuses (no address space) is reported by the operations that grow
/// (false) and leaves the bytes as they were.
class Buffer {
 public:
  Buffer() = default;
  Buffer(std::string text) : text_(std::move(text)) {}  // NOLINT: a text is a buffer
  Buffer(std::string_view text) : text_(text) {}        // NOLINT
  Buffer(const char* text) : text_(text) {}             // NOLINT
  ~Buffer();
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer& other) : text_(other.View()) {}
  Buffer& operator=(const Buffer& other) {
    if (this != &other) *this = Buffer(other.View());
    return *this;
  }

  std::string_view View() const { return map_ != nullptr ? std::string_view(map_, size_) : std::string_view(text_); }
  operator std::string_view() const { return View(); }  // NOLINT: read wherever a text is read
  const char* data() const { return View().data(); }
  std::size_t size() const { return map_ != nullptr ? size_ : text_.size(); }
  bool empty() const { return size() == 0; }
  /// A copy as a string (for small texts: logs, version numbers).
  std::string ToString() const { return std::string(View()); }

  /// Adds `text` at the end.
  bool Append(std::string_view text);
  /// Puts `text` in front of the bytes. In a mapping the bytes are moved up in place, so a large
  /// buffer with a short prefix never exists twice.
  bool Prepend(std::string_view text);
  /// Room for at least `least` more bytes at the end (the buffer moves into a mapping when it is
  /// not in one); gives the start of the room and its size in `room`, nullptr when the buffer
  /// cannot grow. Bytes written there count once Commit says so.
  char* Tail(std::size_t least, std::size_t& room);
  void Commit(std::size_t n) { size_ += n; }
  /// Bytes that fit at the end without growing: the room left in the mapping (none before there
  /// is one).
  std::size_t Room() const { return map_ != nullptr ? capacity_ - size_ : 0; }
  /// Removes the first `n` bytes (at most all): the rest moves to the front, and the memory stays
  /// for the bytes to come.
  void DropFront(std::size_t n);
  /// Drops the bytes and gives their memory back.
  void Clear();

  friend bool operator==(const Buffer& a, std::string_view b) { return a.View() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Buffer& b);

 private:
  bool reserve(std::size_t total);
  void unmap();

  std::string text_;        // the bytes while there is no mapping
  char* map_ = nullptr;     // the mapping, when there is one; then text_ is empty
  std::size_t size_ = 0;    // bytes in the mapping
  std::size_t capacity_ = 0;
};

}  // namespace io
