// The scan over simd/'s AVX-512 blocks: two 32-byte vectors each, compared
// into mask registers. No instruction is 512 bits wide, because the scan is
// bound by the scalar bracket step as much as by classification
// (simd/avx512.hpp).
#include <immintrin.h>

#define KERBRIN_SIMD_TARGET "avx512f,avx512bw,avx512vl,bmi,bmi2,pclmul,popcnt"
#include "scan/begin.hpp"
#include "simd/avx512.hpp"
#include "scan/block_scan.hpp"
#include "scan/operations.hpp"

namespace kerbrin {

constinit const scanner avx512_scanner = scanner_of<&scan_blocks<simd::avx512_block64>>("avx512bw");

}  // namespace kerbrin

#include "scan/end.hpp"
