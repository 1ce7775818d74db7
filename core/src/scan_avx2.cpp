// Two 32-byte AVX2 vectors per block, the prefix xor by one carry-less
// multiply, trailing zeros by TZCNT. Compiled for the baseline; only the
// functions marked KERBRIN_SCAN_TARGET use these instructions, and the
// dispatcher calls them only where the CPU and the OS support AVX2.
#include <immintrin.h>

#include <cstdint>

#define KERBRIN_SCAN_TARGET __attribute__((target("avx2,bmi,bmi2,pclmul,popcnt")))
#include "block_scan.hpp"
#include "scanner.hpp"

namespace kerbrin {
namespace {

struct avx2_block {
  __m256i v[2];

  [[gnu::always_inline]] KERBRIN_SCAN_TARGET static avx2_block load(const char* p) {
    avx2_block b;
    b.v[0] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    b.v[1] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    return b;
  }

  [[gnu::always_inline]] KERBRIN_SCAN_TARGET static std::uint64_t bits(__m256i low, __m256i high) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
  }

  [[gnu::always_inline]] KERBRIN_SCAN_TARGET std::uint64_t eq(char c) const {
    const __m256i n = _mm256_set1_epi8(c);
    return bits(_mm256_cmpeq_epi8(v[0], n), _mm256_cmpeq_epi8(v[1], n));
  }

  // `[` 0x5B and `{` 0x7B differ only in bit 5, as do `]` 0x5D and `}` 0x7D.
  [[gnu::always_inline]] KERBRIN_SCAN_TARGET std::uint64_t brackets() const {
    const __m256i bit5 = _mm256_set1_epi8(0x20);
    const __m256i open = _mm256_set1_epi8('{');
    const __m256i close = _mm256_set1_epi8('}');
    const __m256i low = _mm256_or_si256(v[0], bit5);
    const __m256i high = _mm256_or_si256(v[1], bit5);
    return bits(_mm256_or_si256(_mm256_cmpeq_epi8(low, open), _mm256_cmpeq_epi8(low, close)),
                _mm256_or_si256(_mm256_cmpeq_epi8(high, open), _mm256_cmpeq_epi8(high, close)));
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

bool avx2_scan(std::string_view input, compact_closing_stack& stack, bool& open_string) {
  return scan_blocks<avx2_block>(input, stack, open_string);
}

}  // namespace kerbrin
