/*
 * Turns a failure into text on stderr, followed by either a native_failure exception or an abort.
 * Raising reports first and throws second, resuming throws without any output, and the two
 * aborting paths print and never return. The one piece of shared state is the flag that limits the
 * backtrace hint to a single report.
 */
#include "kerbrin/native_failure.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "kerbrin/native_failure_report.hpp"

namespace kerbrin {
namespace {

std::atomic<bool> reported_before{false};

bool backtrace_requested() noexcept {
  const char* value = std::getenv(backtrace_variable.data());
  // Unset or exactly "0" means no; an empty value or "00" means yes.
  return value != nullptr && std::string_view(value) != "0";
}

void write_backtrace() noexcept {
  write_to_stderr("stack backtrace:\n");
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  // Writes straight to the descriptor and allocates nothing, so it also works
  // after the allocator has given up.
  ::backtrace_symbols_fd(frames, count, 2);
}

void write_decimal(unsigned value) noexcept {
  char digits[16];
  // No terminator is written, so the length comes from the end pointer: 120 gives digits + 3.
  const char* end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  write_to_stderr(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Written piece by piece, with nothing allocated: the abort sequence also
// reports a failure whose cause may be an exhausted heap.
void write_report_line(std::string_view message, const std::source_location& where) noexcept {
  write_to_stderr("thread '<unnamed>' panicked at '");
  write_to_stderr(message);
  write_to_stderr("', ");
  write_to_stderr(where.file_name());
  write_to_stderr(":");
  write_decimal(where.line());
  write_to_stderr(":");
  write_decimal(where.column());
  write_to_stderr("\n");
}

void report(std::string_view message, const std::source_location& where) noexcept {
  write_report_line(message, where);
  // The exchange runs even when a backtrace is requested, so that first report uses up the hint
  // too. Of several threads reporting at once, exactly one sees false.
  const bool first = !reported_before.exchange(true);
  if (backtrace_requested()) {
    write_backtrace();
  } else if (first) {
    write_to_stderr("note: run with `");
    write_to_stderr(backtrace_variable);
    write_to_stderr("=1` environment variable to display a backtrace\n");
  }
}

}  // namespace

void write_to_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(2, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    // A write may take only part of the text: after 4 of 10 bytes, the loop goes on with the other
    // 6.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void raise_native_failure(std::string_view message, std::source_location where) {
  report(message, where);
  throw native_failure(text(message), where);
}

void resume_native_failure(text message, std::source_location where) {
  throw native_failure(std::move(message), where);
}

void abort_while_panicking(std::string_view message, std::source_location where) noexcept {
  // Unlike report, this path prints the backtrace whatever the environment says and leaves the
  // hint flag alone.
  write_report_line(message, where);
  write_backtrace();
  write_to_stderr("thread panicked while panicking. aborting.\n");
  std::abort();
}

void fatal_runtime_error(std::string_view message) noexcept {
  write_to_stderr("fatal runtime error: ");
  write_to_stderr(message);
  write_to_stderr("\n");
  std::abort();
}

}  // namespace kerbrin
