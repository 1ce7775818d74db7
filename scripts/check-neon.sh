#!/usr/bin/env bash
# The NEON scanner, on a machine that is not aarch64: builds the core and its
# tests with the aarch64 cross compiler (cmake/aarch64-linux-gnu.cmake) and
# runs the differential test of every scanner against the plain one with
# ctest under the user-mode emulator. GoogleTest is built for
# aarch64 from the sources Debian ships in /usr/src/googletest.
#
#   bash scripts/check-neon.sh           the whole test (the exhaustive part's
#                                        NEON shards take minutes each)
#   bash scripts/check-neon.sh --quick   all but the exhaustive part
#
# scripts/test.sh runs it with --quick as one of its steps, after installing
# the cross compiler and the emulator; run on its own, it installs them.
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/..}"
exclude=()
if [ "${1:-}" = "--quick" ]; then exclude=(-E 'exhaustive_test'); fi
. scripts/lib/setup.sh
kerbrin_apt_install "the NEON check" g++-aarch64-linux-gnu qemu-user googletest

toolchain=$(pwd)/cmake/aarch64-linux-gnu.cmake
build=build/neon
gtest_prefix=$(pwd)/$build/googletest

if [ ! -f "$gtest_prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  # Debian's GoogleTest sources ask for a CMake older than 3.10, which CMake 4
  # warns about on every configure: a note for GoogleTest's developers, so off.
  cmake -S /usr/src/googletest -B "$build/googletest-build" -G Ninja --toolchain "$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -Wno-deprecated >/dev/null
  cmake --build "$build/googletest-build" >/dev/null
  cmake --install "$build/googletest-build" >/dev/null
fi

cmake -S core -B "$build/core" -G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DKERBRIN_BUILD_TESTS=ON -DKERBRIN_WARNINGS_AS_ERRORS=ON -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" >/dev/null
cmake --build "$build/core"
# The scanners the dispatcher finds under the emulator: NEON must be one.
ctest --test-dir "$build/core" -N | grep -q -i neon \
  || { echo "no NEON scanner among the tests under the emulator:" >&2; ctest --test-dir "$build/core" -N >&2; exit 1; }
# The differential test: every scanner the dispatcher finds under the
# emulator against the plain one (its instantiations are named scanners/);
# and the incremental parser's tables and kernel tests, which run its NEON
# kernel beside the plain one. The core's death tests stay out: GoogleTest
# runs each in a child that execs the test program again, which the kernel
# cannot run without the emulator in front of it.
ctest --test-dir "$build/core" --output-on-failure -j "$(nproc)" \
  -R '^(scanners/|table/(valid|invalid)_test|kernel/json_parser_test)' "${exclude[@]}"
