// Native failure: the one way native code abandons an operation it cannot
// finish. It unwinds to the entry boundary of the extension module, which
// turns it into a Python exception; code that has no boundary above it (the
// core used on its own) sees an ordinary C++ exception.
//
// Every failure is reported on standard error where it is raised, before it
// unwinds, so the report shows the place of the fault and not the place where
// it was caught. For a closing string too long to represent, the place is
// where closing_stack::closing_string asked for it:
//
//   thread '<unnamed>' panicked at 'capacity overflow', core/src/closing_stack.cpp:{line}:{column}
//   note: run with `KERBRIN_BACKTRACE=1` environment variable to display a backtrace
//
// The note follows the first report of the process only. With
// KERBRIN_BACKTRACE set (to anything but "0") a stack trace follows every
// report instead.
#pragma once

#include <source_location>
#include <string_view>
#include <utility>

#include "kerbrin/core.hpp"

namespace kerbrin {

// The environment variable that asks for a stack trace after each report.
inline constexpr std::string_view backtrace_variable = "KERBRIN_BACKTRACE";

// Deliberately not derived from std::exception: a generic handler for
// std::exception somewhere between the fault and the boundary must not be able
// to swallow it. Its message is a `text`, so that making it can only fail the
// way every allocation of the core fails: by ending the process.
class native_failure {
 public:
  native_failure(text message, std::source_location where) noexcept
      : message_(std::move(message)), where_(where) {}

  const text& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  text message_;
  std::source_location where_;
};

// Reports the failure on standard error, then throws it.
[[noreturn]] void raise_native_failure(
    std::string_view message, std::source_location where = std::source_location::current());

}  // namespace kerbrin
