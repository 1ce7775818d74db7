// The x86-64 baseline: four 16-byte SSE2 vectors per block. Every x86-64 CPU
// has SSE2, so this file opens no target region; carry-less multiply is
// not part of the baseline, so the prefix xor is done by shifts.
#include <emmintrin.h>

#include "scan/begin.hpp"
#include "scan/block_scan.hpp"
#include "scan/operations.hpp"

namespace kerbrin {
namespace {

struct sse2_lanes {
  __m128i v[4];

  [[gnu::always_inline]] sse2_lanes operator|(const sse2_lanes& o) const {
    sse2_lanes out;
    for (int k = 0; k < 4; ++k) out.v[k] = _mm_or_si128(v[k], o.v[k]);
    return out;
  }
  [[gnu::always_inline]] std::uint64_t bits() const {
    std::uint64_t out = 0;
    for (int k = 0; k < 4; ++k) {
      out |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(v[k])))
             << (16 * k);
    }
    return out;
  }
};

struct sse2_block {
  __m128i v[4];

  [[gnu::always_inline]] static sse2_block load(const char* p) {
    sse2_block b;
    for (int k = 0; k < 4; ++k)
      b.v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    return b;
  }
  [[gnu::always_inline]] sse2_block set_bits(std::uint8_t m) const {
    const __m128i n = _mm_set1_epi8(static_cast<char>(m));
    sse2_block b;
    for (int k = 0; k < 4; ++k) b.v[k] = _mm_or_si128(v[k], n);
    return b;
  }
  [[gnu::always_inline]] sse2_lanes eq(char c) const {
    const __m128i n = _mm_set1_epi8(c);
    sse2_lanes out;
    for (int k = 0; k < 4; ++k) out.v[k] = _mm_cmpeq_epi8(v[k], n);
    return out;
  }
  [[gnu::always_inline]] static std::uint64_t prefix_xor(std::uint64_t x) {
    return shifted_prefix_xor(x);
  }
};

}  // namespace

constinit const scanner sse2_scanner = scanner_of<&scan_blocks<sse2_block>>("sse2");

}  // namespace kerbrin

#include "scan/end.hpp"
