// The closing-string scanners of this build, for tests, benchmarks and
// fuzzers; callers of the core use core.hpp. Every scanner gives exactly the
// plain scanner's results, byte for byte; they differ only in speed.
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

struct scanner {
  const char* name;  // "plain", "sse2", "avx2", "avx512bw" or "neon"
  // As get_closing_string_for_partial_json.
  std::optional<text> (*closing_string)(std::string_view input);
  // As complete_json.
  std::optional<text> (*complete)(std::string_view input);
};

// Every scanner that this build has and the running machine (CPU and OS)
// supports: the plain one first, then the vectorized ones from the slowest to
// the fastest.
std::span<const scanner> available_scanners() noexcept;

// The scanner that get_closing_string_for_partial_json and complete_json use:
// the fastest available one, chosen once per process.
const scanner& active_scanner() noexcept;

}  // namespace kerbrin
