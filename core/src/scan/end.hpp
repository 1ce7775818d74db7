// Closes the target region that scan/begin.hpp opened.
#ifndef KERBRIN_SCAN_REGION_OPEN
#error "scan/end.hpp without scan/begin.hpp"
#endif
#undef KERBRIN_SCAN_REGION_OPEN

#include "simd/region_end.hpp"
