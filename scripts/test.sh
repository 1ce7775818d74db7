#!/usr/bin/env bash
# Runs every test of kerbrin on a fresh machine: installs what the tests need,
# builds the core and the module with their C++ tests, runs ctest and pytest,
# then each further check in scripts/test.d (in name order).
#
#   bash scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

. scripts/lib/setup.sh
kerbrin_install_system_packages
kerbrin_make_venv

step() { printf '\n=== %s (%s)\n' "$1" "$(date +%H:%M:%S)"; }

step "C++ build with tests"
cmake -S . -B build/ctest -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKERBRIN_BUILD_TESTS=ON -DKERBRIN_WARNINGS_AS_ERRORS=ON \
  -DPython_EXECUTABLE="$KERBRIN_PYTHON"
cmake --build build/ctest

step "ctest"
ctest --test-dir build/ctest --output-on-failure -j "$(nproc)"

step "install kerbrin into the test environment"
"$KERBRIN_PYTHON" -m pip install --quiet --no-build-isolation ".[test]"

step "pytest"
(cd tests && "$KERBRIN_PYTHON" -m pytest -q -p no:cacheprovider .)

for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  step "$(basename "$extra")"
  KERBRIN_ROOT="$root" bash "$extra"
done

step "all tests passed"
