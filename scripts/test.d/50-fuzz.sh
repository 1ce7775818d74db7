#!/usr/bin/env bash
# Runs each libFuzzer harness for a bounded time (KERBRIN_FUZZ_SECONDS, 60 by
# default), the three side by side; any finding fails the step and leaves the
# input that shows it under build/fuzz/findings/. fuzz/README.md tells how to
# run longer and how to replay a finding.
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
seconds=${KERBRIN_FUZZ_SECONDS:-60}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DKERBRIN_BUILD_FUZZERS=ON \
  -DPython_EXECUTABLE="${KERBRIN_PYTHON:-$(command -v python3)}" >/dev/null
cmake --build "$build"

# fuzz_one NAME EXTRA-FLAGS...: new inputs go to build/fuzz/corpus/NAME, the
# seeds in fuzz/corpus/NAME are only read.
fuzz_one() {
  local name=$1
  shift
  mkdir -p "$build/corpus/$name" "$build/findings/$name"
  "$build/fuzz/kerbrin_${name}_fuzzer" "$build/corpus/$name" "fuzz/corpus/$name" \
    -dict="fuzz/$name.dict" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name/" "$@" >"$build/$name.log" 2>&1
}

# The interpreter keeps caches that grow across inputs, which libFuzzer's
# per-input leak check would take for leaks; the leak tests cover the module.
declare -A pids
fuzz_one core -max_len=8192 &
pids[core]=$!
fuzz_one module -max_len=4096 -detect_leaks=0 &
pids[module]=$!
fuzz_one json_parser -max_len=4096 &
pids[json_parser]=$!

failed=0
for name in core module json_parser; do
  if wait "${pids[$name]}"; then
    printf '%s fuzzer: %s\n' "$name" "$(grep -E '^stat::number_of_executed_units' "$build/$name.log" | awk '{print $2}') inputs, no finding"
  else
    failed=1
    printf '%s fuzzer FOUND A FAULT; its log:\n' "$name"
    grep -v -E '^("|#|INFO:)' "$build/$name.log" | head -80
    ls -l "$build/findings/$name"
  fi
done
exit "$failed"
