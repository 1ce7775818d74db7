// Opens a scanner file's target region (simd/region_begin.hpp); scan/end.hpp
// closes it. Included once, first among the scan's headers, after the file
// has included its intrinsics and, for an instruction set beyond the
// baseline, defined KERBRIN_SIMD_TARGET as the target string
// ("avx2,bmi,..."). The file then includes the simd/ header of its block
// type and the scan's own headers (block_scan.hpp, operations.hpp).
//
// Every header that those headers need and that baseline code shares is
// included here, before the region opens (simd/region_begin.hpp says why).
// The dispatcher calls a scanner built for more than the baseline only
// where the CPU and the OS support it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "closing_stack.hpp"
#include "kerbrin/core.hpp"
#include "kerbrin/scanners.hpp"
#include "simd/prefix_xor.hpp"

#define KERBRIN_SCAN_REGION_OPEN
#include "simd/region_begin.hpp"
