#!/usr/bin/env bash
# Runs every test of kerbrin on a fresh machine: installs the test toolchain,
# makes a test venv for each of CPython 3.11, 3.12 and 3.13 that the machine
# has, then runs the steps of scripts/test.d, each C++ configuration built
# once (the core alone, Release, Debug, ASan+UBSan, the fuzzers, aarch64) and
# the Python suite (pytest, the stub, the wheel) once per interpreter. Ends with
# the wall time and peak memory of every step.
#
#   bash scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export KERBRIN_ROOT=$root

. scripts/lib/setup.sh

summary=$root/build/test-steps.tsv
mkdir -p build
: >"$summary"
# step NAME COMMAND...: runs one step, timed and measured by scripts/lib/measure.py.
step() {
  local name=$1
  shift
  printf '\n=== %s (%s)\n' "$name" "$(date +%H:%M:%S)"
  python3 scripts/lib/measure.py "$summary" "$name" -- "$@"
}

# The table of steps, also when one fails and ends the run.
report() {
  printf '\n=== steps: wall time and the largest peak resident size of one process\n'
  awk -F'\t' '{ printf "%5d s %7d MiB  %-7s %s\n", $2, $3, $4, $1; total += $2 } END { printf "%5d s in all\n", total }' "$summary"
}
trap report EXIT

step "00-setup: test toolchain and venvs" bash scripts/test.d/00-setup.sh
mapfile -t venv_pythons <build/test-venvs
export KERBRIN_PYTHON=${venv_pythons[0]}
export PATH="$(dirname "$KERBRIN_PYTHON"):$PATH"

ran=()
for python in "${venv_pythons[@]}"; do ran+=("$("$python" -c 'import sys; print(sys.version.split()[0])')"); done
kerbrin_find_pythons
echo "The Python suite runs on CPython ${ran[*]}${KERBRIN_PYTHONS_MISSING[*]:+; not on this machine: ${KERBRIN_PYTHONS_MISSING[*]}}"

step "10-core: the core alone, Release, tests, package, example" bash scripts/test.d/10-core.sh
step "20-release: C++ tests in the wheel's build type, benchmarks build" bash scripts/test.d/20-release.sh
step "30-wheel: sdist and manylinux wheels, checked in fresh venvs" bash scripts/test.d/30-wheel.sh "${venv_pythons[@]}"
for python in "${venv_pythons[@]}"; do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  step "40-pytest: Python $version against its wheel" env KERBRIN_PYTHON="$python" bash scripts/test.d/40-pytest.sh
  step "45-stubs: Python $version" env KERBRIN_PYTHON="$python" bash scripts/test.d/45-stubs.sh
done
step "50-debug: C++ tests in a Debug build" bash scripts/test.d/50-debug.sh
step "60-valgrind: memcheck over the Debug build's module" bash scripts/test.d/60-valgrind.sh
step "70-sanitizers: C++ tests and pytest under ASan and UBSan" bash scripts/test.d/70-sanitizers.sh
step "80-fuzz: both fuzzers, ${KERBRIN_FUZZ_SECONDS:-60} s each, side by side" bash scripts/test.d/80-fuzz.sh
step "90-stress: huge inputs" bash scripts/test.d/90-stress.sh
step "95-neon: core tests for aarch64 under qemu, but the exhaustive one" bash scripts/check-neon.sh --quick

trap - EXIT
report
failed=$(awk -F'\t' '$4 != "ok"' "$summary" | wc -l)
echo "steps: $(($(wc -l <"$summary") - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
