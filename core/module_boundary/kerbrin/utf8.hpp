// The UTF-8 form of a code point, written once for the parser (the characters
// of \u escapes) and for the extension modules (a Python `str`'s code units
// on their way to the parser).
#pragma once

#include <cstdint>

namespace kerbrin {

// Writes the UTF-8 form of `code` (below 0x110000) at `out`, one to four
// bytes, and returns the end of what it wrote. A surrogate (U+D800 to U+DFFF)
// gets its three-byte form, as Python's "surrogatepass" error handler writes
// it and as the parser's utf8_with_surrogates input holds it.
[[gnu::always_inline]] inline char* write_utf8(std::uint32_t code, char* out) noexcept {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code >> 18));
    *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

}  // namespace kerbrin
