// The scan over simd/'s AVX2 blocks: two 32-byte vectors each, the prefix
// XOR by one carry-less multiply, trailing zeros by TZCNT.
#include <immintrin.h>

#define KERBRIN_SIMD_TARGET "avx2,bmi,bmi2,pclmul,popcnt"
#include "scan/begin.hpp"
#include "simd/avx2.hpp"
#include "scan/block_scan.hpp"
#include "scan/operations.hpp"

namespace kerbrin {

constinit const scanner avx2_scanner = scanner_of<&scan_blocks<simd::avx2_block64>>("avx2");

}  // namespace kerbrin

#include "scan/end.hpp"
