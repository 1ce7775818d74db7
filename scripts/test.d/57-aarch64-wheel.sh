#!/usr/bin/env bash
# One aarch64 wheel that scripts/build-wheel.sh left in dist/ (30-wheel.sh
# builds them), on a machine that is not aarch64: what it holds and asks of
# the system, then the Python tests against it, installed for Debian's arm64
# CPython of its version, which the user-mode emulator runs
# (scripts/lib/debian-python.sh). The scanner that runs is named by a probe
# linked with the core that the same compiler built for the same target, run
# under the same emulator. Steps for several versions may run side by side.
#
#   bash scripts/test.d/57-aarch64-wheel.sh 3.14 build/venv-3.14/bin/python
#
# The second argument is this machine's interpreter of the same version: pip
# installs for the target with it, and so compiles what it installs for the
# emulated interpreter too. KERBRIN_PYTHON, build/venv's, runs the wheel
# tools, as in build-wheel.sh.
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
root=$(pwd)
. scripts/lib/setup.sh
. scripts/lib/wheel-tools.sh
short=${1:?give the CPython version of the wheel: ${kerbrin_aarch64_versions[*]}}
abi=cp${short/./}
host_python=${2:-$(command -v "python$short")}
[ "$(kerbrin_python_version "$host_python")" = "$short" ] || { echo "$host_python is not CPython $short" >&2; exit 1; }

kerbrin_aarch64_python "$short" "$host_python"
kerbrin_wheel_tools "${KERBRIN_PYTHON:-$host_python}" >/dev/null
version=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml)
wheel=dist/kerbrin-$version-$abi-$abi-manylinux2014_aarch64.manylinux_2_17_aarch64.whl
[ -f "$wheel" ] || { echo "no $wheel: run scripts/build-wheel.sh (or scripts/test.d/30-wheel.sh) first" >&2; exit 1; }
echo "--- $(basename "$wheel") ($(du -k "$wheel" | cut -f1) KiB)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each extension in it: built for aarch64, asking the system for nothing
# but the C library, and exporting its own init function alone.
"$host_python" -m zipfile -e "$wheel" "$work/unpacked"
extensions=("$work/unpacked"/*.cpython-"${short/./}"-aarch64-linux-gnu.so)
[ -f "${extensions[0]}" ] || { echo "no extension for cpython-${short/./}-aarch64-linux-gnu in the wheel:" "$work"/unpacked/* >&2; exit 1; }
for extension in "${extensions[@]}"; do
  name=$(basename "$extension")
  name=${name%%.*}
  machine=$(readelf -h "$extension" | sed -n 's/^ *Machine: *//p')
  [ "$machine" = AArch64 ] || { echo "$name is built for $machine" >&2; exit 1; }
  needed=$(readelf -d "$extension" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  for library in $needed; do
    case "$library" in
      libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | ld-linux-aarch64.so.1) ;;
      *) echo "$name needs $library, which a manylinux system need not have" >&2; exit 1 ;;
    esac
  done
  exported=$(readelf --dyn-syms -W "$extension" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { sub(/@.*/, "", $8); print $8 }' | tr '\n' ' ')
  [ "$exported" = "PyInit_$name " ] || { echo "$name exports: $exported" >&2; exit 1; }
  echo "$name: $machine, needs ${needed% }, exports ${exported% }"
done

# The wheel as pip installs it on an aarch64 system (which also checks that
# its tags are among those pip accepts there), and the test requirements,
# pure Python, beside it, in a site-packages directory as there: Hypothesis
# reads the source of every module outside site-packages and the standard
# library for constants to try, which for pytest's and its dependencies'
# hundreds of modules costs minutes under the emulator.
prefix=$root/build/aarch64-$short
site=$prefix/lib/python$short/site-packages
rm -rf "$prefix"
target_pip=("$host_python" -m pip install --quiet --disable-pip-version-check --target "$site"
  --platform manylinux2014_aarch64 --python-version "$short" --implementation cp --abi "$abi" --only-binary=:all:)
"${target_pip[@]}" --no-deps "$wheel"
mapfile -t test_requirements < <(grep -E '^(pytest|hypothesis)\b' requirements-dev.txt)
"${target_pip[@]}" "${test_requirements[@]}"
"$kerbrin_aarch64_python" -c 'import sys; print(f"the wheel installed into {sys.argv[1]} for CPython {sys.version.split()[0]} on aarch64")' "$site"

# The probe: the core built by the wheel's toolchain, Release as in the wheel
# (one tree for every version, built under the zig cache's lock; each step
# links its own program, which it runs while another step may link its own).
probe=$root/build/aarch64-probe
build_probe() {
  cmake -S core -B "$probe" -G Ninja --toolchain "$root/cmake/aarch64-manylinux2014.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$probe" -j 3 >/dev/null
  "$KERBRIN_ZIG" c++ -target aarch64-linux-gnu.2.17 -std=c++20 -O3 -DNDEBUG -Icore/include -Icore/testing \
    scripts/lib/scanner_probe.cpp "$probe/libkerbrin_core.a" -o "$probe/scanner_probe-$short"
}
kerbrin_with_zig_cache aarch64 build_probe
qemu-aarch64 -cpu "$kerbrin_aarch64_cpu" -L "$kerbrin_aarch64_sysroot" "$probe/scanner_probe-$short" | tee "$work/probe.out"
grep -qx 'scanner it chooses: neon' "$work/probe.out" || { echo "the dispatcher does not choose NEON under the emulator" >&2; exit 1; }

# The emulator ignores limits on the address space (it needs its own), so
# the two tests that exhaust memory under such a limit cannot run here; they
# run on x86_64 (40-pytest.sh).
deselect=(
  tests/test_failure.py::test_memory_exhaustion_in_the_core_ends_the_process
  tests/test_failure.py::test_native_memory_exhaustion_on_a_failure_path_ends_the_process
)
echo "pytest under qemu-aarch64, on the NEON scanner and the parser's NEON kernel; not run here (memory limits): ${deselect[*]}"
# pytest rewrites the asserts of every module of a plugin's distribution
# that it loads on its own, Hypothesis's whole package here, and caches the
# result only where bytecode may be written: under the emulator that is
# minutes before the first test. Named with -p instead, only the plugin's
# own module is rewritten; the test modules are rewritten as ever.
cd tests
PYTHONPATH=$site PYTEST_DISABLE_PLUGIN_AUTOLOAD=1 KERBRIN_HYPOTHESIS_PROFILE=emulated \
  "$kerbrin_aarch64_python" -m pytest -q -p no:cacheprovider \
  -p _hypothesis_pytestplugin \
  "${deselect[@]/#/--deselect=}" \
  test_closing_string.py test_arguments.py test_failure.py test_properties.py test_module.py \
  test_stream_values.py
