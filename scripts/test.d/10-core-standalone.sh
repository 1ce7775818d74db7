#!/usr/bin/env bash
# The completion core builds and passes its tests on its own, without the
# top-level project around it.
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
cmake -S core -B build/core-standalone -G Ninja -DKERBRIN_BUILD_TESTS=ON -DKERBRIN_WARNINGS_AS_ERRORS=ON
cmake --build build/core-standalone
ctest --test-dir build/core-standalone --output-on-failure -j "$(nproc)"
