// Closes the target region that scan_begin.hpp opened.
#ifndef KERBRIN_SCAN_REGION_OPEN
#error "scan_end.hpp without scan_begin.hpp"
#endif
#undef KERBRIN_SCAN_REGION_OPEN

#if defined(KERBRIN_SCAN_TARGET)
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
