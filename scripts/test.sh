#!/usr/bin/env bash
# Runs every test of kerbrin on a fresh machine: installs the test toolchain,
# makes a test venv for each of CPython 3.11, 3.12, 3.13 and 3.14 that the
# machine has (3.13 and 3.14 made from Debian's packages where it has none),
# then runs the steps of scripts/test.d, each C++ configuration built
# once (the core alone, Release, Debug, ASan+UBSan, the fuzzers, aarch64,
# Clang) and the Python suite (pytest, the stub, the wheel) once per
# interpreter, and the aarch64 wheel's under emulation. Ends with
# the wall time and peak memory of every step.
#
#   bash scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export KERBRIN_ROOT=$root
SECONDS=0
started_at=$(date +%H:%M:%S)

. scripts/lib/setup.sh

summary=$root/build/test-steps.tsv
mkdir -p build
: >"$summary"
# pytest names each skip and its reason in its summary, which the table of
# steps counts.
export PYTEST_ADDOPTS="${PYTEST_ADDOPTS:+$PYTEST_ADDOPTS }-rs"
# The terminal, for the lines that say when a step beside the others starts
# and ends while its output goes to its log.
exec 3>&1
# step NAME COMMAND...: runs one step, timed and measured by scripts/lib/measure.py.
step() {
  local name=$1 started=$SECONDS status=0 outcome ended
  shift
  printf '\n=== %s (%s)\n' "$name" "$(date +%H:%M:%S)"
  [ -z "${beside_the_others:-}" ] || printf '=== started: %s (%s)\n' "$name" "$(date +%H:%M:%S)" >&3
  python3 scripts/lib/measure.py "$summary" "$name" -- "$@" || status=$?
  outcome="ok"
  [ "$status" -eq 0 ] || outcome="FAILED (exit $status)"
  ended=$(printf '=== %s: %s, %d s (%s)' "$name" "$outcome" $((SECONDS - started)) "$(date +%H:%M:%S)")
  echo "$ended"
  [ -z "${beside_the_others:-}" ] || echo "$ended" >&3
  return "$status"
}

# After the wheels, the steps run side by side, as many at a time as the
# machine has cores: most of them keep one core busy (pytest, valgrind, an
# emulated interpreter), the fuzzers two, a build all of them for a while.
# Each step's output is held in build/test-logs until `gather` prints it. On
# one core they run one after another as they come.
logs=$root/build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
at_once=$(nproc)
side_by_side=0
[ "$at_once" -lt 2 ] || side_by_side=1
aside_pids=()
aside_labels=()
# aside LABEL COMMAND...: COMMAND (a function of steps, or a step) beside the
# others, once fewer than $at_once of them are running.
aside() {
  local label=$1
  shift
  if [ "$side_by_side" -eq 0 ]; then
    "$@"
    return
  fi
  while [ "$(jobs -pr | wc -l)" -ge "$at_once" ]; do
    sleep 1
    heartbeat
  done
  printf '\n=== %s: started beside the others (%s)\n' "$label" "$(date +%H:%M:%S)"
  (beside_the_others=1 && "$@") >"$logs/${#aside_pids[@]}.log" 2>&1 &
  aside_pids+=("$!")
  aside_labels+=("$label")
}
# heartbeat: at most every 60 s, a line that names the steps still running
# beside the others, so that a long quiet stretch is not taken for a hang.
last_heartbeat=$SECONDS
heartbeat() {
  [ $((SECONDS - last_heartbeat)) -ge 60 ] || return 0
  last_heartbeat=$SECONDS
  local running index names=()
  running=" $(jobs -pr | tr '\n' ' ')"
  for index in "${!aside_pids[@]}"; do
    [[ "$running" != *" ${aside_pids[$index]} "* ]] || names+=("${aside_labels[$index]}")
  done
  [ "${#names[@]}" -gt 0 ] || return 0
  local list
  list=$(printf ', %s' "${names[@]}")
  printf '=== still running (%s): %s\n' "$(date +%H:%M:%S)" "${list:2}"
}
# gather: waits for every step started aside, prints its output, and fails
# if any of them failed.
gather() {
  local index failed=0
  while [ -n "$(jobs -pr)" ]; do
    sleep 1
    heartbeat
  done
  for index in "${!aside_pids[@]}"; do
    aside_status "$index" || failed=1
    printf '\n=== %s: its output\n' "${aside_labels[$index]}"
    cat "$logs/$index.log"
  done
  aside_pids=()
  aside_labels=()
  aside_statuses=()
  return "$failed"
}
# aside_status INDEX: waits for the step started aside as number INDEX and
# returns its status, also when asked again.
aside_statuses=()
aside_status() {
  local status=0
  if [ -z "${aside_statuses[$1]:-}" ]; then
    wait "${aside_pids[$1]}" || status=$?
    aside_statuses[$1]=$status
  fi
  return "${aside_statuses[$1]}"
}
# await INDEX: waits, naming the steps still running every minute, for the
# step started aside as number INDEX, and returns its status.
await() {
  while [[ " $(jobs -pr | tr '\n' ' ') " == *" ${aside_pids[$1]} "* ]]; do
    sleep 1
    heartbeat
  done
  aside_status "$1"
}

# The table of steps in the order of their files (those of one file in the
# order they ended), also when one fails and ends the run; then the wall time
# of the whole run, which is less than the sum of the steps' because they run
# side by side, and their CPU time, which is what bounds the run on a machine
# with few cores.
report() {
  printf '\n=== steps: wall time, CPU time, the largest peak resident size of one process, tests skipped\n'
  sort -s -t- -k1,1n "$summary" | awk -F'\t' '{
    printf "%5d s %6d s CPU %6d MiB  %-7s %s%s\n", $2, $6, $3, $4, $1, ($5 == "" ? "" : "; skipped " $5)
    total += $2
    cpu += $6
  } END { printf "%5d s of steps, %d s of CPU time in all\n", total, cpu }'
  printf 'wall time: %d min %02d s on %d cores (%s to %s)\n' $((SECONDS / 60)) $((SECONDS % 60)) \
    "$(nproc)" "$started_at" "$(date +%H:%M:%S)"
}
trap report EXIT

