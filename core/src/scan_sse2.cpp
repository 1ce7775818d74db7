// The x86-64 baseline: four 16-byte SSE2 vectors per block. Every x86-64 CPU
// has SSE2, so this file needs no target attribute; carry-less multiply is
// not part of the baseline, so the prefix xor is done by shifts.
#include <emmintrin.h>

#include <cstdint>

#define KERBRIN_SCAN_TARGET
#include "block_scan.hpp"
#include "scanner.hpp"

namespace kerbrin {
namespace {

struct sse2_block {
  __m128i v[4];

  [[gnu::always_inline]] static sse2_block load(const char* p) {
    sse2_block b;
    for (int k = 0; k < 4; ++k) b.v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    return b;
  }

  [[gnu::always_inline]] static std::uint64_t bits(__m128i m0, __m128i m1, __m128i m2, __m128i m3) {
    const auto word = [](__m128i m) {
      return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(m)));
    };
    return word(m0) | word(m1) << 16 | word(m2) << 32 | word(m3) << 48;
  }

  [[gnu::always_inline]] std::uint64_t eq(char c) const {
    const __m128i n = _mm_set1_epi8(c);
    return bits(_mm_cmpeq_epi8(v[0], n), _mm_cmpeq_epi8(v[1], n), _mm_cmpeq_epi8(v[2], n),
                _mm_cmpeq_epi8(v[3], n));
  }

  // `[` 0x5B and `{` 0x7B differ only in bit 5, as do `]` 0x5D and `}` 0x7D:
  // with bit 5 set, two comparisons find all four.
  [[gnu::always_inline]] std::uint64_t brackets() const {
    const __m128i bit5 = _mm_set1_epi8(0x20);
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    __m128i m[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i folded = _mm_or_si128(v[k], bit5);
      m[k] = _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close));
    }
    return bits(m[0], m[1], m[2], m[3]);
  }

  [[gnu::always_inline]] static std::uint64_t prefix_xor(std::uint64_t x) {
    return shifted_prefix_xor(x);
  }
};

}  // namespace

bool sse2_scan(std::string_view input, compact_closing_stack& stack, bool& open_string) {
  return scan_blocks<sse2_block>(input, stack, open_string);
}

}  // namespace kerbrin
