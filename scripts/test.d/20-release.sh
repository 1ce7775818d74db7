#!/usr/bin/env bash
# The whole project in the wheel's build type (Release: -O3 -DNDEBUG, as
# scikit-build-core builds it) with warnings as errors: the module's C++ tests
# run here, so that a fault that only the optimiser brings out shows; the
# core's Release tests ran in build/core. The benchmarks are not run in CI,
# but they must keep building: one short pass over the smallest documents.
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
: "${KERBRIN_PYTHON:?set it to the python of the test venv}"
build=build/release

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKERBRIN_BUILD_TESTS=ON \
  -DKERBRIN_BUILD_BENCHMARKS=ON -DKERBRIN_STATIC_CXX_RUNTIME=ON -DKERBRIN_WARNINGS_AS_ERRORS=ON \
  -DPython_EXECUTABLE="$KERBRIN_PYTHON" >/dev/null
cmake --build "$build"
ctest --test-dir "$build/module" --output-on-failure -j "$(nproc)"
# Debian's Google Benchmark is built without NDEBUG and says so on standard
# error at every run; this pass only shows that the benchmarks still run, so
# that one notice is left out.
{ "$build/benchmarks/core_benchmark" --benchmark_filter='(api_1KB|tiny_8B)$' \
  --benchmark_min_time=0.01 2>&1 1>&3 | sed '/^\*\*\*WARNING\*\*\* Library was built as DEBUG/d' >&2; } 3>&1
