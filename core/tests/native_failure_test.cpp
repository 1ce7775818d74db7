// Native failures: what is thrown, what is reported on standard error, and the
// two ways of ending the process at once.
#include "kerbrin/native_failure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <ostream>
#include <source_location>
#include <string>
#include <vector>

#include "failure_report.hpp"
#include "kerbrin/allocator.hpp"
#include "kerbrin/native_failure_report.hpp"

namespace {

using kerbrin_test::backtrace_pattern;
using kerbrin_test::note_line;
using kerbrin_test::regex_literal;
using kerbrin_test::report_line;

constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();

void set_backtrace_variable(const char* value) {
  if (value == nullptr) {
    ::unsetenv("KERBRIN_BACKTRACE");
  } else {
    ::setenv("KERBRIN_BACKTRACE", value, 1);
  }
}

// A report depends on what this process reported before, so each test that
// looks at whole reports runs its statement in a freshly started process
// ("threadsafe" style re-executes the test binary; "fast" would fork this one,
// reports and all).
class fresh_process_test : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// ---------------------------------------------------------------------------
// Every way of raising throws a native_failure with the message and the place
// it was raised at; all but the resume report that place first.

struct raise_case {
  const char* reason;
  void (*raise)(std::source_location where);
  const char* message;
  bool reported;
};

void PrintTo(const raise_case& c, std::ostream* os) { *os << c.reason; }

const raise_case raise_cases[] = {
    {"raise_native_failure",
     [](std::source_location where) { kerbrin::raise_native_failure("capacity overflow", where); },
     "capacity overflow", true},
    {"capacity_overflow", [](std::source_location where) { kerbrin::capacity_overflow(where); },
     "capacity overflow", true},
    {"checked_mul of two halves of the address space",
     [](std::source_location where) {
       kerbrin::checked_mul(std::size_t{1} << 32, std::size_t{1} << 32, where);
     },
     "capacity overflow", true},
    {"checked_add past the largest size",
     [](std::source_location where) { kerbrin::checked_add(size_max, 1, where); },
     "capacity overflow", true},
    {"a message of the module's own",
     [](std::source_location where) {
       kerbrin::raise_native_failure("Python API call failed", where);
     },
     "Python API call failed", true},
    {"resume_native_failure",
     [](std::source_location where) { kerbrin::resume_native_failure("resumed", where); },
     "resumed", false},
};

// The failure that `raise` throws, and what it wrote to standard error.
struct raised {
  std::optional<kerbrin::native_failure> failure;
  std::string written;
};

template <class Raise>
raised catch_failure(Raise raise) {
  raised out;
  testing::internal::CaptureStderr();
  try {
    raise();
  } catch (const kerbrin::native_failure& failure) {
    out.failure.emplace(failure);
  }
  out.written = testing::internal::GetCapturedStderr();
  return out;
}

void expect_place(const kerbrin::native_failure& failure, const std::source_location& where) {
  EXPECT_STREQ(failure.where().file_name(), where.file_name());
  EXPECT_EQ(failure.where().line(), where.line());
  EXPECT_EQ(failure.where().column(), where.column());
}

class raise_test : public testing::TestWithParam<raise_case> {};

TEST_P(raise_test, throws_the_message_and_the_place) {
  const raise_case& c = GetParam();
  const std::source_location where = std::source_location::current();
  const raised r = catch_failure([&] { c.raise(where); });
  ASSERT_TRUE(r.failure.has_value());
  EXPECT_EQ(r.failure->message(), c.message);
  expect_place(*r.failure, where);
  // Whether the note follows depends on what this process reported before;
  // whole reports are checked in fresh processes below.
  if (c.reported) {
    EXPECT_THAT(r.written, testing::StartsWith(report_line(c.message, where)));
  } else {
    EXPECT_EQ(r.written, "");
  }
}

INSTANTIATE_TEST_SUITE_P(table, raise_test, testing::ValuesIn(raise_cases));

// The default argument puts the caller's place into the failure, its file
// named relative to the project root whichever directory the build started in.
TEST(raise_place_test, defaults_to_the_place_of_the_call) {
  std::uint_least32_t line = 0;
  const raised r = catch_failure([&] {
    line = __LINE__ + 1;
    kerbrin::capacity_overflow();
  });
  ASSERT_TRUE(r.failure.has_value());
  EXPECT_STREQ(r.failure->where().file_name(), "core/tests/native_failure_test.cpp");
  EXPECT_EQ(r.failure->where().line(), line);
}

// ---------------------------------------------------------------------------
// Whole reports of a process: the note after the first report only, a stack
// trace after each when KERBRIN_BACKTRACE asks for one, nothing for a resumed
// failure.

enum class step { raise, resume };
enum class line { report, note, backtrace };

struct sequence_case {
  const char* reason;
  const char* backtrace;  // KERBRIN_BACKTRACE, unset when null
  std::vector<step> steps;
  std::vector<line> output;  // `report` stands for the next raised failure's report
};

void PrintTo(const sequence_case& c, std::ostream* os) { *os << c.reason; }

const sequence_case sequence_cases[] = {
    {"a report, then the note", nullptr, {step::raise}, {line::report, line::note}},
    {"the note follows the first report only",
     nullptr,
     {step::raise, step::raise, step::raise},
     {line::report, line::note, line::report, line::report}},
    {"0 asks for no stack trace",
     "0",
     {step::raise, step::raise},
     {line::report, line::note, line::report}},
    {"1 asks for a stack trace instead of the note",
     "1",
     {step::raise},
     {line::report, line::backtrace}},
    {"a stack trace follows every report",
     "1",
     {step::raise, step::raise},
     {line::report, line::backtrace, line::report, line::backtrace}},
    {"any value but 0 asks for a stack trace",
     "full",
     {step::raise},
     {line::report, line::backtrace}},
    {"a resumed failure writes nothing", nullptr, {step::resume}, {}},
    {"nor does it count as the first report",
     nullptr,
     {step::resume, step::raise},
     {line::report, line::note}},
};

class sequence_test : public fresh_process_test,
                      public testing::WithParamInterface<sequence_case> {};

[[noreturn]] void run_steps(const sequence_case& c, std::source_location where) {
  set_backtrace_variable(c.backtrace);
  int raised = 0;
  for (const step s : c.steps) {
    try {
      if (s == step::raise) {
        kerbrin::raise_native_failure("failure " + std::to_string(raised++), where);
      } else {
        kerbrin::resume_native_failure("resumed", where);
      }
    } catch (const kerbrin::native_failure&) {
    }
  }
  std::exit(0);
}

TEST_P(sequence_test, writes_exactly_the_reports) {
  const sequence_case& c = GetParam();
  const std::source_location where = std::source_location::current();
  std::string expected;
  int reported = 0;
  for (const line l : c.output) {
    switch (l) {
      case line::report:
        expected += regex_literal(report_line("failure " + std::to_string(reported++), where));
        break;
      case line::note:
        expected += regex_literal(note_line);
        break;
      case line::backtrace:
        expected += backtrace_pattern;
        break;
    }
  }
  if (expected.empty()) expected = "^$";  // gtest rejects an empty pattern
  EXPECT_EXIT(run_steps(c, where), testing::ExitedWithCode(0), testing::MatchesRegex(expected));
}

INSTANTIATE_TEST_SUITE_P(table, sequence_test, testing::ValuesIn(sequence_cases));

// The report of the core's own failure, as a fresh process writes it.
TEST_F(fresh_process_test, reports_a_capacity_overflow_with_the_note) {
  const std::source_location where = std::source_location::current();
  EXPECT_EXIT(
      {
        set_backtrace_variable(nullptr);
        try {
          kerbrin::checked_mul(size_max, 2, where);
        } catch (const kerbrin::native_failure&) {
          std::exit(0);
        }
        std::exit(1);
      },
      testing::ExitedWithCode(0),
      testing::Eq(report_line("capacity overflow", where) + std::string(note_line)));
}

// ---------------------------------------------------------------------------
// Ending the process at once.

class abort_test : public fresh_process_test, public testing::WithParamInterface<const char*> {};

// The report of the trap's failure, always a full stack trace whatever the
// environment asks for, never the note, then the last line; then SIGABRT.
TEST_P(abort_test, reports_with_a_stack_trace_then_aborts) {
  const std::source_location where = std::source_location::current();
  const std::string expected = regex_literal(report_line("uncaught panic at ffi boundary", where)) +
                               backtrace_pattern +
                               regex_literal("thread panicked while panicking. aborting.\n");
  EXPECT_EXIT(
      {
        set_backtrace_variable(GetParam());
        kerbrin::abort_while_panicking("uncaught panic at ffi boundary", where);
      },
      testing::KilledBySignal(SIGABRT), testing::MatchesRegex(expected));
}

INSTANTIATE_TEST_SUITE_P(backtrace_variable, abort_test, testing::Values(nullptr, "0", "1"),
                         [](const testing::TestParamInfo<const char*>& info) -> std::string {
                           return info.param == nullptr ? "unset"
                                                        : std::string("set_to_") + info.param;
                         });

TEST_F(fresh_process_test, fatal_runtime_error_writes_its_line_then_aborts) {
  EXPECT_EXIT(kerbrin::fatal_runtime_error("native code cannot catch foreign exceptions"),
              testing::KilledBySignal(SIGABRT),
              testing::Eq("fatal runtime error: native code cannot catch foreign exceptions\n"));
}

}  // namespace
