// aarch64: four 16-byte NEON vectors per block. NEON is part of the aarch64
// baseline, so the file opens no target region; the prefix xor is done by
// shifts, since the polynomial multiply is an optional extension.
#include <arm_neon.h>

#include "scan/begin.hpp"
#include "scan/block_scan.hpp"
#include "scan/operations.hpp"

namespace kerbrin {
namespace {

struct neon_lanes {
  uint8x16_t v[4];

  [[gnu::always_inline]] neon_lanes operator|(const neon_lanes& o) const {
    neon_lanes out;
    for (int k = 0; k < 4; ++k) out.v[k] = vorrq_u8(v[k], o.v[k]);
    return out;
  }
  // NEON has no movemask: keep one distinct bit per byte of each comparison
  // result, then three rounds of pairwise addition fold 64 bytes into 8, byte
  // j of the sum holding the bits of input bytes 8j to 8j+7.
  [[gnu::always_inline]] std::uint64_t bits() const {
    const uint8x16_t weight = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t s0 = vpaddq_u8(vandq_u8(v[0], weight), vandq_u8(v[1], weight));
    const uint8x16_t s1 = vpaddq_u8(vandq_u8(v[2], weight), vandq_u8(v[3], weight));
    const uint8x16_t s2 = vpaddq_u8(s0, s1);
    const uint8x16_t s3 = vpaddq_u8(s2, s2);
    return vgetq_lane_u64(vreinterpretq_u64_u8(s3), 0);
  }
};

struct neon_block {
  uint8x16_t v[4];

  [[gnu::always_inline]] static neon_block load(const char* p) {
    neon_block b;
    for (int k = 0; k < 4; ++k)
      b.v[k] = vld1q_u8(reinterpret_cast<const std::uint8_t*>(p + 16 * k));
    return b;
  }
  [[gnu::always_inline]] neon_block set_bits(std::uint8_t m) const {
    const uint8x16_t n = vdupq_n_u8(m);
    neon_block b;
    for (int k = 0; k < 4; ++k) b.v[k] = vorrq_u8(v[k], n);
    return b;
  }
  [[gnu::always_inline]] neon_lanes eq(char c) const {
    const uint8x16_t n = vdupq_n_u8(static_cast<std::uint8_t>(c));
    neon_lanes out;
    for (int k = 0; k < 4; ++k) out.v[k] = vceqq_u8(v[k], n);
    return out;
  }
  [[gnu::always_inline]] static std::uint64_t prefix_xor(std::uint64_t x) {
    return shifted_prefix_xor(x);
  }
};

}  // namespace

constinit const scanner neon_scanner = scanner_of<&scan_blocks<neon_block>>("neon");

}  // namespace kerbrin

#include "scan/end.hpp"
