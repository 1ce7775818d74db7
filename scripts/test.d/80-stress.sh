#!/usr/bin/env bash
# The stress tests with their huge inputs (a gigabyte of text, a hundred
# million nested brackets: several gigabytes of memory, seconds each), against
# the module installed in the test environment, printing the peak memory and
# time of each.
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
python=${KERBRIN_PYTHON:-$(command -v python3)}
"$python" -c 'import kerbrin' || { echo "kerbrin is not installed for $python" >&2; exit 1; }
cd tests && KERBRIN_STRESS_HUGE=1 "$python" -m pytest -q -s -p no:cacheprovider test_stress.py
