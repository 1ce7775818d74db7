// NEON, part of every aarch64 CPU: 16 bytes in a vector and the primitives
// on them that the parser's skip (json/skip.hpp) is made of. Compiled for
// the baseline, with no target region.
#pragma once

#include <arm_neon.h>

#include <cstdint>

namespace kerbrin {
namespace simd {

// 16 bytes in a vector. A comparison gives lanes of the same type: all ones
// where it holds, zero elsewhere.
struct neon_bytes {
  static constexpr int width = 16;
  uint8x16_t v;

  [[gnu::always_inline]] static neon_bytes load(const void* p) noexcept {
    return {vld1q_u8(static_cast<const std::uint8_t*>(p))};
  }
  [[gnu::always_inline]] neon_bytes eq(char c) const noexcept {
    return {vceqq_u8(v, vdupq_n_u8(static_cast<std::uint8_t>(c)))};
  }
  // The bytes below c, both taken as signed.
  [[gnu::always_inline]] neon_bytes signed_below(char c) const noexcept {
    return {vcltq_s8(vreinterpretq_s8_u8(v), vdupq_n_s8(static_cast<std::int8_t>(c)))};
  }
  [[gnu::always_inline]] neon_bytes unsigned_below(char c) const noexcept {
    return {vcltq_u8(v, vdupq_n_u8(static_cast<std::uint8_t>(c)))};
  }
  [[gnu::always_inline]] neon_bytes operator|(neon_bytes o) const noexcept {
    return {vorrq_u8(v, o.v)};
  }
  [[gnu::always_inline]] neon_bytes operator~() const noexcept { return {vmvnq_u8(v)}; }
  // The index of the first lane set, 16 when none is. NEON has no movemask:
  // shifting each 16-bit pair right by 4 and narrowing keeps 4 bits of every
  // byte, so a lane set is a nibble of ones in a 64-bit word, and its index
  // is the word's trailing zeros over 4.
  [[gnu::always_inline]] unsigned first() const noexcept {
    const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(v), 4);
    const std::uint64_t word = vget_lane_u64(vreinterpret_u64_u8(nibbles), 0);
    return word == 0 ? 16u : static_cast<unsigned>(__builtin_ctzll(word)) / 4;
  }
};

// Byte counters: add(lanes) adds one where a lane is set, take() gives the
// sum of the counters and clears them (a counter holds 255 at most).
struct neon_tally {
  uint8x16_t counters = vdupq_n_u8(0);
  [[gnu::always_inline]] void add(neon_bytes lanes) noexcept {
    counters = vsubq_u8(counters, lanes.v);
  }
  [[gnu::always_inline]] std::uint64_t take() noexcept {
    const std::uint64_t sum = vaddlvq_u8(counters);
    counters = vdupq_n_u8(0);
    return sum;
  }
};

}  // namespace simd
}  // namespace kerbrin
