# The aarch64 wheel, cross-compiled: glibc 2.17 (manylinux2014, that is
# manylinux_2_17) and the baseline ARMv8-A, whose Advanced SIMD the NEON
# scanner uses. The build's Python headers and extension suffix must be those
# of an aarch64 CPython; scripts/build-wheel.sh takes them from Debian's arm64
# python3.11.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(kerbrin_zig_target aarch64-linux-gnu.2.17)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
