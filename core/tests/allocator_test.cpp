// The core's allocator: a failed allocation ends the process after one line,
// inside the core as well as when called directly, and a size that does not
// fit is the native failure "capacity overflow".
#include "kerbrin/allocator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kerbrin/core.hpp"
#include "kerbrin/native_failure.hpp"
#include "kerbrin/scanners.hpp"

namespace {

constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();

// A sanitizer replaces malloc, reporting a refused request itself, and
// reserves far more address space than any limit below: the tests that need
// the system's malloc to refuse a request cannot run under one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// ---------------------------------------------------------------------------
// The line of a failed allocation: the size in decimal, whatever its width.

struct failed_line_case {
  std::size_t size;
  const char* line;
  const char* reason;
};

void PrintTo(const failed_line_case& c, std::ostream* os) { *os << c.reason; }

const failed_line_case failed_line_cases[] = {
    {0, "memory allocation of 0 bytes failed\n", "zero has one digit"},
    {7, "memory allocation of 7 bytes failed\n", "one digit"},
    {1'000'000'000, "memory allocation of 1000000000 bytes failed\n", "inner zeros are kept"},
    {size_max, "memory allocation of 18446744073709551615 bytes failed\n",
     "the largest size, twenty digits"},
};

class failed_line_test : public testing::TestWithParam<failed_line_case> {};

TEST_P(failed_line_test, names_the_size_then_aborts) {
  const failed_line_case& c = GetParam();
  EXPECT_EXIT(kerbrin::allocation_failed(c.size), testing::KilledBySignal(SIGABRT),
              testing::Eq(c.line));
}

INSTANTIATE_TEST_SUITE_P(table, failed_line_test, testing::ValuesIn(failed_line_cases));

// Bytes of address space the process has mapped.
std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A request the system cannot meet names the size that was asked for, from
// the malloc heap and from a mapping alike.
struct refused_case {
  void* (*allocate)(std::size_t) noexcept;
  std::size_t size;
  const char* reason;
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.reason; }

const refused_case refused_cases[] = {
    {&kerbrin::allocate_or_abort, size_max, "malloc, the largest size"},
    {&kerbrin::allocate_or_abort, size_max / 2 + 1, "malloc, more than the address space"},
    {&kerbrin::allocate_sized_or_abort, size_max, "mapped, too large to round to huge pages"},
    {&kerbrin::allocate_sized_or_abort, size_max / 2 + 1, "mapped, the system refuses the mapping"},
};

class refused_request_test : public testing::TestWithParam<refused_case> {};

TEST_P(refused_request_test, names_the_requested_size) {
  if (sanitized) GTEST_SKIP() << "a sanitizer's malloc does not return null";
  const refused_case& c = GetParam();
  EXPECT_EXIT(c.allocate(c.size), testing::KilledBySignal(SIGABRT),
              testing::Eq("memory allocation of " + std::to_string(c.size) + " bytes failed\n"));
}

INSTANTIATE_TEST_SUITE_P(table, refused_request_test, testing::ValuesIn(refused_cases));

// ---------------------------------------------------------------------------
// Where a block lives. Two large blocks alive at once on the malloc heap (a
// completion and the caller's copy of it) make glibc hand the heap's top back
// to the system when both are freed, and fault it in again on the next call;
// so sized blocks from mapped_block_threshold up are kept out of the heap, in
// mappings of their own that are gone once released. Smaller ones stay on the
// heap, where a mapping's faults on every call would cost more.

// Bytes the malloc heap holds for the program, mapped chunks included.
std::size_t malloc_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

bool is_mapped(const void* pointer) {
  unsigned char resident = 0;
  return ::mincore(const_cast<void*>(pointer), 1, &resident) == 0 || errno != ENOMEM;
}

constexpr std::size_t threshold = kerbrin::mapped_block_threshold;
constexpr std::size_t huge_page = std::size_t{2} << 20;

struct placement_case {
  std::size_t size;
  bool mapped;
  const char* reason;
};

void PrintTo(const placement_case& c, std::ostream* os) { *os << c.reason; }

const placement_case placement_cases[] = {
    {4096, false, "a page, past the sizes that malloc keeps in per-thread caches"},
    {threshold - 1, false, "the largest block left to the heap"},
    {threshold, true, "the smallest mapped block"},
    {threshold + 1, true, "a short last part on ordinary pages"},
    {huge_page, true, "exactly one huge page"},
    {4 * huge_page + 4, true, "a completion of 8 MiB: whole huge pages and a few bytes"},
    {3 * huge_page - 1, true, "a long last part: one more huge page"},
};

class placement_test : public testing::TestWithParam<placement_case> {};

TEST_P(placement_test, large_blocks_are_mapped_and_unmapped_on_release) {
  if (sanitized) GTEST_SKIP() << "a sanitizer's malloc keeps no glibc statistics";
  const placement_case& c = GetParam();
  const std::size_t before = malloc_bytes();
  auto* block = static_cast<char*>(kerbrin::allocate_sized_or_abort(c.size));
  const std::size_t held = malloc_bytes() - before;
  // Every byte asked for is there to be written.
  block[0] = 'a';
  block[c.size - 1] = 'z';
  if (c.mapped) {
    EXPECT_LT(held, c.size) << "taken from the malloc heap";
    // Where huge pages back a mapping, they start on a 2 MiB boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % huge_page, 0u);
  } else {
    EXPECT_GE(held, c.size) << "not taken from the malloc heap";
  }
  kerbrin::deallocate_sized(block, c.size);
  // Nothing is kept for a later request.
  if (c.mapped) {
    EXPECT_FALSE(is_mapped(block));
  }
}

INSTANTIATE_TEST_SUITE_P(table, placement_test, testing::ValuesIn(placement_cases));

// The core's results are allocated the same way: the blocks are those of the
// texts the operations return, through allocator<char>.
struct result_case {
  std::optional<kerbrin::text> (*run)(std::string_view input);
  std::string input;
  std::size_t result_size;
  bool mapped;
  const char* reason;
};

void PrintTo(const result_case& c, std::ostream* os) { *os << c.reason; }

std::string open_array_of_spaces(std::size_t size) { return "[" + std::string(size - 1, ' '); }

const result_case result_cases[] = {
    {&kerbrin::complete_json, open_array_of_spaces(64 << 10), (64 << 10) + 1, false,
     "a 64 KiB completion stays on the heap"},
    {&kerbrin::complete_json, open_array_of_spaces(4 << 20), (4 << 20) + 1, true,
     "a 4 MiB completion is mapped"},
    {[](std::string_view input) { return kerbrin::available_scanners().front().complete(input); },
     open_array_of_spaces(4 << 20), (4 << 20) + 1, true,
     "the plain scanner's completion is mapped too"},
    {&kerbrin::get_closing_string_for_partial_json, std::string(threshold, '['), threshold, true,
     "a closing string as long as the threshold is mapped"},
    {&kerbrin::get_closing_string_for_partial_json, "[[{", 3, false,
     "a short closing string allocates nothing at all"},
};

class result_placement_test : public testing::TestWithParam<result_case> {};

TEST_P(result_placement_test, result_texts_are_placed_by_size) {
  if (sanitized) GTEST_SKIP() << "a sanitizer's malloc keeps no glibc statistics";
  const result_case& c = GetParam();
  const std::size_t before = malloc_bytes();
  std::optional<kerbrin::text> result = c.run(c.input);
  const std::size_t held = malloc_bytes() - before;
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), c.result_size);
  if (c.mapped) {
    EXPECT_LT(held, c.result_size) << "taken from the malloc heap";
    const void* data = result->data();
    result.reset();
    EXPECT_FALSE(is_mapped(data));
  } else if (c.result_size >= 16) {
    EXPECT_GE(held, c.result_size) << "not taken from the malloc heap";
  } else {
    EXPECT_EQ(held, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(table, result_placement_test, testing::ValuesIn(result_cases));

// In a dying child: the address space limited to what is mapped already plus
// 8 MiB, so that the next large request is refused. Exits if it cannot.
void leave_8_mib_of_address_space() {
  const std::size_t mapped = mapped_bytes();
  rlimit limit{};
  if (mapped == 0 || ::getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  limit.rlim_cur = mapped + (std::size_t{8} << 20);
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
}

// A completion whose mapping the system refuses ends the process after the
// line for the text's size: its length and the terminating NUL.
[[noreturn]] void complete_without_room(std::size_t input_size) {
  const std::string input = "\"" + std::string(input_size - 1, 'a');
  leave_8_mib_of_address_space();
  try {
    kerbrin::complete_json(input);
  } catch (...) {
    std::_Exit(4);
  }
  std::_Exit(5);
}

TEST(refused_mapping_test, a_completion_names_its_text_size) {
  if (sanitized) GTEST_SKIP() << "the address-space limit cannot hold under a sanitizer";
  const std::size_t input_size = std::size_t{16} << 20;
  EXPECT_EXIT(complete_without_room(input_size), testing::KilledBySignal(SIGABRT),
              testing::Eq("memory allocation of " + std::to_string(input_size + 2) +
                          " bytes failed\n"));
}

// ---------------------------------------------------------------------------
// Memory exhaustion inside the core ends the process: it is never a result,
// malformed or otherwise, and never an exception.

struct operation {
  std::string name;
  std::optional<kerbrin::text> (*run)(std::string_view input);
};

void PrintTo(const operation& o, std::ostream* os) { *os << o.name; }

// The public operations, and both operations of every scanner this machine
// can run.
std::vector<operation> operations() {
  std::vector<operation> found{
      {"get_closing_string_for_partial_json", &kerbrin::get_closing_string_for_partial_json},
      {"complete_json", &kerbrin::complete_json},
  };
  for (const kerbrin::scanner& s : kerbrin::available_scanners()) {
    found.push_back(
        {std::string(s.name) + "_get_closing_string_for_partial_json", s.closing_string});
    found.push_back({std::string(s.name) + "_complete_json", s.complete});
  }
  return found;
}

// Runs `o` on eight million `[`, whose stack needs at least 32 MiB, with the
// address space limited to what is mapped already plus 8 MiB.
[[noreturn]] void run_out_of_memory(const operation& o) {
  const std::string input(std::size_t{8} << 20, '[');
  leave_8_mib_of_address_space();
  try {
    o.run(input);
  } catch (...) {
    std::_Exit(4);  // exhaustion turned into an exception
  }
  std::_Exit(5);  // exhaustion turned into a result
}

class exhaustion_test : public testing::TestWithParam<operation> {};

TEST_P(exhaustion_test, ends_the_process_after_the_allocation_line) {
  if (sanitized) GTEST_SKIP() << "the address-space limit cannot hold under a sanitizer";
  EXPECT_EXIT(run_out_of_memory(GetParam()), testing::KilledBySignal(SIGABRT),
              testing::MatchesRegex("memory allocation of [1-9][0-9]* bytes failed\n"));
}

INSTANTIATE_TEST_SUITE_P(operations, exhaustion_test, testing::ValuesIn(operations()),
                         [](const testing::TestParamInfo<operation>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------
// Checked size arithmetic: the exact result up to the largest size, the
// native failure "capacity overflow" beyond it.

enum class arithmetic { add, mul };

struct checked_case {
  arithmetic kind;
  std::size_t a;
  std::size_t b;
  std::optional<std::size_t> result;  // nullopt: overflows
  const char* reason;
};

void PrintTo(const checked_case& c, std::ostream* os) { *os << c.reason; }

const checked_case checked_cases[] = {
    {arithmetic::add, size_max, 0, size_max, "adding zero to the largest size"},
    {arithmetic::add, size_max / 2, size_max / 2 + 1, size_max,
     "a sum of exactly the largest size"},
    {arithmetic::add, 0, size_max, size_max, "the larger operand second"},
    {arithmetic::add, size_max, 1, std::nullopt, "one past the largest size"},
    {arithmetic::add, 1, size_max, std::nullopt, "one past, the larger operand second"},
    {arithmetic::add, size_max / 2 + 1, size_max / 2 + 1, std::nullopt, "two halves wrap to zero"},
    {arithmetic::mul, 0, size_max, 0, "zero count"},
    {arithmetic::mul, size_max, 0, 0, "zero size"},
    {arithmetic::mul, size_max, 1, size_max, "the largest size times one"},
    {arithmetic::mul, size_max / 3, 3, size_max, "a product of exactly the largest size"},
    {arithmetic::mul, size_max / 3 + 1, 3, std::nullopt, "one count too many"},
    {arithmetic::mul, std::size_t{1} << 32, std::size_t{1} << 32, std::nullopt,
     "a product that wraps to zero"},
    {arithmetic::mul, size_max / 4 + 1, 4, std::nullopt, "a stack of 32-bit entries too large"},
};

class checked_test : public testing::TestWithParam<checked_case> {};

TEST_P(checked_test, gives_the_result_or_the_capacity_overflow) {
  const checked_case& c = GetParam();
  testing::internal::CaptureStderr();
  std::optional<std::size_t> result;
  std::optional<std::string> failure;
  try {
    result =
        c.kind == arithmetic::add ? kerbrin::checked_add(c.a, c.b) : kerbrin::checked_mul(c.a, c.b);
  } catch (const kerbrin::native_failure& caught) {
    failure = std::string(caught.message());
  }
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, c.result);
  if (c.result) {
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_EQ(written, "");
  } else {
    EXPECT_EQ(failure, "capacity overflow");
    EXPECT_THAT(written, testing::StartsWith("thread '<unnamed>' panicked at 'capacity overflow', "
                                             "core/tests/allocator_test.cpp:"));
  }
}

INSTANTIATE_TEST_SUITE_P(table, checked_test, testing::ValuesIn(checked_cases));

// The standard-library adaptor checks the byte count before it allocates, so
// a count too large for the address space never becomes a small request.
TEST(adaptor_test, too_many_elements_is_the_capacity_overflow) {
  testing::internal::CaptureStderr();
  std::optional<std::string> failure;
  try {
    kerbrin::allocator<char32_t>{}.allocate(size_max / 2);
  } catch (const kerbrin::native_failure& caught) {
    failure = std::string(caught.message());
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(failure, "capacity overflow");
}

}  // namespace
