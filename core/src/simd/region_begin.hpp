// Opens a target region for an instruction set beyond the baseline, named by
// KERBRIN_SIMD_TARGET ("avx2,bmi,..."); simd/region_end.hpp closes it.
// Without KERBRIN_SIMD_TARGET it opens nothing: the file is compiled for the
// baseline, as SSE2 and NEON files are.
//
// Every function defined inside the region is built for the instruction
// set, so a file includes the headers shared with baseline code before it
// opens the region: an inline function of a shared header compiled inside
// it would be built for the instruction set, and the linker may keep that
// copy for every caller. What the headers included inside the region define
// (the primitives of simd/avx2.hpp and simd/avx512.hpp, the scan, the
// parser's byte machine) is in an anonymous namespace, so each file's copy
// is its own. Such a file's code is only called where the CPU and the OS
// support its instruction set (the scanners' list in scan/dispatch.cpp).
#ifdef KERBRIN_SIMD_REGION_OPEN
#error "simd/region_begin.hpp twice in one file"
#endif
#define KERBRIN_SIMD_REGION_OPEN

#if defined(KERBRIN_SIMD_TARGET)
#define KERBRIN_SIMD_PRAGMA(text) _Pragma(#text)
#define KERBRIN_SIMD_EXPANDED_PRAGMA(text) KERBRIN_SIMD_PRAGMA(text)
#if defined(__clang__)
KERBRIN_SIMD_EXPANDED_PRAGMA(clang attribute push(__attribute__((target(KERBRIN_SIMD_TARGET))),
                                                  apply_to = function))
#else
#pragma GCC push_options
KERBRIN_SIMD_EXPANDED_PRAGMA(GCC target(KERBRIN_SIMD_TARGET))
#endif
#endif
