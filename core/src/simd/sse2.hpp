// SSE2, part of every x86-64 CPU: 16 bytes in a vector and the primitives
// on them that the parser's skip (json/skip.hpp) is made of. Compiled for
// the baseline, with no target region.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace kerbrin {
namespace simd {

// 16 bytes in a vector. A comparison gives lanes of the same type: all ones
// where it holds, zero elsewhere.
struct sse2_bytes {
  static constexpr int width = 16;
  __m128i v;

  [[gnu::always_inline]] static sse2_bytes load(const void* p) noexcept {
    return {_mm_loadu_si128(static_cast<const __m128i*>(p))};
  }
  [[gnu::always_inline]] sse2_bytes eq(char c) const noexcept {
    return {_mm_cmpeq_epi8(v, _mm_set1_epi8(c))};
  }
  // The bytes below c, both taken as signed.
  [[gnu::always_inline]] sse2_bytes signed_below(char c) const noexcept {
    return {_mm_cmplt_epi8(v, _mm_set1_epi8(c))};
  }
  // SSE2 compares only signed bytes: v < c exactly where min(v, c - 1) is v.
  [[gnu::always_inline]] sse2_bytes unsigned_below(char c) const noexcept {
    const __m128i limit = _mm_set1_epi8(static_cast<char>(c - 1));
    return {_mm_cmpeq_epi8(_mm_min_epu8(v, limit), v)};
  }
  [[gnu::always_inline]] sse2_bytes operator|(sse2_bytes o) const noexcept {
    return {_mm_or_si128(v, o.v)};
  }
  [[gnu::always_inline]] sse2_bytes operator~() const noexcept {
    return {_mm_xor_si128(v, _mm_set1_epi8(-1))};
  }
  // The index of the first lane set, 16 when none is: the trailing zeros of
  // the movemask, with bit 16 set so that no lane gives 16.
  [[gnu::always_inline]] unsigned first() const noexcept {
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(v));
    return static_cast<unsigned>(__builtin_ctz(mask | 0x10000u));
  }
};

// Byte counters: add(lanes) adds one where a lane is set, take() gives the
// sum of the counters and clears them (a counter holds 255 at most).
struct sse2_tally {
  __m128i counters = _mm_setzero_si128();
  // A lane set is all ones, -1: subtracting it adds one.
  [[gnu::always_inline]] void add(sse2_bytes lanes) noexcept {
    counters = _mm_sub_epi8(counters, lanes.v);
  }
  [[gnu::always_inline]] std::uint64_t take() noexcept {
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    counters = _mm_setzero_si128();
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
};

}  // namespace simd
}  // namespace kerbrin
