// AVX-512BW with AVX-512VL on two 32-byte vectors per block: comparisons
// give their bitmasks in mask registers, one 64-bit mask per block comes out
// in a single move, and no instruction is 512 bits wide, because the scan is
// bound by the scalar bracket step as much as by classification and a 512-bit
// instruction can lower the core's clock (benchmarks/RESULTS.md,
// "Measurements behind the code").
#include <immintrin.h>

#define KERBRIN_SCAN_TARGET "avx512f,avx512bw,avx512vl,bmi,bmi2,pclmul,popcnt"
#include "scan/begin.hpp"
#include "scan/block_scan.hpp"
#include "scan/operations.hpp"
#include "scan/ymm_pair.hpp"

namespace kerbrin {
namespace {

// The lanes are the bits of a mask register already: bits 0 to 31 from the
// first vector, 32 to 63 from the second.
struct avx512_lanes {
  __mmask64 m;

  [[gnu::always_inline]] avx512_lanes operator|(avx512_lanes o) const {
    return {_kor_mask64(m, o.m)};
  }
  [[gnu::always_inline]] std::uint64_t bits() const { return _cvtmask64_u64(m); }
};

struct avx512_block : ymm_pair<avx512_block> {
  [[gnu::always_inline]] avx512_lanes eq(char c) const {
    const __m256i n = _mm256_set1_epi8(c);
    // KUNPCKDQ puts its second operand's 32 bits low, its first's high.
    return {_mm512_kunpackd(static_cast<__mmask64>(_mm256_cmpeq_epi8_mask(v[1], n)),
                            static_cast<__mmask64>(_mm256_cmpeq_epi8_mask(v[0], n)))};
  }
};

}  // namespace

constinit const scanner avx512_scanner = scanner_of<&scan_blocks<avx512_block>>("avx512bw");

}  // namespace kerbrin

#include "scan/end.hpp"
