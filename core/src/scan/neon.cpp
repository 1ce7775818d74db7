// aarch64: the scan over simd/'s NEON blocks, four 16-byte vectors each.
// NEON is part of the aarch64 baseline, so the file opens no target region.
#include <arm_neon.h>

#include "simd/neon.hpp"
#include "scan/begin.hpp"
#include "scan/block_scan.hpp"
#include "scan/operations.hpp"

namespace kerbrin {

constinit const scanner neon_scanner = scanner_of<&scan_blocks<simd::neon_block64>>("neon");

}  // namespace kerbrin

#include "scan/end.hpp"
