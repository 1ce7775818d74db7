// Native failure: the one way native code abandons an operation it cannot
// finish. It unwinds to the entry boundary of the extension module, which
// turns it into a Python exception; code that has no boundary above it (the
// core used on its own) sees an ordinary C++ exception.
//
// Every failure is reported on standard error where it is raised, before it
// unwinds, so the report shows the place of the fault and not the place where
// it was caught:
//
//   thread '<unnamed>' panicked at 'capacity overflow', core/src/lib.cpp:42:17
//   note: run with `KERBRIN_BACKTRACE=1` environment variable to display a backtrace
//
// The note follows the first report of the process only. With
// KERBRIN_BACKTRACE set (to anything but "0") a stack trace follows every
// report instead.
#pragma once

#include <any>
#include <source_location>
#include <string>
#include <string_view>

namespace kerbrin {

// The environment variable that asks for a stack trace after each report.
inline constexpr std::string_view backtrace_variable = "KERBRIN_BACKTRACE";

// What stands for the message of a failure whose payload is not text, in its
// report and in the exception that Python code sees.
inline constexpr std::string_view non_text_payload_message =
    "kerbrin failed in native code with a payload that is not text";

// Deliberately not derived from std::exception: a generic handler for
// std::exception somewhere between the fault and the boundary must not be able
// to swallow it.
class native_failure {
 public:
  native_failure(std::any payload, std::source_location where)
      : payload_(owned_text(std::move(payload))), where_(where) {}

  // The message when the payload is text (std::string or const char*), null
  // for any other payload.
  const std::string* text() const noexcept { return std::any_cast<std::string>(&payload_); }
  const std::any& payload() const noexcept { return payload_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  // A constant text (`std::any("...")` holds a const char*) is kept as an
  // owned one, so that text() finds the message whichever way it came.
  static std::any owned_text(std::any payload) {
    if (const char* const* constant = std::any_cast<const char*>(&payload); constant && *constant) {
      return std::string(*constant);
    }
    return payload;
  }

  std::any payload_;
  std::source_location where_;
};

// Reports the failure on standard error, then throws it.
[[noreturn]] void raise_native_failure(
    std::string message, std::source_location where = std::source_location::current());

// The same with a payload that is not text; the module never raises one, but
// the boundary must cope with it.
[[noreturn]] void raise_native_failure_with_payload(
    std::any payload, std::source_location where = std::source_location::current());

// Throws without a report, for a failure that has been reported already (a
// failure resumed after it travelled through Python code as an exception).
[[noreturn]] void resume_native_failure(
    std::string message, std::source_location where = std::source_location::current());

// The abort sequence for a failure that cannot be contained: reports `message`
// at `where` followed by a full stack trace, writes
// "thread panicked while panicking. aborting." and ends the process at once,
// with no unwinding and no exit handlers.
[[noreturn]] void abort_while_panicking(std::string_view message,
                                        std::source_location where) noexcept;

// Writes "fatal runtime error: {message}" and ends the process at once.
[[noreturn]] void fatal_runtime_error(std::string_view message) noexcept;

// Writes `text` to the process's standard error stream (descriptor 2)
// directly, retrying short writes; never goes through any buffered stream.
void write_to_stderr(std::string_view text) noexcept;

}  // namespace kerbrin
