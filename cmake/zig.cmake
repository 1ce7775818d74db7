# Compiles with the Clang inside zig (`zig cc` and `zig c++`, from the ziglang
# package on PyPI) for the target in kerbrin_zig_target, which names a glibc
# version as well as the machine (x86_64-linux-gnu.2.17). zig links against
# stubs of that version's C library, so the result asks for no symbol newer
# than it and loads on every system with that glibc or a later one; and it
# links its own libc++, libc++abi and unwinder in statically, so neither the
# system's C++ runtime nor libgcc_s is needed. Included by the toolchain files
# of the manylinux wheels (cmake/x86_64-manylinux2014.cmake,
# cmake/aarch64-manylinux2014.cmake); scripts/build-wheel.sh passes those.
#
# zig is $ENV{KERBRIN_ZIG} when that is set (build-wheel.sh points it at the
# ziglang package's binary), else zig on PATH. zig builds the C++ runtime into
# its cache the first time a build needs it; two zig processes that fill one
# cache at the same time can deadlock on its locks, so builds that run side by
# side should each have their own (ZIG_GLOBAL_CACHE_DIR, ZIG_LOCAL_CACHE_DIR).
if(DEFINED ENV{KERBRIN_ZIG})
  set(kerbrin_zig "$ENV{KERBRIN_ZIG}")
else()
  find_program(kerbrin_zig zig REQUIRED)
endif()

# zig takes the target as an argument; CMake passes the words after the
# program to every compile and link.
set(CMAKE_C_COMPILER "${kerbrin_zig}" cc -target ${kerbrin_zig_target})
set(CMAKE_CXX_COMPILER "${kerbrin_zig}" c++ -target ${kerbrin_zig_target})
