#!/usr/bin/env bash
# The sources built with Clang, as a user who builds from the sdist with
# Clang (macOS's compiler is one) builds them: the whole project, core and
# extension modules, in the wheel's build type (Release: -O3 -DNDEBUG) with
# the C++ runtime linked in as the wheel links it, warnings as errors. Its
# C++ tests run, then the Python test suite against the modules it built.
# Debian's clang 16, with GCC 12's libstdc++ (clang 14 cannot compile that
# library's std::source_location).
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
. scripts/lib/setup.sh
python=${KERBRIN_PYTHON:-$(command -v python3)}
build=build/clang

kerbrin_apt_install "the Clang build" clang-16
clang++-16 --version | head -n 1
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DKERBRIN_BUILD_TESTS=ON -DKERBRIN_STATIC_CXX_RUNTIME=ON -DKERBRIN_WARNINGS_AS_ERRORS=ON \
  -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" -j 3
ctest --test-dir "$build" --output-on-failure -j 3

# Every extension module of the build, ahead of the one installed in the venv.
module_dirs=$(find "$(pwd)/$build" -maxdepth 2 -name '*.cpython-*.so' -printf '%h\n' | sort -u | paste -s -d :)
[ -n "$module_dirs" ] || { echo "no extension module in $build" >&2; exit 1; }
export PYTHONPATH=$module_dirs${PYTHONPATH:+:$PYTHONPATH}
"$python" - "$build" <<'PY'
import sys, kerbrin
assert f"/{sys.argv[1]}/" in kerbrin.__file__, f"pytest would not test the Clang build's module: {kerbrin.__file__}"
print(f"pytest against {kerbrin.__file__}")
PY
cd tests && "$python" -m pytest -q -p no:cacheprovider .
