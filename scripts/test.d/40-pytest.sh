#!/usr/bin/env bash
# The Python test suite against what a user installs: the repaired wheel that
# 30-wheel.sh left in dist/ for this venv's interpreter, installed into it.
#
#   KERBRIN_PYTHON=build/venv-3.12/bin/python bash scripts/test.d/40-pytest.sh
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
: "${KERBRIN_PYTHON:?set it to the python of a test venv}"

short=$("$KERBRIN_PYTHON" -c 'import sys; print("%d%d" % sys.version_info[:2])')
version=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml)
wheels=(dist/kerbrin-"$version"-cp"$short"-cp"$short"-manylinux2014_x86_64.manylinux_2_17_x86_64.whl)
[ -f "${wheels[0]}" ] || { echo "no wheel for cp$short in dist/: run scripts/test.d/30-wheel.sh first" >&2; exit 1; }
"$KERBRIN_PYTHON" -m pip install --quiet --disable-pip-version-check --no-deps --no-index \
  --force-reinstall "${wheels[0]}"
"$KERBRIN_PYTHON" -c 'import kerbrin, sys; print(f"pytest on Python {sys.version.split()[0]}, kerbrin from {kerbrin.__file__}")'
cd tests && "$KERBRIN_PYTHON" -m pytest -q -p no:cacheprovider .
