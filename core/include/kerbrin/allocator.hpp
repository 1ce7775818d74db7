// The core's single allocator. Memory exhaustion is not an outcome of any core
// operation: when the system refuses memory the process ends after
//
//   memory allocation of {n} bytes failed
//
// on standard error, so that a caller can never mistake exhaustion for a
// malformed input or see a half-built result. A size that cannot even be
// represented is the native failure "capacity overflow" instead.
#pragma once

#include <cstddef>
#include <limits>
#include <source_location>

namespace kerbrin {

// Returns storage for `size` bytes (size > 0) from the malloc heap, or ends
// the process. Released with deallocate, which also takes null.
void* allocate_or_abort(std::size_t size) noexcept;
void deallocate(void* pointer) noexcept;

// Blocks of at least this many bytes that are released with their size
// (allocate_sized_or_abort, and so allocator<T> and every `text`) live in a
// mapping of their own, unmapped when they are released; smaller ones come
// from the malloc heap. allocator.cpp says why.
inline constexpr std::size_t mapped_block_threshold = std::size_t{128} << 10;

// Returns storage for `size` bytes (size > 0), or ends the process after the
// same line as allocate_or_abort, whether malloc or the mapping was refused.
// A mapped block starts on a 2 MiB boundary, so that the system can back it
// with huge pages where it offers them.
void* allocate_sized_or_abort(std::size_t size) noexcept;

// Releases a block of allocate_sized_or_abort; `size` is the size it was
// allocated with.
void deallocate_sized(void* pointer, std::size_t size) noexcept;

// Ends the process after the allocation-failure line for `size` bytes.
[[noreturn]] void allocation_failed(std::size_t size) noexcept;

// Raises the native failure "capacity overflow" at the caller's location.
[[noreturn]] void capacity_overflow(std::source_location where = std::source_location::current());

// `a + b`, or the capacity overflow failure when that does not fit in size_t.
inline std::size_t checked_add(std::size_t a, std::size_t b,
                               std::source_location where = std::source_location::current()) {
  if (b > std::numeric_limits<std::size_t>::max() - a) capacity_overflow(where);
  return a + b;
}

// `count * size`, or the capacity overflow failure.
inline std::size_t checked_mul(std::size_t count, std::size_t size,
                               std::source_location where = std::source_location::current()) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) capacity_overflow(where);
  return count * size;
}

// Standard-library adaptor, so containers of the core allocate the same way.
template <class T>
struct allocator {
  using value_type = T;
  allocator() noexcept = default;
  template <class U>
  allocator(const allocator<U>&) noexcept {}

  // The standard containers give back the count they were given, so a
  // block's size is known again when it is released.
  T* allocate(std::size_t count) {
    return static_cast<T*>(allocate_sized_or_abort(checked_mul(count, sizeof(T))));
  }
  void deallocate(T* pointer, std::size_t count) noexcept {
    kerbrin::deallocate_sized(pointer, count * sizeof(T));
  }

  template <class U>
  bool operator==(const allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace kerbrin
