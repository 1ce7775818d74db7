// Opens a scanner file's target region; scan/end.hpp closes it. Included
// once, first among the scan's headers, after the file has included its
// intrinsics and, for an instruction set beyond the baseline, defined
// KERBRIN_SCAN_TARGET as the target string ("avx2,bmi,...").
//
// Every header that the scan's own headers (block_scan.hpp, ymm_pair.hpp,
// operations.hpp) need is included here, before the region opens: an inline
// function of a shared header compiled inside it would be built for the
// instruction set, and the linker may keep that copy for every caller. What
// the region holds is in an anonymous namespace, so each file's copy is its
// own. The dispatcher calls a scanner built for more than the baseline only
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

#define KERBRIN_SCAN_REGION_OPEN

#if defined(KERBRIN_SCAN_TARGET)
#define KERBRIN_SCAN_PRAGMA(text) _Pragma(#text)
#define KERBRIN_SCAN_EXPANDED_PRAGMA(text) KERBRIN_SCAN_PRAGMA(text)
#if defined(__clang__)
KERBRIN_SCAN_EXPANDED_PRAGMA(clang attribute push(__attribute__((target(KERBRIN_SCAN_TARGET))),
                                                  apply_to = function))
#else
#pragma GCC push_options
KERBRIN_SCAN_EXPANDED_PRAGMA(GCC target(KERBRIN_SCAN_TARGET))
#endif
#endif
