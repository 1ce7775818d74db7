// AVX-512BW with AVX-512VL on two 32-byte vectors per block: comparisons
// give their bitmasks in mask registers, one 64-bit mask per block comes out
// in a single move, and no instruction is 512 bits wide. Wider vectors do not
// pay here: on the Skylake server family a 512-bit instruction lowers the
// core's clock and closes one vector port, and the scan is bound by the
// scalar bracket step as much as by classification, so the 512-bit form was
// slower than AVX2 on every document measured. Compiled for the baseline;
// only the functions marked KERBRIN_SCAN_TARGET use AVX-512, and the
// dispatcher calls them only where the CPU and the OS support AVX-512BW and
// AVX-512VL.
#include <immintrin.h>

#include <cstdint>

#define KERBRIN_SCAN_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,bmi,bmi2,pclmul,popcnt")))
#include "block_scan.hpp"
#include "operations.hpp"

namespace kerbrin {
namespace {

// The lanes are the bits of a mask register already: bits 0 to 31 from the
// first vector, 32 to 63 from the second.
struct avx512_lanes {
  __mmask64 m;

  [[gnu::always_inline]] KERBRIN_SCAN_TARGET avx512_lanes operator|(avx512_lanes o) const {
    return {_kor_mask64(m, o.m)};
  }
  [[gnu::always_inline]] KERBRIN_SCAN_TARGET std::uint64_t bits() const { return _cvtmask64_u64(m); }
};

struct avx512_block {
  __m256i v[2];

  [[gnu::always_inline]] KERBRIN_SCAN_TARGET static avx512_block load(const char* p) {
    return {{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))}};
  }
  [[gnu::always_inline]] KERBRIN_SCAN_TARGET avx512_block set_bits(std::uint8_t m) const {
    const __m256i n = _mm256_set1_epi8(static_cast<char>(m));
    return {{_mm256_or_si256(v[0], n), _mm256_or_si256(v[1], n)}};
  }
  [[gnu::always_inline]] KERBRIN_SCAN_TARGET avx512_lanes eq(char c) const {
    const __m256i n = _mm256_set1_epi8(c);
    // KUNPCKDQ puts its second operand's 32 bits low, its first's high.
    return {_mm512_kunpackd(static_cast<__mmask64>(_mm256_cmpeq_epi8_mask(v[1], n)),
                            static_cast<__mmask64>(_mm256_cmpeq_epi8_mask(v[0], n)))};
  }
  [[gnu::always_inline]] KERBRIN_SCAN_TARGET static std::uint64_t prefix_xor(std::uint64_t x) {
    return clmul_prefix_xor(x);
  }
};

}  // namespace

constinit const scanner avx512_scanner = scanner_of<&scan_blocks<avx512_block>>("avx512bw");

}  // namespace kerbrin
