// AVX2: 32 bytes in a vector and the primitives on them, and 64 bytes in two
// such vectors for the closing-string scan's blocks, whose prefix XOR is one
// carry-less multiply. Included inside a target region
// (simd/region_begin.hpp) of at least "avx2,bmi,bmi2,pclmul,popcnt", after
// <immintrin.h>; in an anonymous namespace, so that each file that includes
// it has its own copy, built for its own region.
#pragma once

#ifndef KERBRIN_SIMD_REGION_OPEN
#error "include simd/avx2.hpp inside a target region"
#endif

namespace kerbrin {
namespace simd {
namespace {

// 32 bytes in a vector. A comparison gives lanes of the same type: all ones
// where it holds, zero elsewhere.
struct avx2_bytes {
  static constexpr int width = 32;
  __m256i v;

  [[gnu::always_inline]] static avx2_bytes load(const void* p) {
    return {_mm256_loadu_si256(static_cast<const __m256i*>(p))};
  }
  // Every byte ORed with m.
  [[gnu::always_inline]] avx2_bytes set_bits(std::uint8_t m) const {
    return {_mm256_or_si256(v, _mm256_set1_epi8(static_cast<char>(m)))};
  }
  [[gnu::always_inline]] avx2_bytes eq(char c) const {
    return {_mm256_cmpeq_epi8(v, _mm256_set1_epi8(c))};
  }
  // The bytes below c, both taken as signed.
  [[gnu::always_inline]] avx2_bytes signed_below(char c) const {
    return {_mm256_cmpgt_epi8(_mm256_set1_epi8(c), v)};
  }
  // AVX2 compares only signed bytes: v < c exactly where min(v, c - 1) is v.
  [[gnu::always_inline]] avx2_bytes unsigned_below(char c) const {
    const __m256i limit = _mm256_set1_epi8(static_cast<char>(c - 1));
    return {_mm256_cmpeq_epi8(_mm256_min_epu8(v, limit), v)};
  }
  [[gnu::always_inline]] avx2_bytes operator|(avx2_bytes o) const {
    return {_mm256_or_si256(v, o.v)};
  }
  [[gnu::always_inline]] avx2_bytes operator~() const {
    return {_mm256_xor_si256(v, _mm256_set1_epi8(-1))};
  }
  // Bit i set where lane i is.
  [[gnu::always_inline]] std::uint32_t bits() const {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
  }
  // The index of the first lane set, 32 when none is.
  [[gnu::always_inline]] unsigned first() const {
    return static_cast<unsigned>(__builtin_ctzll(std::uint64_t{bits()} | std::uint64_t{1} << 32));
  }
};

// Byte counters: add(lanes) adds one where a lane is set, take() gives the
// sum of the counters and clears them (a counter holds 255 at most).
struct avx2_tally {
  __m256i counters;
  // Written out: a constructor that the compiler declares is not built for
  // the target region, and could not clear a 256-bit register.
  [[gnu::always_inline]] avx2_tally() : counters(_mm256_setzero_si256()) {}
  // A lane set is all ones, -1: subtracting it adds one.
  [[gnu::always_inline]] void add(avx2_bytes lanes) {
    counters = _mm256_sub_epi8(counters, lanes.v);
  }
  [[gnu::always_inline]] std::uint64_t take() {
    const __m256i sums = _mm256_sad_epu8(counters, _mm256_setzero_si256());
    counters = _mm256_setzero_si256();
    const __m128i halves =
        _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(halves)) +
           static_cast<std::uint64_t>(_mm_extract_epi64(halves, 1));
  }
};

// Carry-less multiplication by all ones: bit i of the product is the XOR of
// bits 0..i of x.
[[gnu::always_inline]] inline std::uint64_t clmul_prefix_xor(std::uint64_t x) {
  const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                               _mm_set1_epi8(static_cast<char>(0xFF)), 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

// The lanes of 64 bytes, bytes 32k to 32k + 31 in vector k.
struct avx2_lanes64 {
  avx2_bytes v[2];

  [[gnu::always_inline]] avx2_lanes64 operator|(const avx2_lanes64& o) const {
    return {{v[0] | o.v[0], v[1] | o.v[1]}};
  }
  // Bit i set where lane i is.
  [[gnu::always_inline]] std::uint64_t bits() const {
    return std::uint64_t{v[0].bits()} | std::uint64_t{v[1].bits()} << 32;
  }
};

// 64 bytes in two vectors.
struct avx2_block64 {
  avx2_bytes v[2];

  [[gnu::always_inline]] static avx2_block64 load(const char* p) {
    return {{avx2_bytes::load(p), avx2_bytes::load(p + 32)}};
  }
  [[gnu::always_inline]] avx2_block64 set_bits(std::uint8_t m) const {
    return {{v[0].set_bits(m), v[1].set_bits(m)}};
  }
  [[gnu::always_inline]] avx2_lanes64 eq(char c) const { return {{v[0].eq(c), v[1].eq(c)}}; }
  [[gnu::always_inline]] static std::uint64_t prefix_xor(std::uint64_t x) {
    return clmul_prefix_xor(x);
  }
};

}  // namespace
}  // namespace simd
}  // namespace kerbrin
