// The parser's kernels: the byte machine compiled with each skip of
// json/skip.hpp. Not installed; the tests, fuzzers and benchmarks run each
// kernel in turn through this list, and every kernel gives exactly the plain
// one's reports, byte for byte.
//
//   for (const kerbrin::json_kernel& k : kerbrin::available_json_kernels()) {
//     kerbrin::force_json_kernel(&k);
//     kerbrin::json_parser parser(consumer);  // reads with k
//   }
//   kerbrin::force_json_kernel(nullptr);      // back to the default
#pragma once

#include <span>

#include "json/state.hpp"

namespace kerbrin {

struct json_kernel {
  const char* name;  // "plain", "sse2" or "neon"
  json_feed_function feed;
};

// Every kernel of this build, the plain one first; the last is the default.
// All of them run on every CPU of their architecture.
std::span<const json_kernel> available_json_kernels() noexcept;

// Makes the parsers constructed from now on, in any thread, read with
// `kernel` (one of the list), or with the default again for nullptr.
void force_json_kernel(const json_kernel* kernel) noexcept;

}  // namespace kerbrin
