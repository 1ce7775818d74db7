#!/usr/bin/env bash
# Builds and runs both benchmarks: the core's Google Benchmark scanners
# against memchr and memcpy, then the Python side-by-side comparison with the
# peers of benchmarks/requirements.txt and the floor extension
# (benchmarks/floor.c), against kerbrin installed by pip into a
# benchmark-only environment, so that the module measured is built as the
# wheel is. Not part of the tests. The whole output, the tables of
# benchmarks/RESULTS.md and of the README among it, is also written to
# build/bench/results.md.
#
#   bash scripts/bench.sh              everything (15 minutes on a loaded 16-core machine)
#   bash scripts/bench.sh --quick      small documents only (a minute or two)
#
# The standard documents (twitter.json, citm_catalog.json) are read from
# ../shared/corpus beside the repository, or from KERBRIN_BENCH_CORPUS.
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
build/bench-venv/bin/python -m pip install --quiet -r requirements-dev.txt -r benchmarks/requirements.txt
build/bench-venv/bin/python -m pip install --quiet --no-build-isolation .

# The scanner the dispatcher picks here is the one complete_json runs on.
active=$(build/bench/benchmarks/core_benchmark --benchmark_list_tests | sed -n 's|^complete_json/\([^/]*\)/.*|\1|p' | head -n 1)

out=build/bench/results.md
{
  echo "# Benchmark run of $(git rev-parse --short HEAD), $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "## Core (Google Benchmark)"
  echo
  echo '```'
  build/bench/benchmarks/core_benchmark ${core_filter:+"$core_filter"} \
    --benchmark_out=build/bench/core.json --benchmark_out_format=json 2>&1
  echo '```'
  echo
  echo "### GB/s"
  echo
  build/bench-venv/bin/python benchmarks/core_table.py build/bench/core.json
  echo
  echo "## Python, side by side"
  echo
  # Only the floor extension comes from the build tree; kerbrin is the
  # installed one.
  PYTHONPATH=build/bench/benchmarks build/bench-venv/bin/python benchmarks/compare.py \
    --active-scanner "$active" $quick
} 2>&1 | tee "$out"
echo "written to $out"
