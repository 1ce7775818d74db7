// What the tests expect on standard error when native code fails.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace kerbrin_test {

// "file:line:column", as a report names a place.
inline std::string place(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

// The first line of the report of a native failure raised at `where`.
inline std::string report_line(std::string_view message, const std::source_location& where) {
  return "thread '<unnamed>' panicked at '" + std::string(message) + "', " + place(where) + "\n";
}

inline constexpr std::string_view note_line =
    "note: run with `KERBRIN_BACKTRACE=1` environment variable to display a backtrace\n";

// `text` as a POSIX extended regular expression that matches exactly it.
inline std::string regex_literal(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A stack trace: its heading, then at least one frame, each on a line that
// ends in its address (the form glibc's backtrace_symbols_fd writes), so that
// no other line of a report passes for a frame.
inline const std::string backtrace_pattern = "stack backtrace:\n([^\n]*\\[0x[0-9a-f]+\\]\n)+";

}  // namespace kerbrin_test
