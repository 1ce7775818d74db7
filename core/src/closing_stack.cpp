#include "closing_stack.hpp"

#include <algorithm>
#include <cstring>

#include "kerbrin/allocator.hpp"

namespace kerbrin {

closing_stack::~closing_stack() {
  if (slots_ != inline_slots_) deallocate(slots_);
}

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

namespace {

// Closing strings shorter than this fit the small buffer of a text.
constexpr std::size_t short_closing = 16;

}  // namespace

// Both build the text inside the optional that is returned, so that it is
// never moved: moving a short text copies its small buffer through memcpy.

std::optional<text> closing_stack::closing_string(bool open_string) const {
  const std::size_t length = size_ + (open_string ? 1 : 0);
  std::optional<text> result(std::in_place);
  text& out = *result;
  if (length < short_closing) {
    // Straight into the text's own small buffer: no allocation, and no call
    // of memset or memcpy for a few bytes.
    if (open_string) out.push_back('"');
    for (std::size_t i = size_; i != 0; --i) out.push_back(static_cast<char>(slots_[i]));
    return result;
  }
  out.resize(length);
  write_closing(out.data(), open_string);
  return result;
}

std::optional<text> closing_stack::completion(std::string_view input, bool open_string) const {
  const std::size_t closing = size_ + (open_string ? 1 : 0);
  const std::size_t length = checked_add(input.size(), closing);
  std::optional<text> result(std::in_place);
  text& out = *result;
  if (length > out.max_size()) capacity_overflow();
  out.reserve(length);
  out.append(input.data(), input.size());
  if (closing != 0) {
    out.resize(length);
    write_closing(out.data() + input.size(), open_string);
  }
  return result;
}

}  // namespace kerbrin
