// The closing stack of the vectorized scanners: one byte per open array or
// object (the `]` or `}` that closes it), kept in a buffer inside the object
// while the nesting is shallow, so that a call on a small input allocates
// nothing for it.
//
// Layout, for the text `[{[`:
//
//   index    0    1    2    3    4 ...
//   entry    \0   ]    }    ]    (free)
//                           ^ depth = 3, the innermost open bracket on top
//
// Entry 0 is a sentinel that matches no closing bracket, so a close at depth 0
// fails the same comparison as a close of the wrong kind and needs no test of
// its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "kerbrin/core.hpp"

namespace kerbrin {

class compact_closing_stack {
 public:
  // Room for this many entries lives inside the object.
  static constexpr std::size_t inline_capacity = 256;

  compact_closing_stack() noexcept { inline_entries_[0] = '\0'; }
  compact_closing_stack(const compact_closing_stack&) = delete;
  compact_closing_stack& operator=(const compact_closing_stack&) = delete;
  ~compact_closing_stack();

  // The scanners keep `entries`, `depth` and `capacity` in locals while they
  // run and write the depth back at the end: a store through a `char*` could
  // alias any member, so working on the members would reload them after
  // every push.
  char* entries() const noexcept { return entries_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t depth() const noexcept { return depth_; }
  void set_depth(std::size_t depth) noexcept { depth_ = depth; }

  // At least doubles the capacity, keeping entries 0 to `depth`, and returns
  // the new storage. Allocates through the core allocator.
  char* grow(std::size_t depth);

  // The closing string: a `"` first when `open_string`, then the entries from
  // the top down. No storage for an empty or short result (the text's own
  // small buffer holds it); otherwise its length is reserved once.
  std::optional<text> closing_string(bool open_string) const;

  // `input` followed by the closing string, in one text whose whole length
  // is reserved before the input is copied, once.
  std::optional<text> completion(std::string_view input, bool open_string) const;

 private:
  char* entries_ = inline_entries_;  // inline_entries_ or owned storage
  std::size_t depth_ = 0;
  std::size_t capacity_ = inline_capacity;
  char inline_entries_[inline_capacity];
};

}  // namespace kerbrin
