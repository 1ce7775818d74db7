// One 64-byte AVX-512BW vector per block: comparisons give the bitmask
// directly. Compiled for the baseline; only the functions marked
// KERBRIN_SCAN_TARGET use AVX-512, and the dispatcher calls them only where
// the CPU and the OS support AVX-512BW.
#include <immintrin.h>

#include <cstdint>

#define KERBRIN_SCAN_TARGET __attribute__((target("avx512f,avx512bw,bmi,bmi2,pclmul,popcnt")))
#include "block_scan.hpp"

namespace kerbrin {
namespace {

// The lanes are the bits of a mask register already.
struct avx512_lanes {
  __mmask64 m;

  [[gnu::always_inline]] KERBRIN_SCAN_TARGET avx512_lanes operator|(avx512_lanes o) const { return {m | o.m}; }
  [[gnu::always_inline]] KERBRIN_SCAN_TARGET std::uint64_t bits() const { return m; }
};

struct avx512_block {
  __m512i v;

  [[gnu::always_inline]] KERBRIN_SCAN_TARGET static avx512_block load(const char* p) {
    return {_mm512_loadu_si512(p)};
  }
  [[gnu::always_inline]] KERBRIN_SCAN_TARGET avx512_block set_bits(std::uint8_t m) const {
    return {_mm512_or_si512(v, _mm512_set1_epi8(static_cast<char>(m)))};
  }
  [[gnu::always_inline]] KERBRIN_SCAN_TARGET avx512_lanes eq(char c) const {
    return {_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c))};
  }
  [[gnu::always_inline]] KERBRIN_SCAN_TARGET static std::uint64_t prefix_xor(std::uint64_t x) {
    return clmul_prefix_xor(x);
  }
};

}  // namespace

bool avx512_scan(std::string_view input, closing_stack& stack, bool& open_string) {
  return scan_blocks<avx512_block>(input, stack, open_string);
}

}  // namespace kerbrin
