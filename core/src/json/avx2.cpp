// The long runs of the parser's AVX2 kernel (avx2_runs of json/skip.hpp):
// the skips over 32-byte vectors, for what a string body has left after the
// kernel's first 16-byte blocks, and the counts for the parser's position.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "simd/sse2.hpp"

#define KERBRIN_SIMD_TARGET "avx2,bmi,bmi2,pclmul,popcnt"
#include "simd/region_begin.hpp"
#include "simd/avx2.hpp"
#include "json/skip.hpp"

namespace kerbrin {
namespace json_detail {

namespace {
using avx2_blocks = block_skip<simd::avx2_bytes, simd::avx2_tally>;
}  // namespace

const unsigned char* avx2_runs::string_body(const unsigned char* p,
                                            const unsigned char* end) noexcept {
  return avx2_blocks::string_body(p, end);
}

const unsigned char* avx2_runs::trusted_string_body(const unsigned char* p,
                                                    const unsigned char* end) noexcept {
  return avx2_blocks::trusted_string_body(p, end);
}

byte_counts avx2_runs::count(const unsigned char* p, const unsigned char* end) noexcept {
  return avx2_blocks::count(p, end);
}

}  // namespace json_detail
}  // namespace kerbrin

#include "simd/region_end.hpp"
