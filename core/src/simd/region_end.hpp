// Closes the target region that simd/region_begin.hpp opened.
#ifndef KERBRIN_SIMD_REGION_OPEN
#error "simd/region_end.hpp without simd/region_begin.hpp"
#endif
#undef KERBRIN_SIMD_REGION_OPEN

#if defined(KERBRIN_SIMD_TARGET)
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
