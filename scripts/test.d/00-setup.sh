#!/usr/bin/env bash
# The test toolchain from Debian, and a test venv with requirements-dev.txt
# for each of CPython 3.11, 3.12, 3.13 and 3.14 that the machine has, or that
# Debian's packages give it (scripts/lib/debian-python.sh): build/venv for
# the first (the one the C++ trees embed and the single-interpreter steps
# use, as install.sh makes it), build/venv-X.Y for the others. Lists their
# pythons in build/test-venvs, one a line.
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
. scripts/lib/setup.sh

kerbrin_install_system_packages
kerbrin_find_pythons
[ ${#KERBRIN_PYTHONS[@]} -ne 0 ] || { echo "none of CPython ${kerbrin_python_versions[*]} found" >&2; exit 1; }
# Side by side: each is mostly waiting for PyPI.
venvs=()
pids=()
for python in "${KERBRIN_PYTHONS[@]}"; do
  if [ ${#venvs[@]} -eq 0 ]; then venv=build/venv; else venv=build/venv-$(kerbrin_python_version "$python"); fi
  kerbrin_make_venv "$python" "$venv" -r requirements-dev.txt &
  pids+=("$!")
  venvs+=("$(pwd)/$venv/bin/python")
done
for pid in "${pids[@]}"; do wait "$pid"; done
printf '%s\n' "${venvs[@]}" >build/test-venvs
