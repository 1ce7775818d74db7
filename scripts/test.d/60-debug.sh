#!/usr/bin/env bash
# The whole project's C++ tests in a Debug build (assertions on, full debug
# information), with warnings as errors. The valgrind step reuses this tree.
# -Og rather than CMake's plain -g: without any optimisation every intrinsic
# of the scanners is a call, and the exhaustive scanner test takes many times
# as long (benchmarks/RESULTS.md, "Measurements behind the code").
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
: "${KERBRIN_PYTHON:?set it to the python of the test venv}"
build=build/debug

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -Og" -DKERBRIN_BUILD_TESTS=ON \
  -DKERBRIN_WARNINGS_AS_ERRORS=ON -DPython_EXECUTABLE="$KERBRIN_PYTHON" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
