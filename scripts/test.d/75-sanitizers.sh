#!/usr/bin/env bash
# The C++ tests and the Python test suite once more, against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (GCC's, the compiler of the
# normal build). Any report ends the run that made it, and fails the step.
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
python=${KERBRIN_PYTHON:-$(command -v python3)}
build=build/asan
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_FLAGS="$sanitize" \
  -DKERBRIN_BUILD_TESTS=ON -DPython_EXECUTABLE="$python" >/dev/null
# Building lists the tests of the embedded-interpreter programs by running
# them, and the interpreter keeps allocations until it ends (see below).
ASAN_OPTIONS=detect_leaks=0 cmake --build "$build"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The core's tests hold no interpreter: every leak there is ours. All but the
# exhaustive scanner test, whose inputs all lie in one stack buffer larger
# than any of them, where no read past an input's end can be seen; under the
# sanitizers it cost more CPU time than every other test together. Its
# results are checked in the Release builds (10-core, 58-clang).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  ctest --test-dir "$build/core" --output-on-failure -j "$(nproc)" -E 'exhaustive_test'
# The embedded interpreter keeps allocations until the process ends, which
# LeakSanitizer would report; leaks are the leak tests' and valgrind's job.
# A test there proves that a hardware fault takes the system's course (death
# by SIGSEGV), so the sanitizer leaves that signal alone; its own checks of
# every access do not need it.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:handle_segv=0 \
  ctest --test-dir "$build/module" --output-on-failure -j "$(nproc)"

# The interpreter is not instrumented, so the runtime must be loaded before
# anything else. The C++ runtime right after it: the sanitizer finds the real
# __cxa_throw when it starts, and without libstdc++ loaded by then the first
# native failure thrown in the module stops the process with a failed CHECK.
# Every object goes through malloc, where the sanitizer sees it.
preload=()
for library in libasan.so libstdc++.so.6; do
  path=$(g++ -print-file-name=$library)
  [ -f "$path" ] || { echo "g++ has no $library ($path)" >&2; exit 1; }
  preload+=("$path")
done
export LD_PRELOAD="${preload[*]}" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONMALLOC=malloc
PYTHONPATH=$(pwd)/$build/module:$(pwd)/$build/stream${PYTHONPATH:+:$PYTHONPATH}
export PYTHONPATH
"$python" - "$build" <<'PY'
import sys, kerbrin, kerbrin_stream
for module in (kerbrin, kerbrin_stream):
    assert f"/{sys.argv[1]}/" in module.__file__, f"pytest would not test the sanitized module: {module.__file__}"
PY
# Three tests measure the process's memory, which the sanitizer changes by
# design: its shadow memory cannot live under a lowered address-space limit,
# and its quarantine keeps freed memory resident. They run in the plain pass.
cd tests && "$python" -m pytest -q -p no:cacheprovider . \
  --deselect tests/test_failure.py::test_memory_exhaustion_in_the_core_ends_the_process \
  --deselect tests/test_leak.py::test_native_memory_stays_flat \
  --deselect tests/test_stream_module.py::test_stream_native_memory_stays_flat
