// The x86-64 baseline: the scan over simd/'s SSE2 blocks, four 16-byte
// vectors each. Every x86-64 CPU has SSE2, so this file opens no target
// region.
#include <emmintrin.h>

#include "simd/sse2.hpp"
#include "scan/begin.hpp"
#include "scan/block_scan.hpp"
#include "scan/operations.hpp"

namespace kerbrin {

constinit const scanner sse2_scanner = scanner_of<&scan_blocks<simd::sse2_block64>>("sse2");

}  // namespace kerbrin

#include "scan/end.hpp"
