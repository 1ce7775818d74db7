# Cross-compiles for 64-bit ARM Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu) and runs what the build runs (test discovery, ctest)
# under the user-mode emulator (qemu-user), so that the NEON scanner's tests
# run on a machine that is not ARM:
#
#   cmake -S core -B build/neon --toolchain cmake/aarch64-linux-gnu.cmake -DKERBRIN_BUILD_TESTS=ON
#
# scripts/check-neon.sh does that, with a GoogleTest built for aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The target's C library, dynamic loader and C++ runtime live here; the
# emulator looks there for the loader and the libraries a program needs.
set(kerbrin_target_root /usr/aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${kerbrin_target_root})
set(CMAKE_FIND_ROOT_PATH ${kerbrin_target_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
