// Two 32-byte AVX2 vectors per block, the prefix xor by one carry-less
// multiply, trailing zeros by TZCNT. Compiled for the baseline; only the
// functions marked KERBRIN_SCAN_TARGET use these instructions, and the
// dispatcher calls them only where the CPU and the OS support AVX2.
#include <immintrin.h>

#include <cstdint>

#define KERBRIN_SCAN_TARGET __attribute__((target("avx2,bmi,bmi2,pclmul,popcnt")))
#include "block_scan.hpp"
#include "operations.hpp"

namespace kerbrin {
namespace {

struct avx2_lanes {
  __m256i v[2];

  [[gnu::always_inline]] KERBRIN_SCAN_TARGET avx2_lanes operator|(const avx2_lanes& o) const {
    return {{_mm256_or_si256(v[0], o.v[0]), _mm256_or_si256(v[1], o.v[1])}};
  }
  [[gnu::always_inline]] KERBRIN_SCAN_TARGET std::uint64_t bits() const {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(v[0])) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(v[1]))) << 32;
  }
};

struct avx2_block {
  __m256i v[2];

  [[gnu::always_inline]] KERBRIN_SCAN_TARGET static avx2_block load(const char* p) {
    return {{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))}};
  }
  [[gnu::always_inline]] KERBRIN_SCAN_TARGET avx2_block set_bits(std::uint8_t m) const {
    const __m256i n = _mm256_set1_epi8(static_cast<char>(m));
    return {{_mm256_or_si256(v[0], n), _mm256_or_si256(v[1], n)}};
  }
  [[gnu::always_inline]] KERBRIN_SCAN_TARGET avx2_lanes eq(char c) const {
    const __m256i n = _mm256_set1_epi8(c);
    return {{_mm256_cmpeq_epi8(v[0], n), _mm256_cmpeq_epi8(v[1], n)}};
  }
  [[gnu::always_inline]] KERBRIN_SCAN_TARGET static std::uint64_t prefix_xor(std::uint64_t x) {
    return clmul_prefix_xor(x);
  }
};

}  // namespace

constinit const scanner avx2_scanner = scanner_of<&scan_blocks<avx2_block>>("avx2");

}  // namespace kerbrin
