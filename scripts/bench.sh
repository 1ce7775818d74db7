#!/usr/bin/env bash
# Builds and runs the benchmarks: the core's Google Benchmark scanners
# against memchr and memcpy, the Python side-by-side comparison with the
# peers of benchmarks/requirements.txt and the floor extension
# (benchmarks/floor.c), then kerbrin_stream's streaming, whole-document and
# peak-memory benchmarks (benchmarks/stream_bench.py) and those of what its
# consumers take from it: changes, snapshots and several values
# (benchmarks/consumer_bench.py), against kerbrin and
# kerbrin_stream installed by pip into a benchmark-only environment, so that
# the modules measured are built as the wheel is. Not part of the tests. The
# whole output, the summary tables of benchmarks/RESULTS.md among it, is also
# written to build/bench/results.md, and the streaming part
# alone to build/bench/stream-results.md.
#
#   bash scripts/bench.sh              everything (15 minutes on a loaded 16-core machine)
#   bash scripts/bench.sh --quick      small documents only (a minute or two)
#   bash scripts/bench.sh --stream     kerbrin_stream's benchmarks alone (a few minutes)
#
# The standard documents (twitter.json, citm_catalog.json) are read from
# ../shared/corpus beside the repository, or from KERBRIN_BENCH_CORPUS.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib/setup.sh

quick=""
core_filter=""
stream_only=""
# The streaming benchmark's smoke run: a small peak-memory document, a short
# budget for the ways that re-read every prefix, few rounds.
stream_args=()
consumer_args=()
case "${1:-}" in
  --quick)
    quick="--quick"
    core_filter="--benchmark_filter=(1KB|64KB|8B)"
    stream_args=(--memory-size $((16 * 1024 * 1024)) --budget 0.5 --rounds 3)
    consumer_args=(--lines-size $((16 * 1024 * 1024)) --budget 0.5 --rounds 3 --lines-rounds 1)
    ;;
  --stream) stream_only=1 ;;
  "") ;;
  *) echo "usage: bash scripts/bench.sh [--quick | --stream]" >&2; exit 2 ;;
esac

python=${PYTHON:-python3}
python_path=$(command -v "$python")
# The streaming benchmarks need of Debian only what building kerbrin does;
# the whole run Google Benchmark too, for the core's.
if [ -n "$stream_only" ]; then
  kerbrin_install_build_packages "$python"
  core_benchmark=OFF
else
  kerbrin_install_bench_packages "$python"
  core_benchmark=ON
fi

if [ ! -x build/bench-venv/bin/python ]; then
  "$python" -m venv build/bench-venv
fi
build/bench-venv/bin/python -m pip install --quiet -r requirements-dev.txt -r benchmarks/requirements.txt
# CMake and Ninja are the venv's, from PyPI (requirements-dev.txt).
PATH=$(pwd)/build/bench-venv/bin:$PATH
export PATH
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKERBRIN_BUILD_BENCHMARKS=ON -DPython_EXECUTABLE="$python_path" \
  -DKERBRIN_BUILD_CORE_BENCHMARK="$core_benchmark"
# The streaming benchmark needs only the floor extensions of this tree (its
# documents come from compare.py, which imports one; the other is the core's
# parser alone, an anchor of the whole-document table).
cmake --build build/bench ${stream_only:+--target kerbrin_floor kerbrin_parser_floor}
build/bench-venv/bin/python -m pip install --quiet --no-build-isolation .

stream() {
  PYTHONPATH=build/bench/benchmarks build/bench-venv/bin/python benchmarks/stream_bench.py \
    ${stream_args[@]+"${stream_args[@]}"} --work build/bench
  echo
  echo "## Consumers of the stream: changes, snapshots, several values"
  echo
  PYTHONPATH=build/bench/benchmarks build/bench-venv/bin/python benchmarks/consumer_bench.py \
    ${consumer_args[@]+"${consumer_args[@]}"} --work build/bench
}

if [ -n "$stream_only" ]; then
  out=build/bench/stream-results.md
  {
    echo "# Streaming benchmark run of $(git rev-parse --short HEAD), $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo
    stream
  } 2>&1 | tee "$out"
  echo "written to $out"
  exit 0
fi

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
  echo
  echo "## Streaming values (kerbrin_stream)"
  echo
  stream | tee build/bench/stream-results.md
} 2>&1 | tee "$out"
echo "written to $out and build/bench/stream-results.md"
