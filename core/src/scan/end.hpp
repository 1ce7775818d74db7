// Closes the target region that scan/begin.hpp opened.
#ifndef KERBRIN_SCAN_REGION_OPEN
#error "scan/end.hpp without scan/begin.hpp"
#endif
#undef KERBRIN_SCAN_REGION_OPEN

#if defined(KERBRIN_SCAN_TARGET)
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
