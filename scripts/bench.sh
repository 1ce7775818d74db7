#!/usr/bin/env bash
# Builds and runs both benchmarks: the core's Google Benchmark scanners
# against memchr and memcpy, then the Python side-by-side comparison with the
# peers of benchmarks/requirements.txt, installed into a benchmark-only
# environment. Not part of the tests.
#
#   bash scripts/bench.sh              everything (takes some minutes)
#   bash scripts/bench.sh --quick      small documents only
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib/setup.sh
kerbrin_install_system_packages

quick=""
core_filter=""
if [ "${1:-}" = "--quick" ]; then
  quick="--quick"
  core_filter="--benchmark_filter=(1KB|64KB|8B)"
fi

python=${PYTHON:-python3}
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKERBRIN_BUILD_BENCHMARKS=ON -DPython_EXECUTABLE="$(command -v "$python")"
cmake --build build/bench

if [ ! -x build/bench-venv/bin/python ]; then
  "$python" -m venv build/bench-venv
fi
build/bench-venv/bin/python -m pip install --quiet -r benchmarks/requirements.txt

# The scanner the dispatcher picks here is the one complete_json runs on.
active=$(build/bench/benchmarks/core_benchmark --benchmark_list_tests | sed -n 's|^complete_json/\([^/]*\)/.*|\1|p' | head -n 1)

echo "=== core (Google Benchmark)"
build/bench/benchmarks/core_benchmark ${core_filter:+"$core_filter"}

echo "=== Python, side by side"
PYTHONPATH=build/bench/module build/bench-venv/bin/python benchmarks/compare.py \
  --active-scanner "$active" $quick
