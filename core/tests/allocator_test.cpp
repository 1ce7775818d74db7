// The core's allocator: a failed allocation ends the process after one line,
// inside the core as well as when called directly, and a size that does not
// fit is the native failure "capacity overflow".
#include "kerbrin/allocator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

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

// A request the system cannot meet names the size that was asked for.
class refused_request_test : public testing::TestWithParam<std::size_t> {};

TEST_P(refused_request_test, names_the_requested_size) {
  if (sanitized) GTEST_SKIP() << "a sanitizer's malloc does not return null";
  const std::size_t size = GetParam();
  EXPECT_EXIT(kerbrin::allocate_or_abort(size), testing::KilledBySignal(SIGABRT),
              testing::Eq("memory allocation of " + std::to_string(size) + " bytes failed\n"));
}

INSTANTIATE_TEST_SUITE_P(sizes, refused_request_test,
                         testing::Values(size_max, size_max / 2 + 1));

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
    found.push_back({std::string(s.name) + "_get_closing_string_for_partial_json", s.closing_string});
    found.push_back({std::string(s.name) + "_complete_json", s.complete});
  }
  return found;
}

std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `o` on eight million `[`, whose stack needs at least 32 MiB, with the
// address space limited to what is mapped already plus 8 MiB.
[[noreturn]] void run_out_of_memory(const operation& o) {
  const std::string input(std::size_t{8} << 20, '[');
  const std::size_t mapped = mapped_bytes();
  rlimit limit{};
  if (mapped == 0 || ::getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  limit.rlim_cur = mapped + (std::size_t{8} << 20);
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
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
    {arithmetic::add, size_max / 2, size_max / 2 + 1, size_max, "a sum of exactly the largest size"},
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
    result = c.kind == arithmetic::add ? kerbrin::checked_add(c.a, c.b) : kerbrin::checked_mul(c.a, c.b);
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
