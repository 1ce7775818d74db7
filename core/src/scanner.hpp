// The scanners the core can run, and the choice of one of them for this
// process. Every scanner gives exactly the plain scanner's results.
#pragma once

#include <optional>
#include <string_view>

#include "compact_closing_stack.hpp"
#include "kerbrin/core.hpp"
#include "kerbrin/scanners.hpp"

namespace kerbrin {

// The byte-at-a-time reference scan.
std::optional<text> plain_closing_string(std::string_view input);

// `input` followed by `closing`, the input copied once.
text completion_of(std::string_view input, const text& closing);

// The vectorized scans, one per instruction set: each fills an empty `stack`
// and returns false on the malformed outcome, or sets `open_string` and
// returns true. Call one only where available_scanners() lists it.
using block_scan = bool (*)(std::string_view input, compact_closing_stack& stack, bool& open_string);
#if defined(__x86_64__)
bool sse2_scan(std::string_view input, compact_closing_stack& stack, bool& open_string);
bool avx2_scan(std::string_view input, compact_closing_stack& stack, bool& open_string);
bool avx512_scan(std::string_view input, compact_closing_stack& stack, bool& open_string);
#elif defined(__aarch64__)
bool neon_scan(std::string_view input, compact_closing_stack& stack, bool& open_string);
#endif

}  // namespace kerbrin
