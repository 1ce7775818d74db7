// The closing-string scanners of this build: the list that tests, benchmarks
// and fuzzers run one by one. Not installed; callers of the core use
// core.hpp. Every scanner gives exactly the plain scanner's results, byte for
// byte; they differ only in speed.
//
//   for (const kerbrin::scanner& s : kerbrin::available_scanners()) {
//     std::optional<kerbrin::text> closing = s.closing_string(input);
//   }
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "kerbrin/core.hpp"

namespace kerbrin {

class closing_stack;

// Fills an empty `stack` with the closing characters of what `input` leaves
// open and returns false on the malformed outcome, or sets `open_string` and
// returns true.
using scan_function = bool (*)(std::string_view input, closing_stack& stack, bool& open_string);

struct scanner {
  const char* name;  // "plain", "sse2", "avx2", "avx512bw" or "neon"
  // The scan that the two operations are made of.
  scan_function scan;
  // As get_closing_string_for_partial_json.
  std::optional<text> (*closing_string)(std::string_view input);
  // As complete_json.
  std::optional<text> (*complete)(std::string_view input);
};

// Every scanner that this build has and the running machine (CPU and OS)
// supports: the plain one first (the byte-at-a-time reference that the others
// are checked against), then the vectorized ones, narrowest first.
std::span<const scanner> available_scanners() noexcept;

// The scanner that get_closing_string_for_partial_json and complete_json use,
// chosen once per process: the AVX-512 one on an Intel CPU that has it, else
// AVX2 where the machine has it (on AMD too when it has AVX-512), else the
// widest one listed (see dispatch.cpp for why).
const scanner& active_scanner() noexcept;

// The plain scan, one byte at a time, continued from `in_string` and
// `escaped`, which it updates; the vectorized scans finish a block with it
// when its masks cannot be trusted.
bool scan_bytes(std::string_view bytes, closing_stack& stack, bool& in_string, bool& escaped);

// The scanners of this build, each defined in its own file. Use a vectorized
// one only where available_scanners() lists it.
extern const scanner plain_scanner;
#if defined(__x86_64__)
extern const scanner sse2_scanner;
extern const scanner avx2_scanner;
extern const scanner avx512_scanner;
#elif defined(__aarch64__)
extern const scanner neon_scanner;
#endif

}  // namespace kerbrin
