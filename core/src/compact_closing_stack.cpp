#include "compact_closing_stack.hpp"

#include <cstring>

#include "kerbrin/allocator.hpp"

namespace kerbrin {

compact_closing_stack::~compact_closing_stack() {
  if (entries_ != inline_entries_) deallocate(entries_);
}

char* compact_closing_stack::grow(std::size_t depth) {
  const std::size_t capacity = checked_mul(capacity_, 2);
  auto* entries = static_cast<char*>(allocate_or_abort(capacity));
  std::memcpy(entries, entries_, depth + 1);
  if (entries_ != inline_entries_) deallocate(entries_);
  entries_ = entries;
  capacity_ = capacity;
  return entries;
}

namespace {

// Writes the closing string, `depth` + `open_string` bytes, to `out`.
void write_closing(char* out, const char* entries, std::size_t depth, bool open_string) {
  if (open_string) *out++ = '"';
  for (std::size_t i = depth; i != 0; --i) *out++ = entries[i];
}

// Closing strings shorter than this fit the small buffer of a text.
constexpr std::size_t short_closing = 16;

}  // namespace

// Both build the text inside the optional that is returned, so that it is
// never moved: moving a short text copies its small buffer through memcpy.

std::optional<text> compact_closing_stack::closing_string(bool open_string) const {
  const std::size_t length = depth_ + (open_string ? 1 : 0);
  std::optional<text> result(std::in_place);
  text& out = *result;
  if (length < short_closing) {
    // Straight into the text's own small buffer: no allocation, and no call
    // of memset or memcpy for a few bytes.
    if (open_string) out.push_back('"');
    for (std::size_t i = depth_; i != 0; --i) out.push_back(entries_[i]);
    return result;
  }
  out.resize(length);
  write_closing(out.data(), entries_, depth_, open_string);
  return result;
}

std::optional<text> compact_closing_stack::completion(std::string_view input, bool open_string) const {
  const std::size_t closing = depth_ + (open_string ? 1 : 0);
  const std::size_t length = checked_add(input.size(), closing);
  std::optional<text> result(std::in_place);
  text& out = *result;
  if (length > out.max_size()) capacity_overflow();
  out.reserve(length);
  out.append(input.data(), input.size());
  if (closing != 0) {
    out.resize(length);
    write_closing(out.data() + input.size(), entries_, depth_, open_string);
  }
  return result;
}

}  // namespace kerbrin
