// Two 32-byte AVX2 vectors per block, the prefix xor by one carry-less
// multiply, trailing zeros by TZCNT.
#include <immintrin.h>

#define KERBRIN_SCAN_TARGET "avx2,bmi,bmi2,pclmul,popcnt"
#include "scan/begin.hpp"
#include "scan/block_scan.hpp"
#include "scan/operations.hpp"
#include "scan/ymm_pair.hpp"

namespace kerbrin {
namespace {

struct avx2_lanes {
  __m256i v[2];

  [[gnu::always_inline]] avx2_lanes operator|(const avx2_lanes& o) const {
    return {{_mm256_or_si256(v[0], o.v[0]), _mm256_or_si256(v[1], o.v[1])}};
  }
  [[gnu::always_inline]] std::uint64_t bits() const {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(v[0])) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(v[1]))) << 32;
  }
};

struct avx2_block : ymm_pair<avx2_block> {
  [[gnu::always_inline]] avx2_lanes eq(char c) const {
    const __m256i n = _mm256_set1_epi8(c);
    return {{_mm256_cmpeq_epi8(v[0], n), _mm256_cmpeq_epi8(v[1], n)}};
  }
};

}  // namespace

constinit const scanner avx2_scanner = scanner_of<&scan_blocks<avx2_block>>("avx2");

}  // namespace kerbrin

#include "scan/end.hpp"
