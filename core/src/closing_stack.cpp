#include "closing_stack.hpp"

#include <algorithm>
#include <cstring>

#include "kerbrin/allocator.hpp"

namespace kerbrin {

void closing_stack::release_slots() noexcept { deallocate(slots_); }

void closing_stack::grow(std::size_t count) {
  // Room for the sentinel, the entries and `count` more, with one slot to
  // spare so that `capacity - size > count` holds afterwards.
  const std::size_t needed = checked_add(checked_add(size_, count), 2);
  const std::size_t capacity = std::max(checked_mul(capacity_, 2), needed);
  auto* slots = static_cast<char32_t*>(allocate_or_abort(checked_mul(capacity, sizeof(char32_t))));
  std::memcpy(slots, slots_, (size_ + 1) * sizeof(char32_t));
  if (slots_ != inline_slots_) deallocate(slots_);
  slots_ = slots;
  capacity_ = capacity;
}

void closing_stack::write_closing(char* out, bool open_string) const noexcept {
  if (open_string) *out++ = '"';
  for (std::size_t i = size_; i != 0; --i) *out++ = static_cast<char>(slots_[i]);
}

void closing_stack::write_long_closing(text& out, bool open_string) const {
  out.resize(size_ + (open_string ? 1 : 0));
  write_closing(out.data(), open_string);
}

// Built inside the optional that is returned, like the closing string.
std::optional<text> closing_stack::completion(std::string_view input, bool open_string) const {
  const std::size_t closing = size_ + (open_string ? 1 : 0);
  const std::size_t length = checked_add(input.size(), closing);
  std::optional<text> result(std::in_place);
  text& out = *result;
  if (length > out.max_size()) capacity_overflow();
  out.reserve(length);
  out.append(input.data(), input.size());
  if (closing < short_closing) {
    // Into the room just reserved, without clearing it first as resize does.
    append_short_closing(out, open_string);
  } else {
    out.resize(length);
    write_closing(out.data() + input.size(), open_string);
  }
  return result;
}

}  // namespace kerbrin
