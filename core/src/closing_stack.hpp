// The stack of closing characters of the arrays and objects open at the
// current position of a scan, innermost on top.
#pragma once

#include <cstddef>
#include <cstring>

#include "kerbrin/allocator.hpp"
#include "kerbrin/core.hpp"

namespace kerbrin {

class closing_stack {
 public:
  closing_stack() noexcept = default;
  closing_stack(const closing_stack&) = delete;
  closing_stack& operator=(const closing_stack&) = delete;
  ~closing_stack() { deallocate(entries_); }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  void push(char32_t closing) {
    if (size_ == capacity_) grow();
    entries_[size_++] = closing;
  }

  // Only called on a non-empty stack.
  char32_t pop() noexcept { return entries_[--size_]; }

  // The entries from the top down, each one byte: every entry is `"`, `]` or
  // `}`. Nothing is allocated for an empty stack; otherwise the text's whole
  // length is reserved once before the first byte is written.
  text to_closing_string() const {
    text out;
    if (size_ == 0) return out;
    out.resize(size_);
    for (std::size_t i = 0; i < size_; ++i) out[i] = static_cast<char>(entries_[size_ - 1 - i]);
    return out;
  }

 private:
  // No storage is taken before the first push; afterwards the capacity
  // doubles, so a push costs amortised constant time.
  void grow() {
    std::size_t capacity = capacity_ == 0 ? initial_capacity : checked_mul(capacity_, 2);
    auto* entries = static_cast<char32_t*>(allocate_or_abort(checked_mul(capacity, sizeof(char32_t))));
    if (size_ != 0) std::memcpy(entries, entries_, size_ * sizeof(char32_t));
    deallocate(entries_);
    entries_ = entries;
    capacity_ = capacity;
  }

  static constexpr std::size_t initial_capacity = 8;

  char32_t* entries_ = nullptr;  // owned; null until the first push
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kerbrin
