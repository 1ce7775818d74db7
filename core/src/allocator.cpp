#include "kerbrin/allocator.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "kerbrin/native_failure.hpp"
#include "kerbrin/native_failure_report.hpp"

namespace kerbrin {

void* allocate_or_abort(std::size_t size) noexcept {
  // malloc(0) may return null without having failed.
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) allocation_failed(size);
  return pointer;
}

void deallocate(void* pointer) noexcept { std::free(pointer); }

void allocation_failed(std::size_t size) noexcept {
  // Formatted into a fixed buffer: there is no memory to format with.
  char line[64] = "memory allocation of ";
  char* end = line + sizeof("memory allocation of ") - 1;
  end = std::to_chars(end, line + sizeof(line), size).ptr;
  for (const char c : std::string_view(" bytes failed\n")) *end++ = c;
  const std::size_t length = static_cast<std::size_t>(end - line);
  write_to_stderr(std::string_view(line, length));
  std::abort();
}

void capacity_overflow(std::source_location where) { raise_native_failure("capacity overflow", where); }

}  // namespace kerbrin
