// The prefix XOR by shifts, for the instruction sets whose baseline has no
// carry-less multiply (SSE2, NEON): after the step with shift k every bit
// holds the XOR of the 2k bits ending at it, so bit i of the result is the
// XOR of bits 0..i of x.
#pragma once

#include <cstdint>

namespace kerbrin {
namespace simd {

[[gnu::always_inline]] inline std::uint64_t shifted_prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace simd
}  // namespace kerbrin