step "00-setup: test toolchain and venvs" bash scripts/test.d/00-setup.sh
mapfile -t venv_pythons <build/test-venvs
export KERBRIN_PYTHON=${venv_pythons[0]}
PATH="$(dirname "$KERBRIN_PYTHON"):$PATH"
export PATH

ran=()
for python in "${venv_pythons[@]}"; do ran+=("$("$python" -c 'import sys; print(sys.version.split()[0])')"); done
kerbrin_find_pythons >/dev/null
echo "The Python suite runs on CPython ${ran[*]}${KERBRIN_PYTHONS_MISSING[*]:+; not on this machine: ${KERBRIN_PYTHONS_MISSING[*]}}"

# The stream tests read the standard documents from ../shared/corpus beside
# the repository; a clone made from a checkout that has them beside it reads
# them there. Without them those tests are skipped, and the table says so.
if [ -z "${KERBRIN_BENCH_CORPUS:-}" ] && [ ! -d ../shared/corpus ]; then
  origin=$(git remote get-url origin 2>/dev/null || true)
  if [ -n "$origin" ] && [ -d "$origin/../shared/corpus" ]; then
    KERBRIN_BENCH_CORPUS=$(cd "$origin/../shared/corpus" && pwd)
    export KERBRIN_BENCH_CORPUS
  fi
fi
corpus=${KERBRIN_BENCH_CORPUS:-$(cd .. && pwd)/shared/corpus}
if [ -d "$corpus" ]; then echo "The standard JSON documents: $corpus"; else echo "The standard JSON documents: not found at $corpus; the tests that read them are skipped"; fi

step "05-format: the layout of the C, C++ and Python files, shellcheck on the shell scripts" bash scripts/test.d/05-format.sh
step "10-core: the core alone, Release, tests, package, example" bash scripts/test.d/10-core.sh
step "20-release: C++ tests in the wheel's build type, benchmarks build" bash scripts/test.d/20-release.sh
# python_suite PYTHON [stress]: pytest and the stub check on one
# interpreter; the huge inputs too (against the wheel just installed), for
# the first.
python_suite() {
  local version
  version=$("$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  step "40-pytest: Python $version against its wheel" env KERBRIN_PYTHON="$1" bash scripts/test.d/40-pytest.sh
  step "45-stubs: Python $version" env KERBRIN_PYTHON="$1" bash scripts/test.d/45-stubs.sh
  [ "${2:-}" != stress ] || step "80-stress: huge inputs" env KERBRIN_PYTHON="$1" bash scripts/test.d/80-stress.sh
}
# The Debug tree serves valgrind too.
debug_and_valgrind() {
  step "60-debug: C++ tests in a Debug build" bash scripts/test.d/60-debug.sh
  step "70-valgrind: memcheck over the Debug build's module" bash scripts/test.d/70-valgrind.sh
}
# Every step runs beside the others. The wheels' step goes first: building
# and checking seven wheels one after another keeps about one core busy for
# a long while, beside which the steps that need no wheel run; those that
# test the wheels start when it has ended. Otherwise the longest first, so
# that what starts last, when fewer cores than steps are left, is short. The
# sanitizer step spends most of its time in pytest, each aarch64 wheel's in
# one emulated process.
aside "wheels" step "30-wheel: sdist and manylinux wheels, checked in fresh venvs" \
  bash scripts/test.d/30-wheel.sh "${venv_pythons[@]}"
wheels=$((${#aside_pids[@]} - 1))
aside "sanitizers" step "75-sanitizers: C++ tests and pytest under ASan and UBSan" bash scripts/test.d/75-sanitizers.sh
aside "Clang" step "58-clang: a Clang build, warnings as errors, its C++ tests and pytest against it" \
  bash scripts/test.d/58-clang.sh
aside "Debug tests and valgrind" debug_and_valgrind
aside "NEON" step "55-neon: the differential test for aarch64 under qemu" bash scripts/check-neon.sh --quick
aside "fuzzers" step "50-fuzz: the three fuzzers, ${KERBRIN_FUZZ_SECONDS:-60} s each, side by side" bash scripts/test.d/50-fuzz.sh
if [ "$side_by_side" -eq 0 ] || await "$wheels"; then
  for aarch64_version in "${kerbrin_aarch64_versions[@]}"; do
    for python in "${venv_pythons[@]}"; do
      [ "$(kerbrin_python_version "$python")" = "$aarch64_version" ] || continue
      aside "aarch64 wheel for CPython $aarch64_version" \
        step "57-aarch64-wheel: CPython $aarch64_version's aarch64 wheel under qemu, on Debian's arm64 CPython" \
        bash scripts/test.d/57-aarch64-wheel.sh "$aarch64_version" "$python"
    done
  done
  for python in "${venv_pythons[@]}"; do
    if [ "$python" = "$KERBRIN_PYTHON" ]; then
      aside "Python suite on $python, and the huge inputs" python_suite "$python" stress
    else
      aside "Python suite on $python" python_suite "$python"
    fi
  done
else
  echo "=== the wheels' step failed: the steps that test the wheels are not run"
fi
gather

trap - EXIT
report
failed=$(awk -F'\t' '$4 != "ok"' "$summary" | wc -l)
echo "steps: $(($(wc -l <"$summary") - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
