// The primitives that the AVX2 and the AVX-512 blocks share: 64 bytes in two
// 256-bit vectors, and the prefix xor by a carry-less multiply. Each block
// derives from ymm_pair<itself> and adds its comparison, which is where the
// two differ (byte masks in vectors, or bits in mask registers). Included in
// the target region, after <immintrin.h>.
#pragma once

#ifndef KERBRIN_SCAN_REGION_OPEN
#error "include scan/ymm_pair.hpp after scan/begin.hpp"
#endif

namespace kerbrin {
namespace {

template <class block>
struct ymm_pair {
  __m256i v[2];

  [[gnu::always_inline]] static block load(const char* p) {
    return {{{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))}}};
  }
  [[gnu::always_inline]] block set_bits(std::uint8_t m) const {
    const __m256i n = _mm256_set1_epi8(static_cast<char>(m));
    return {{{_mm256_or_si256(v[0], n), _mm256_or_si256(v[1], n)}}};
  }
  // Carry-less multiplication by all ones: bit i of the product is the xor
  // of bits 0..i of x.
  [[gnu::always_inline]] static std::uint64_t prefix_xor(std::uint64_t x) {
    const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                                 _mm_set1_epi8(static_cast<char>(0xFF)), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
  }
};

}  // namespace
}  // namespace kerbrin
