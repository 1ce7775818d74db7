// The plain scanner.
#include <string_view>

#include "closing_stack.hpp"
#include "kerbrin/scanners.hpp"
#include "scan/begin.hpp"
#include "scan/operations.hpp"

namespace kerbrin {

// The scan reads bytes, not decoded code points, and is still exact: every
// character it acts on (`"`, `\`, `[`, `]`, `{`, `}`) is ASCII, and no byte of
// a multi-byte UTF-8 sequence is below 0x80, so no such byte is ever taken for
// one of them. An escaped multi-byte character clears `escaped` on its lead
// byte; its continuation bytes are then ordinary characters inside the
// string, as the whole character would be.
bool scan_bytes(std::string_view bytes, closing_stack& stack, bool& in_string, bool& escaped) {
  for (const char c : bytes) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        escaped = true;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;  // `escaped` is false outside strings
        break;
      case '[':
        stack.push(U']');
        break;
      case '{':
        stack.push(U'}');
        break;
      case ']':
      case '}':
        if (stack.empty() || stack.pop() != static_cast<char32_t>(c)) return false;
        break;
      default:
        break;  // outside a string everything else, a backslash included, is passed over
    }
  }
  return true;
}

namespace {

bool plain_scan(std::string_view input, closing_stack& stack, bool& open_string) {
  bool in_string = false;  // past an opening quote and not past its closing one
  bool escaped = false;    // in a string, the previous character was an unescaped backslash
  if (!scan_bytes(input, stack, in_string, escaped)) return false;
  // `escaped` is not consulted: a text ending in a backslash inside a string
  // gets the same single quote as any other open string.
  open_string = in_string;
  return true;
}

}  // namespace

constinit const scanner plain_scanner = scanner_of<&plain_scan>("plain");

}  // namespace kerbrin

#include "scan/end.hpp"
