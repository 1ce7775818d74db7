// A growable run of bytes whose growth reports a refusal instead of throwing.
// kerbrin_stream raises MemoryError for exhaustion without a C++ throw: the
// first throw on a thread needs that thread's block of the module's
// thread-local storage, which the C library makes with malloc too and, when
// it cannot, ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace kerbrin::stream {

// Copies `size` bytes, at least sizeof(Word) and at most twice that, in
// two loads and two stores that overlap where the size is not twice the
// word; both loads come before the stores.
template <typename Word>
inline void copy_overlapping(char* to, const char* from, std::size_t size) noexcept {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + size - sizeof(Word), sizeof(Word));
  std::memcpy(to, &head, sizeof(Word));
  std::memcpy(to + size - sizeof(Word), &tail, sizeof(Word));
}

// Copies `size` bytes to `to` from `from`, which do not overlap. A stream's
// pieces are mostly a few bytes long, for which a call of the C library's
// memcpy costs more than the copy: up to 16 bytes are copied here in
// overlapping words, or byte by byte below four.
inline void copy_bytes(char* to, const char* from, std::size_t size) noexcept {
  if (size > 16) {
    std::memcpy(to, from, size);
  } else if (size >= 8) {
    copy_overlapping<std::uint64_t>(to, from, size);
  } else if (size >= 4) {
    copy_overlapping<std::uint32_t>(to, from, size);
  } else if (size != 0) {
    const char first = from[0];
    const char middle = from[size >> 1];
    const char last = from[size - 1];
    to[0] = first;
    to[size >> 1] = middle;
    to[size - 1] = last;
  }
}

class byte_buffer {
 public:
  byte_buffer() noexcept = default;
  byte_buffer(const byte_buffer&) = delete;
  byte_buffer& operator=(const byte_buffer&) = delete;
  ~byte_buffer() { std::free(data_); }

  std::string_view view() const noexcept { return {data_, size_}; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  // The bytes followed by a NUL, for the interpreter's C-string conversions;
  // valid after a successful append or assign.
  const char* c_str() const noexcept { return data_ != nullptr ? data_ : ""; }

  void clear() noexcept { size_ = 0; }
  // Gives the memory back, so that a buffer one large text made large does
  // not keep that size.
  void release() noexcept {
    std::free(std::exchange(data_, nullptr));
    size_ = capacity_ = 0;
  }

  // Room for `size` bytes and a NUL; the contents are kept. False when the
  // memory is refused, with the buffer as it was.
  bool reserve(std::size_t size) noexcept {
    if (size < capacity_) return true;
    if (size >= static_cast<std::size_t>(-1) / 2) return false;
    std::size_t grown = capacity_ < 32 ? 32 : capacity_;
    while (grown <= size) grown *= 2;
    char* data = static_cast<char*>(std::realloc(data_, grown));
    if (data == nullptr) return false;
    data_ = data;
    capacity_ = grown;
    return true;
  }
  // Writable room for `size` bytes past the end, which `commit` then counts.
  char* room(std::size_t size) noexcept { return reserve(size_ + size) ? data_ + size_ : nullptr; }
  void commit(std::size_t size) noexcept {
    size_ += size;
    data_[size_] = '\0';
  }

  bool append(std::string_view piece) noexcept {
    char* at = room(piece.size());
    if (at == nullptr) return false;
    copy_bytes(at, piece.data(), piece.size());
    commit(piece.size());
    return true;
  }
  // Appends `piece` where the buffer has room for it and its NUL; false,
  // with nothing changed, where it has not.
  bool append_in_room(std::string_view piece) noexcept {
    if (piece.size() >= capacity_ - size_) return false;
    copy_bytes(data_ + size_, piece.data(), piece.size());
    commit(piece.size());
    return true;
  }
  bool assign(std::string_view piece) noexcept {
    clear();
    return append(piece);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kerbrin::stream
