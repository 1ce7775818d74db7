#!/usr/bin/env bash
# The whole project's C++ tests in a Debug build (no optimisation, assertions
# on), with warnings as errors. The valgrind step reuses this tree.
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
: "${KERBRIN_PYTHON:?set it to the python of the test venv}"
build=build/debug

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKERBRIN_BUILD_TESTS=ON \
  -DKERBRIN_WARNINGS_AS_ERRORS=ON -DPython_EXECUTABLE="$KERBRIN_PYTHON" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
