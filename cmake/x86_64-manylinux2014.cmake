# The x86_64 wheels: glibc 2.17, the oldest C library that the manylinux2014
# policy (manylinux_2_17) allows, and the baseline x86-64 instruction set; the
# scanners' wider kernels are chosen at run time by the CPU's answers.
#
#   cmake -S . -B build/x86_64 --toolchain cmake/x86_64-manylinux2014.cmake
set(kerbrin_zig_target x86_64-linux-gnu.2.17)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
