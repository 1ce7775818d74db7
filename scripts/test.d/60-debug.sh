#!/usr/bin/env bash
# The whole project's C++ tests in a Debug build (assertions on, full debug
# information), with warnings as errors, then kerbrin_stream's own tests and
# its value tests against this build's modules, so that the core's assertions
# watch the parser as the module drives it. The valgrind step reuses this tree.
# -Og rather than CMake's plain -g: without any optimisation every intrinsic
# of the scanners is a call, and the exhaustive scanner test takes many times
# as long (benchmarks/RESULTS.md, "Measurements behind the code").
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
: "${KERBRIN_PYTHON:?set it to the python of the test venv}"
build=build/debug

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -Og" -DKERBRIN_BUILD_TESTS=ON \
  -DKERBRIN_WARNINGS_AS_ERRORS=ON -DPython_EXECUTABLE="$KERBRIN_PYTHON" >/dev/null
cmake --build "$build"
# All but the exhaustive scanner test: the scanners hold no assertions, so
# here it would only repeat, at several times the cost, what the Release
# builds' runs of it check (10-core with GCC, 58-clang with Clang); at about
# half the CPU time of a whole test run, it does not pay on a small machine.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -E 'exhaustive_test'

PYTHONPATH=$(pwd)/$build/module:$(pwd)/$build/stream${PYTHONPATH:+:$PYTHONPATH}
export PYTHONPATH
"$KERBRIN_PYTHON" - "$build" <<'PY'
import sys, kerbrin, kerbrin_stream
for module in (kerbrin, kerbrin_stream):
    assert f"/{sys.argv[1]}/" in module.__file__, f"pytest would not test the Debug build: {module.__file__}"
PY
cd tests && "$KERBRIN_PYTHON" -m pytest -q -p no:cacheprovider test_stream_module.py test_stream_values.py
