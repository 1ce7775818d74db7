#!/usr/bin/env bash
# Installs kerbrin on a fresh machine and runs the streaming example:
#
#   bash scripts/install.sh
#
# Only what building and running kerbrin needs: a C++ compiler from Debian
# (apt-get, as root or through sudo), then the virtual environment build/venv
# of python3 (PYTHON overrides), into which pip builds and installs kerbrin.
# pip fetches the build tools (scikit-build-core, CMake, Ninja) into a
# temporary build environment of its own; build/venv keeps none of them. The
# test toolchain is scripts/test.sh's to install.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib/setup.sh
python=${PYTHON:-python3}

kerbrin_install_build_packages "$python"
echo "Virtual environment build/venv ($("$python" --version)), with pip upgraded"
kerbrin_make_venv "$(command -v "$python")" build/venv
echo "Building kerbrin and installing it into build/venv (pip fetches scikit-build-core, CMake and Ninja for the build)"
build/venv/bin/python -m pip install --quiet --disable-pip-version-check .
echo "Running examples/stream.py"
echo
build/venv/bin/python examples/stream.py

cat <<'DONE'

kerbrin is installed in build/venv. To use it:

  . build/venv/bin/activate
  python -c 'import kerbrin; print(kerbrin.complete_json("[1, {\"a\": tr"))'
DONE
