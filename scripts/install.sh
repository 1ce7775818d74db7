#!/usr/bin/env bash
# Installs kerbrin on a fresh machine and runs the streaming example:
#
#   bash scripts/install.sh
#
# Debian packages come from apt-get (as root, or through sudo); the build
# tools and kerbrin itself go into the virtual environment build/venv.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib/setup.sh

echo "== Debian packages for the build"
kerbrin_install_system_packages
echo "== virtual environment build/venv with the build tools"
kerbrin_make_venv
echo "== building kerbrin and installing it into build/venv"
"$KERBRIN_PYTHON" -m pip install --quiet --no-build-isolation .
echo "== examples/stream.py"
echo
"$KERBRIN_PYTHON" examples/stream.py

cat <<'DONE'

kerbrin is installed in build/venv. To use it:

  . build/venv/bin/activate
  python -c 'import kerbrin; print(kerbrin.complete_json("{\"a\": [\"b"))'
DONE
