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
struct json_kernel;

// Fills an empty `stack` with the closing characters of what `input` leaves
// open and returns false on the malformed outcome, or sets `open_string` and
// returns true.
using scan_function = bool (*)(std::string_view input, closing_stack& stack, bool& open_string);

struct scanner {
  const char* name;  // "plain", "sse2", "avx2", "avx512bw" or "neon", as KERBRIN_SCANNER takes it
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

// The environment variable that forces a scanner by its name.
inline constexpr std::string_view scanner_variable = "KERBRIN_SCANNER";

// The scanner that get_closing_string_for_partial_json and complete_json use,
// chosen once per process by choose_scanner from the machine's support and
// KERBRIN_SCANNER. When the variable names a scanner that is unknown or that
// the machine cannot run, this throws native_failure with choose_scanner's
// refusal (after its report), on every call.
const scanner& active_scanner();

// --- the choice, as data ----------------------------------------------------

// The CPU's maker, from its vendor string.
enum class cpu_vendor { other, intel, amd };
// The instruction sets the scanners need, a bit each.
namespace cpu_feature {
inline constexpr unsigned pclmul = 1u << 0;
inline constexpr unsigned popcnt = 1u << 1;
inline constexpr unsigned bmi1 = 1u << 2;
inline constexpr unsigned bmi2 = 1u << 3;
inline constexpr unsigned avx2 = 1u << 4;
inline constexpr unsigned avx512f = 1u << 5;
inline constexpr unsigned avx512bw = 1u << 6;
inline constexpr unsigned avx512vl = 1u << 7;
}  // namespace cpu_feature
// What the running machine supports, as far as the scanners care: bits of
// cpu_feature, each set only where the OS also saves the registers it uses.
struct cpu_support {
  unsigned features = 0;
  cpu_vendor vendor = cpu_vendor::other;
};

// One scanner of the build: the features it needs, the vendors on which it
// is preferred to the scanners listed before it (a bit per cpu_vendor), and
// the incremental parser's kernel that goes with it (kerbrin/json_kernels.hpp),
// the widest that needs no more than the scanner: choosing a scanner chooses
// the parser's kernel too.
struct scanner_entry {
  const scanner* implementation;
  unsigned needs;
  unsigned preferred_on;
  const json_kernel* parser_kernel;
};
inline constexpr unsigned every_vendor = ~0u;
constexpr unsigned vendor_bit(cpu_vendor vendor) { return 1u << static_cast<unsigned>(vendor); }

// The scanners of this build in order of preference, least preferred first:
// the plain one, then the vectorized ones, narrowest first.
std::span<const scanner_entry> scanner_list() noexcept;

// The outcome of choose_scanner: the scanner and its parser kernel, or
// nullptr and the message that says why the forced one was refused.
struct scanner_choice {
  const scanner* chosen = nullptr;
  const json_kernel* parser_kernel = nullptr;  // the chosen scanner's entry's
  text refusal;
};

// With `forced` empty, the last scanner of scanner_list() whose features
// `cpu` has and which is preferred on its vendor. Otherwise the scanner named
// `forced`, refused when the build has none of that name or `cpu` lacks a
// feature it needs.
scanner_choice choose_scanner(const cpu_support& cpu, std::string_view forced);

// What the running machine supports, asked once.
const cpu_support& detected_support() noexcept;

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
