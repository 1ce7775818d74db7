// One 64-byte AVX-512BW vector per block: comparisons give the bitmask
// directly. Compiled for the baseline; only the functions marked
// KERBRIN_SCAN_TARGET use AVX-512, and the dispatcher calls them only where
// the CPU and the OS support AVX-512BW.
#include <immintrin.h>

#include <cstdint>

#define KERBRIN_SCAN_TARGET __attribute__((target("avx512f,avx512bw,bmi,bmi2,pclmul,popcnt")))
#include "block_scan.hpp"
#include "scanner.hpp"

namespace kerbrin {
namespace {

struct avx512_block {
  __m512i v;

  [[gnu::always_inline]] KERBRIN_SCAN_TARGET static avx512_block load(const char* p) {
    return avx512_block{_mm512_loadu_si512(p)};
  }

  [[gnu::always_inline]] KERBRIN_SCAN_TARGET std::uint64_t eq(char c) const {
    return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c));
  }

  // `[` 0x5B and `{` 0x7B differ only in bit 5, as do `]` 0x5D and `}` 0x7D.
  [[gnu::always_inline]] KERBRIN_SCAN_TARGET std::uint64_t brackets() const {
    const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
    return _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{')) |
           _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}'));
  }

  // Carry-less multiplication by all ones: bit i of the product is the xor
  // of bits 0..i of x.
  [[gnu::always_inline]] KERBRIN_SCAN_TARGET static std::uint64_t prefix_xor(std::uint64_t x) {
    const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                                 _mm_set1_epi8(static_cast<char>(0xFF)), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
  }
};

}  // namespace

bool avx512_scan(std::string_view input, compact_closing_stack& stack, bool& open_string) {
  return scan_blocks<avx512_block>(input, stack, open_string);
}

}  // namespace kerbrin
