// The incremental parser's kernels: its byte machine compiled with each skip
// of json/skip.hpp, for the tests, fuzzers and benchmarks, which run them one
// by one. Not installed; callers of the core construct a json_parser without
// one, and it reads with default_json_kernel(). Every kernel gives exactly
// the plain one's reports, byte for byte; they differ only in speed.
//
//   for (const kerbrin::json_kernel& k : kerbrin::available_json_kernels()) {
//     kerbrin::json_parser parser(consumer, kerbrin::json_input::utf8, k);
//   }
//
// Which kernel goes with which scanner is a column of the scanners' list
// (scanner_entry::parser_kernel in kerbrin/scanners.hpp): the choice of
// scanner, by the machine or by KERBRIN_SCANNER, is the parser's choice too.
#pragma once

#include <span>

#include "kerbrin/json_parser.hpp"

namespace kerbrin {

struct json_state;

// Reads the chunk [begin, end) (not empty) into the state; failed when the
// parser has failed on it (error and error_position set). The parser's own
// status, so that its feed can hand the kernel's answer on as it is.
using json_feed_function = json_status (*)(json_state& s, const char* begin,
                                           const char* end) noexcept;

struct json_kernel {
  const char* name;  // "plain", "sse2", "avx2" or "neon"
  json_feed_function feed;
};

// The kernels of this build that the running machine supports, each once,
// the plain one first, in the order of the scanners' list.
std::span<const json_kernel> available_json_kernels() noexcept;

// The kernel of the scanner that active_scanner() runs (the machine's
// choice, or the one KERBRIN_SCANNER names). When the variable is refused,
// this throws native_failure with the scanner's refusal (after its report),
// on every call, as active_scanner() does (an extension module asks
// check_scanner_choice() of kerbrin/scanner_choice.hpp).
const json_kernel& active_json_kernel();

// What a json_parser constructed without a kernel reads with:
// active_json_kernel(), or, when KERBRIN_SCANNER is refused, the kernel of
// the scanner the machine alone would choose. Chosen once per process.
const json_kernel& default_json_kernel() noexcept;

// The kernels of this build, each defined with its skip in json/parser.cpp.
// Use a vectorized one only where available_json_kernels() lists it.
extern const json_kernel plain_json_kernel;
#if defined(__x86_64__)
extern const json_kernel sse2_json_kernel;
extern const json_kernel avx2_json_kernel;
#elif defined(__aarch64__)
extern const json_kernel neon_json_kernel;
#endif

}  // namespace kerbrin
