// How native failures are reported and how the process ends when one cannot
// be contained. Only the extension module's entry boundary needs more than
// raise_native_failure, so none of this is installed with the core.
#pragma once

#include <source_location>
#include <string_view>

#include "kerbrin/native_failure.hpp"

namespace kerbrin {

// Throws without a report, for a failure that has been reported already (a
// failure resumed after it travelled through Python code as an exception).
[[noreturn]] void resume_native_failure(
    text message, std::source_location where = std::source_location::current());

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
