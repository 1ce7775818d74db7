// The stack of closing characters of the arrays and objects open at the
// current position of a scan, innermost on top, and the texts made from it.
//
// Every scanner uses this one stack. The plain scanner pushes and pops; the
// block scanners reserve room for a block's worth of entries once and then
// write the storage directly, keeping the top in a local.
//
// The first slots live inside the object, so a scan whose nesting stays
// within them (almost every real document) allocates nothing: a malloc and
// free per call cost more than scanning a short input does. Beyond them the
// slots move to the heap, and their number at least doubles each time.
//
// Layout, for the text `[{[`:
//
//   slot     0    1    2    3    4 ...
//   entry    0    ]    }    ]    (free)
//                           ^ size = 3, the innermost open bracket on top
//
// Slot 0 holds 0, which equals no closing character: a close at size 0
// compares the sentinel and fails the same comparison as a close of the
// wrong kind, so the block scanners need no emptiness test of their own.
// Entries are code points, 32 bits each, although every one of them is `]`
// or `}`.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "kerbrin/core.hpp"

namespace kerbrin {

class closing_stack {
 public:
  closing_stack() noexcept : slots_(inline_slots_) { inline_slots_[0] = 0; }
  // Not copied or moved: slots_ may point into the object itself.
  closing_stack(const closing_stack&) = delete;
  closing_stack& operator=(const closing_stack&) = delete;
  // Inline, like the short closing string below: a short input's whole call
  // is a few dozen instructions, and each call between them counts.
  ~closing_stack() {
    if (slots_ != inline_slots_) release_slots();
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  void push(char32_t closing) {
    if (size_ + 1 >= capacity_) grow(1);
    slots_[++size_] = closing;
  }

  // Only called on a non-empty stack.
  char32_t pop() noexcept { return slots_[size_--]; }

  // Room for `count` entries above the top, then the slots (slot 0 the
  // sentinel, the top at size()): a block scanner writes slots up to
  // size() + count and hands the new size back through set_size. The first
  // call may move the slots, so take them afresh after each.
  char32_t* reserve(std::size_t count) {
    if (capacity_ - size_ <= count) grow(count);
    return slots_;
  }
  void set_size(std::size_t size) noexcept { size_ = size; }
  char32_t* slots() const noexcept { return slots_; }
  std::size_t capacity() const noexcept { return capacity_; }  // slots, the sentinel's included

  // The closing string: a `"` first when `open_string`, then the entries
  // from the top down, one byte each. No storage for an empty or short one
  // (the text's small buffer holds it); otherwise its length is reserved
  // once, before the first byte is written. The text is built inside the
  // optional that is returned, so that it is never moved: moving a short
  // text copies its small buffer through memcpy.
  std::optional<text> closing_string(bool open_string) const {
    std::optional<text> result(std::in_place);
    text& out = *result;
    if (size_ + (open_string ? 1 : 0) < short_closing) [[likely]] {
      // Straight into the text's own small buffer: no allocation, and no
      // call of memset or memcpy for a few bytes.
      append_short_closing(out, open_string);
    } else {
      write_long_closing(out, open_string);
    }
    return result;
  }

  // `input` followed by the closing string, in one text whose whole length
  // is reserved before the input is copied, once.
  std::optional<text> completion(std::string_view input, bool open_string) const;

 private:
  // Moves the slots to the heap, or to a larger heap block: the capacity at
  // least doubles each time, so a push costs amortised constant time.
  void grow(std::size_t count);
  void write_closing(char* out, bool open_string) const noexcept;
  // The closing string appended a byte at a time, for one shorter than
  // short_closing: into room the text already has, it needs no memset or
  // memcpy call.
  void append_short_closing(text& out, bool open_string) const {
    if (open_string) out.push_back('"');
    for (std::size_t i = size_; i != 0; --i) out.push_back(static_cast<char>(slots_[i]));
  }
  void write_long_closing(text& out, bool open_string) const;
  void release_slots() noexcept;

  // Closing strings shorter than this fit the small buffer of a text.
  static constexpr std::size_t short_closing = 16;

  // 256 bytes: the sentinel and 63 entries, a frame of a few hundred bytes.
  static constexpr std::size_t inline_capacity = 64;

  char32_t* slots_;  // inline_slots_, or a heap block owned by the stack
  std::size_t size_ = 0;
  std::size_t capacity_ = inline_capacity;  // slots
  // Only slot 0 is written on construction; the others as the stack grows.
  char32_t inline_slots_[inline_capacity];
};

}  // namespace kerbrin
