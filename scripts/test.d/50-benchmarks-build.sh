#!/usr/bin/env bash
# The benchmarks are not run in CI, but they must keep building: build them
# and take one short pass over the smallest documents. The Python comparison
# needs its peers installed and is left to scripts/bench.sh.
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
cmake -S . -B build/bench-smoke -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKERBRIN_BUILD_MODULE=OFF -DKERBRIN_BUILD_BENCHMARKS=ON -DKERBRIN_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/bench-smoke >/dev/null
build/bench-smoke/benchmarks/core_benchmark --benchmark_filter='(api_1KB|tiny_8B)$' --benchmark_min_time=0.01
