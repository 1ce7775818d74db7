// AVX-512BW with AVX-512VL on 32-byte vectors: comparisons give their lanes
// as the bits of a mask register, so that 64 bytes' mask comes out in a
// single move, with no byte masks to gather. No instruction here is 512 bits
// wide: a 512-bit instruction can lower the core's clock (benchmarks/
// RESULTS.md, "Measurements behind the code"). Built on simd/avx2.hpp's
// vectors; included inside a target region (simd/region_begin.hpp) of at
// least "avx512f,avx512bw,avx512vl,bmi,bmi2,pclmul,popcnt", after
// <immintrin.h>, in an anonymous namespace as simd/avx2.hpp is.
#pragma once

#ifndef KERBRIN_SIMD_REGION_OPEN
#error "include simd/avx512.hpp inside a target region"
#endif

#include "simd/avx2.hpp"

namespace kerbrin {
namespace simd {
namespace {

// The lanes of 64 bytes: bits 0 to 31 from the first vector, 32 to 63 from
// the second.
struct avx512_lanes64 {
  __mmask64 m;

  [[gnu::always_inline]] avx512_lanes64 operator|(avx512_lanes64 o) const {
    return {_kor_mask64(m, o.m)};
  }
  [[gnu::always_inline]] std::uint64_t bits() const { return _cvtmask64_u64(m); }
};

// 64 bytes in two vectors, compared into a mask register.
struct avx512_block64 {
  avx2_bytes v[2];

  [[gnu::always_inline]] static avx512_block64 load(const char* p) {
    return {{avx2_bytes::load(p), avx2_bytes::load(p + 32)}};
  }
  [[gnu::always_inline]] avx512_block64 set_bits(std::uint8_t m) const {
    return {{v[0].set_bits(m), v[1].set_bits(m)}};
  }
  [[gnu::always_inline]] avx512_lanes64 eq(char c) const {
    const __m256i n = _mm256_set1_epi8(c);
    // KUNPCKDQ puts its second operand's 32 bits low, its first's high.
    return {_mm512_kunpackd(static_cast<__mmask64>(_mm256_cmpeq_epi8_mask(v[1].v, n)),
                            static_cast<__mmask64>(_mm256_cmpeq_epi8_mask(v[0].v, n)))};
  }
  [[gnu::always_inline]] static std::uint64_t prefix_xor(std::uint64_t x) {
    return clmul_prefix_xor(x);
  }
};

}  // namespace
}  // namespace simd
}  // namespace kerbrin
