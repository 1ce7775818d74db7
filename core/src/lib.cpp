// The plain scanner and the completion built on any scanner.
#include <optional>
#include <string_view>

#include "closing_stack.hpp"
#include "kerbrin/core.hpp"
#include "scanner.hpp"

namespace kerbrin {

// The scan reads bytes, not decoded code points, and is still exact: every
// character it acts on (`"`, `\`, `[`, `]`, `{`, `}`) is ASCII, and no byte of
// a multi-byte UTF-8 sequence is below 0x80, so no such byte is ever taken for
// one of them. An escaped multi-byte character clears `escaped` on its lead
// byte; its continuation bytes are then ordinary characters inside the
// string, as the whole character would be.
std::optional<text> plain_closing_string(std::string_view input) {
  closing_stack stack;
  bool in_string = false;  // past an opening quote and not past its closing one
  bool escaped = false;    // in a string, the previous character was an unescaped backslash
  for (const char c : input) {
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
        if (stack.empty() || stack.pop() != static_cast<char32_t>(c)) return std::nullopt;
        break;
      default:
        break;  // outside a string everything else, a backslash included, is passed over
    }
  }
  // `escaped` is not consulted: a text ending in a backslash inside a string
  // gets the same single quote as any other open string.
  if (in_string) stack.push(U'"');
  return stack.to_closing_string();
}

text completion_of(std::string_view input, const text& closing) {
  const std::size_t length = checked_add(input.size(), closing.size());
  text out;
  if (length > out.max_size()) capacity_overflow();
  out.reserve(length);
  out.append(input.data(), input.size());
  out.append(closing);
  return out;
}

std::optional<text> get_closing_string_for_partial_json(std::string_view input) {
  return active_scanner().closing_string(input);
}

std::optional<text> complete_json(std::string_view input) { return active_scanner().complete(input); }

namespace reference {

std::optional<text> get_closing_string_for_partial_json(std::string_view input) {
  return plain_closing_string(input);
}

std::optional<text> complete_json(std::string_view input) {
  std::optional<text> closing = plain_closing_string(input);
  if (!closing) return std::nullopt;
  return completion_of(input, *closing);
}

}  // namespace reference
}  // namespace kerbrin
