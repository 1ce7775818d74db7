// NEON, part of every aarch64 CPU: 16 bytes in a vector and the primitives on
// them, and 64 bytes in four such vectors for the closing-string scan's
// blocks. The parser's skip (json/skip.hpp) reads with the first, the scan
// (scan/block_scan.hpp) with the second. Compiled for the baseline, with no
// target region.
#pragma once

#include <arm_neon.h>

#include <cstdint>

#include "simd/prefix_xor.hpp"

namespace kerbrin {
namespace simd {

// 16 bytes in a vector. A comparison gives lanes of the same type: all ones
// where it holds, zero elsewhere.
struct neon_bytes {
  static constexpr int width = 16;
  uint8x16_t v;

  [[gnu::always_inline]] static neon_bytes load(const void* p) {
    return {vld1q_u8(static_cast<const std::uint8_t*>(p))};
  }
  // Every byte ORed with m.
  [[gnu::always_inline]] neon_bytes set_bits(std::uint8_t m) const {
    return {vorrq_u8(v, vdupq_n_u8(m))};
  }
  [[gnu::always_inline]] neon_bytes eq(char c) const {
    return {vceqq_u8(v, vdupq_n_u8(static_cast<std::uint8_t>(c)))};
  }
  // The bytes below c, both taken as signed.
  [[gnu::always_inline]] neon_bytes signed_below(char c) const {
    return {vcltq_s8(vreinterpretq_s8_u8(v), vdupq_n_s8(static_cast<std::int8_t>(c)))};
  }
  [[gnu::always_inline]] neon_bytes unsigned_below(char c) const {
    return {vcltq_u8(v, vdupq_n_u8(static_cast<std::uint8_t>(c)))};
  }
  [[gnu::always_inline]] neon_bytes operator|(neon_bytes o) const { return {vorrq_u8(v, o.v)}; }
  [[gnu::always_inline]] neon_bytes operator~() const { return {vmvnq_u8(v)}; }
  // The index of the first lane set, 16 when none is. NEON has no movemask:
  // shifting each 16-bit pair right by 4 and narrowing keeps 4 bits of every
  // byte, so a lane set is a nibble of ones in a 64-bit word, and its index
  // is the word's trailing zeros over 4.
  [[gnu::always_inline]] unsigned first() const {
    const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(v), 4);
    const std::uint64_t word = vget_lane_u64(vreinterpret_u64_u8(nibbles), 0);
    return word == 0 ? 16u : static_cast<unsigned>(__builtin_ctzll(word)) / 4;
  }
};

// Byte counters: add(lanes) adds one where a lane is set, take() gives the
// sum of the counters and clears them (a counter holds 255 at most).
struct neon_tally {
  uint8x16_t counters = vdupq_n_u8(0);
  [[gnu::always_inline]] void add(neon_bytes lanes) { counters = vsubq_u8(counters, lanes.v); }
  [[gnu::always_inline]] std::uint64_t take() {
    const std::uint64_t sum = vaddlvq_u8(counters);
    counters = vdupq_n_u8(0);
    return sum;
  }
};

// The lanes of 64 bytes, bytes 16k to 16k + 15 in vector k.
struct neon_lanes64 {
  neon_bytes v[4];

  [[gnu::always_inline]] neon_lanes64 operator|(const neon_lanes64& o) const {
    return {{v[0] | o.v[0], v[1] | o.v[1], v[2] | o.v[2], v[3] | o.v[3]}};
  }
  // Bit i set where lane i is. NEON has no movemask: keep one distinct bit
  // per byte of each vector, then three rounds of pairwise addition fold 64
  // bytes into 8, byte j of the sum holding the bits of input bytes 8j to
  // 8j + 7.
  [[gnu::always_inline]] std::uint64_t bits() const {
    const uint8x16_t weight = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t s0 = vpaddq_u8(vandq_u8(v[0].v, weight), vandq_u8(v[1].v, weight));
    const uint8x16_t s1 = vpaddq_u8(vandq_u8(v[2].v, weight), vandq_u8(v[3].v, weight));
    const uint8x16_t s2 = vpaddq_u8(s0, s1);
    const uint8x16_t s3 = vpaddq_u8(s2, s2);
    return vgetq_lane_u64(vreinterpretq_u64_u8(s3), 0);
  }
};

// 64 bytes in four vectors.
struct neon_block64 {
  neon_bytes v[4];

  [[gnu::always_inline]] static neon_block64 load(const char* p) {
    return {{neon_bytes::load(p), neon_bytes::load(p + 16), neon_bytes::load(p + 32),
             neon_bytes::load(p + 48)}};
  }
  [[gnu::always_inline]] neon_block64 set_bits(std::uint8_t m) const {
    return {{v[0].set_bits(m), v[1].set_bits(m), v[2].set_bits(m), v[3].set_bits(m)}};
  }
  [[gnu::always_inline]] neon_lanes64 eq(char c) const {
    return {{v[0].eq(c), v[1].eq(c), v[2].eq(c), v[3].eq(c)}};
  }
  // The polynomial multiply is an optional extension of aarch64.
  [[gnu::always_inline]] static std::uint64_t prefix_xor(std::uint64_t x) {
    return shifted_prefix_xor(x);
  }
};

}  // namespace simd
}  // namespace kerbrin
