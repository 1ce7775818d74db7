// aarch64: four 16-byte NEON vectors per block. NEON is part of the aarch64
// baseline, so no target attribute is needed; the prefix xor is done by
// shifts, since the polynomial multiply is an optional extension.
#include <arm_neon.h>

#include <cstdint>

#define KERBRIN_SCAN_TARGET
#include "block_scan.hpp"
#include "scanner.hpp"

namespace kerbrin {
namespace {

struct neon_block {
  uint8x16_t v[4];

  [[gnu::always_inline]] static neon_block load(const char* p) {
    neon_block b;
    for (int k = 0; k < 4; ++k) b.v[k] = vld1q_u8(reinterpret_cast<const std::uint8_t*>(p + 16 * k));
    return b;
  }

  // NEON has no movemask: keep one distinct bit per byte of each comparison
  // result, then three rounds of pairwise addition fold 64 bytes into 8, byte
  // j of the sum holding the bits of input bytes 8j to 8j+7.
  [[gnu::always_inline]] static std::uint64_t bits(uint8x16_t m0, uint8x16_t m1, uint8x16_t m2,
                                                   uint8x16_t m3) {
    const uint8x16_t weight = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t s0 = vpaddq_u8(vandq_u8(m0, weight), vandq_u8(m1, weight));
    const uint8x16_t s1 = vpaddq_u8(vandq_u8(m2, weight), vandq_u8(m3, weight));
    const uint8x16_t s2 = vpaddq_u8(s0, s1);
    const uint8x16_t s3 = vpaddq_u8(s2, s2);
    return vgetq_lane_u64(vreinterpretq_u64_u8(s3), 0);
  }

  [[gnu::always_inline]] std::uint64_t eq(char c) const {
    const uint8x16_t n = vdupq_n_u8(static_cast<std::uint8_t>(c));
    return bits(vceqq_u8(v[0], n), vceqq_u8(v[1], n), vceqq_u8(v[2], n), vceqq_u8(v[3], n));
  }

  // `[` 0x5B and `{` 0x7B differ only in bit 5, as do `]` 0x5D and `}` 0x7D.
  [[gnu::always_inline]] std::uint64_t brackets() const {
    const uint8x16_t bit5 = vdupq_n_u8(0x20);
    const uint8x16_t open = vdupq_n_u8('{');
    const uint8x16_t close = vdupq_n_u8('}');
    uint8x16_t m[4];
    for (int k = 0; k < 4; ++k) {
      const uint8x16_t folded = vorrq_u8(v[k], bit5);
      m[k] = vorrq_u8(vceqq_u8(folded, open), vceqq_u8(folded, close));
    }
    return bits(m[0], m[1], m[2], m[3]);
  }

  [[gnu::always_inline]] static std::uint64_t prefix_xor(std::uint64_t x) {
    return shifted_prefix_xor(x);
  }
};

}  // namespace

bool neon_scan(std::string_view input, compact_closing_stack& stack, bool& open_string) {
  return scan_blocks<neon_block>(input, stack, open_string);
}

}  // namespace kerbrin
