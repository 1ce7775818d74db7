#include "kerbrin/allocator.hpp"

#include <sys/mman.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "kerbrin/native_failure.hpp"
#include "kerbrin/native_failure_report.hpp"

namespace kerbrin {

// Why large blocks get mappings of their own.
//
// complete_json on an input of N bytes holds two blocks of about N bytes at
// once: the core's text and the interpreter's result `str`, made from it. Left
// to glibc's malloc, this costs a page fault per 4 KiB of both on every call,
// from 128 KiB up to 32 MiB:
//
// - glibc maps a request itself when it is at least its mmap threshold M,
//   which starts at 128 KiB. Each time a block that it mapped is freed, M
//   rises to that block's size (up to 32 MiB) and the trim threshold to 2M.
//   After one call, then, both blocks of the next call fit under M and come
//   from the top of the heap, the `str` just above the text.
// - When both are freed they merge into the top, which then holds about 2N
//   plus the 128 KiB that glibc keeps when it grows the heap (its top pad).
//   That is more than the trim threshold, about 2N, so glibc hands the top
//   back to the system, and the next call faults every page in again (the
//   counts before and after: benchmarks/RESULTS.md, "Measurements behind the
//   code").
// - `s + tail` makes one such block: the top reaches about N plus the pad,
//   less than 2N, and is kept, so in a steady state it faults nothing.
//
// A text mapped here never enters the heap. The result `str` is then the only
// large block there, exactly as for `s + tail`, and the heap is kept as it is
// for `s + tail`. The mapping is fresh memory each call, since nothing outlives
// a call, and costs its own faults; to make them few, it starts on a 2 MiB
// boundary and is marked MADV_HUGEPAGE, so that a system with transparent
// huge pages (`always` or `madvise`) backs each whole 2 MiB of it with one
// fault instead of 512. A short last part (under 256 KiB) is left to ordinary
// pages: its few faults cost less than clearing a whole huge page, which the
// system does on the first touch (timings in benchmarks/RESULTS.md). Without
// huge pages only the pages touched are faulted, and the rounding costs
// address space only. Above 32 MiB glibc maps every such block itself on
// every call, `s + tail`'s included; there the text's huge pages cost a 512th
// of what glibc's mapping of the `str` costs in faults.
//
// Below mapped_block_threshold (128 KiB, glibc's own initial threshold) the
// heap is kept: a mapping would fault all of its pages on every call, while
// on the heap two blocks this small and the pad stay under the trim threshold
// once M has risen a little above its start, as it has in the interpreter
// after start-up. No malloc parameter is touched (mallopt would change the
// interpreter's allocator for every other caller too), and no mapping is kept
// for a later call.

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
// A multiple of every base page size the core runs on (4, 16 and 64 KiB), so
// that a length rounded to it can be unmapped on its own.
constexpr std::size_t granule = std::size_t{64} << 10;
constexpr std::size_t short_tail = std::size_t{256} << 10;

// The mapping's length for a block of `size` bytes: its whole huge pages,
// then one more huge page for a last part of at least short_tail bytes, or
// that part rounded to the granule. 0 when the length cannot be represented
// together with the huge page of slack that the alignment needs.
std::size_t mapping_length(std::size_t size) noexcept {
  if (size > std::numeric_limits<std::size_t>::max() - 2 * huge_page) return 0;
  const std::size_t whole = size & ~(huge_page - 1);
  const std::size_t last = size - whole;
  if (last == 0) return whole;
  if (last >= short_tail) return whole + huge_page;
  return whole + ((last + granule - 1) & ~(granule - 1));
}

void* map_block(std::size_t size) noexcept {
  const std::size_t length = mapping_length(size);
  if (length == 0) allocation_failed(size);
  // One huge page more than needed, so that an aligned start lies inside;
  // the unaligned head and the rest of the slack are unmapped at once.
  const std::size_t reserved = length + huge_page;
  void* raw = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) allocation_failed(size);
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + huge_page - 1) & ~std::uintptr_t{huge_page - 1};
  const std::size_t head = aligned - start;
  const std::size_t tail = reserved - head - length;
  // Splitting a mapping can be refused when the process has as many mappings
  // as the system allows: that is memory refused too.
  if (head != 0 && ::munmap(raw, head) != 0) allocation_failed(size);
  if (tail != 0 && ::munmap(reinterpret_cast<void*>(aligned + length), tail) != 0) {
    allocation_failed(size);
  }
  void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Only advice: refused where the kernel has no huge pages, and then the
  // block is served by ordinary pages.
  ::madvise(block, length, MADV_HUGEPAGE);
#endif
  return block;
}

}  // namespace

void* allocate_or_abort(std::size_t size) noexcept {
  // malloc(0) may return null without having failed.
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) allocation_failed(size);
  return pointer;
}

void deallocate(void* pointer) noexcept { std::free(pointer); }

void* allocate_sized_or_abort(std::size_t size) noexcept {
  if (size < mapped_block_threshold) return allocate_or_abort(size);
  return map_block(size);
}

void deallocate_sized(void* pointer, std::size_t size) noexcept {
  if (size < mapped_block_threshold) {
    deallocate(pointer);
    return;
  }
  // Unmapping a whole mapping that this file made splits nothing and cannot
  // be refused.
  ::munmap(pointer, mapping_length(size));
}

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

void capacity_overflow(std::source_location where) {
  raise_native_failure("capacity overflow", where);
}

}  // namespace kerbrin
