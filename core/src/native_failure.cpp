#include "kerbrin/native_failure.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace kerbrin {
namespace {

std::atomic<bool> reported_before{false};

bool backtrace_requested() noexcept {
  const char* value = std::getenv(backtrace_variable.data());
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

std::string report_line(std::string_view message, const std::source_location& where) {
  std::string line = "thread '<unnamed>' panicked at '";
  line.append(message);
  line.append("', ");
  line.append(where.file_name());
  line.push_back(':');
  line.append(std::to_string(where.line()));
  line.push_back(':');
  line.append(std::to_string(where.column()));
  line.push_back('\n');
  return line;
}

void report(std::string_view message, const std::source_location& where) {
  write_to_stderr(report_line(message, where));
  const bool first = !reported_before.exchange(true);
  if (backtrace_requested()) {
    write_backtrace();
  } else if (first) {
    std::string note = "note: run with `";
    note.append(backtrace_variable);
    note.append("=1` environment variable to display a backtrace\n");
    write_to_stderr(note);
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
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void raise_native_failure(std::string message, std::source_location where) {
  report(message, where);
  throw native_failure(std::move(message), where);
}

void raise_native_failure_with_payload(std::any payload, std::source_location where) {
  native_failure failure(std::move(payload), where);
  const std::string* text = failure.text();
  report(text != nullptr ? std::string_view(*text) : non_text_payload_message, where);
  throw failure;
}

void resume_native_failure(std::string message, std::source_location where) {
  throw native_failure(std::move(message), where);
}

void abort_while_panicking(std::string_view message, std::source_location where) noexcept {
  try {
    write_to_stderr(report_line(message, where));
  } catch (...) {
    write_to_stderr("thread '<unnamed>' panicked\n");
  }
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
