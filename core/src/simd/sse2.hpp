// SSE2, part of every x86-64 CPU: 16 bytes in a vector and the primitives on
// them, and 64 bytes in four such vectors for the closing-string scan's
// blocks. The parser's skip (json/skip.hpp) reads with the first, the scan
// (scan/block_scan.hpp) with the second. Compiled for the baseline, with no
// target region.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "simd/prefix_xor.hpp"

namespace kerbrin {
namespace simd {

// 16 bytes in a vector. A comparison gives lanes of the same type: all ones
// where it holds, zero elsewhere.
struct sse2_bytes {
  static constexpr int width = 16;
  __m128i v;

  [[gnu::always_inline]] static sse2_bytes load(const void* p) {
    return {_mm_loadu_si128(static_cast<const __m128i*>(p))};
  }
  // Every byte ORed with m.
  [[gnu::always_inline]] sse2_bytes set_bits(std::uint8_t m) const {
    return {_mm_or_si128(v, _mm_set1_epi8(static_cast<char>(m)))};
  }
  [[gnu::always_inline]] sse2_bytes eq(char c) const {
    return {_mm_cmpeq_epi8(v, _mm_set1_epi8(c))};
  }
  // The bytes below c, both taken as signed.
  [[gnu::always_inline]] sse2_bytes signed_below(char c) const {
    return {_mm_cmplt_epi8(v, _mm_set1_epi8(c))};
  }
  // SSE2 compares only signed bytes: v < c exactly where min(v, c - 1) is v.
  [[gnu::always_inline]] sse2_bytes unsigned_below(char c) const {
    const __m128i limit = _mm_set1_epi8(static_cast<char>(c - 1));
    return {_mm_cmpeq_epi8(_mm_min_epu8(v, limit), v)};
  }
  [[gnu::always_inline]] sse2_bytes operator|(sse2_bytes o) const { return {_mm_or_si128(v, o.v)}; }
  [[gnu::always_inline]] sse2_bytes operator~() const {
    return {_mm_xor_si128(v, _mm_set1_epi8(-1))};
  }
  // Bit i set where lane i is, bits 16 and up clear.
  [[gnu::always_inline]] std::uint32_t bits() const {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
  }
  // The index of the first lane set, 16 when none is: the trailing zeros of
  // the lanes' bits, with bit 16 set so that no lane gives 16.
  [[gnu::always_inline]] unsigned first() const {
    return static_cast<unsigned>(__builtin_ctz(bits() | 0x10000u));
  }
};

// Byte counters: add(lanes) adds one where a lane is set, take() gives the
// sum of the counters and clears them (a counter holds 255 at most).
struct sse2_tally {
  __m128i counters = _mm_setzero_si128();
  // A lane set is all ones, -1: subtracting it adds one.
  [[gnu::always_inline]] void add(sse2_bytes lanes) { counters = _mm_sub_epi8(counters, lanes.v); }
  [[gnu::always_inline]] std::uint64_t take() {
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    counters = _mm_setzero_si128();
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
};

// The lanes of 64 bytes, bytes 16k to 16k + 15 in vector k.
struct sse2_lanes64 {
  sse2_bytes v[4];

  [[gnu::always_inline]] sse2_lanes64 operator|(const sse2_lanes64& o) const {
    return {{v[0] | o.v[0], v[1] | o.v[1], v[2] | o.v[2], v[3] | o.v[3]}};
  }
  // Bit i set where lane i is.
  [[gnu::always_inline]] std::uint64_t bits() const {
    return static_cast<std::uint64_t>(v[0].bits()) | static_cast<std::uint64_t>(v[1].bits()) << 16 |
           static_cast<std::uint64_t>(v[2].bits()) << 32 |
           static_cast<std::uint64_t>(v[3].bits()) << 48;
  }
};

// 64 bytes in four vectors.
struct sse2_block64 {
  sse2_bytes v[4];

  [[gnu::always_inline]] static sse2_block64 load(const char* p) {
    return {{sse2_bytes::load(p), sse2_bytes::load(p + 16), sse2_bytes::load(p + 32),
             sse2_bytes::load(p + 48)}};
  }
  [[gnu::always_inline]] sse2_block64 set_bits(std::uint8_t m) const {
    return {{v[0].set_bits(m), v[1].set_bits(m), v[2].set_bits(m), v[3].set_bits(m)}};
  }
  [[gnu::always_inline]] sse2_lanes64 eq(char c) const {
    return {{v[0].eq(c), v[1].eq(c), v[2].eq(c), v[3].eq(c)}};
  }
  // SSE2 has no carry-less multiply.
  [[gnu::always_inline]] static std::uint64_t prefix_xor(std::uint64_t x) {
    return shifted_prefix_xor(x);
  }
};

}  // namespace simd
}  // namespace kerbrin
