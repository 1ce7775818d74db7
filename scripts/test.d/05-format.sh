#!/usr/bin/env bash
# The C and C++ files are in the layout of .clang-format: fails naming each
# file that is not (bash scripts/format.sh formats them).
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
bash scripts/format.sh --check
