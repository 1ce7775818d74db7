#!/usr/bin/env bash
# The NEON scanner, on a machine that is not aarch64: cross-compiles the core
# and core/tests/cross_check.cpp for aarch64 and runs them under the user-mode
# emulator. Not part of the tests (the emulator is slow and the packages are
# large); run it after changing the scanners.
#
#   bash scripts/check-neon.sh
set -euo pipefail
cd "$(dirname "$0")/.."

wanted=(g++-aarch64-linux-gnu qemu-user)
missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -ne 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

mkdir -p build/neon
sources=(core/src/allocator.cpp core/src/closing_stack.cpp core/src/dispatch.cpp core/src/lib.cpp
         core/src/native_failure.cpp core/src/scan_neon.cpp core/tests/cross_check.cpp)
aarch64-linux-gnu-g++ -std=c++20 -O2 -Wall -Wextra -Werror -static -Icore/include -Icore/internal -Icore/src \
  "${sources[@]}" -o build/neon/cross_check
qemu-aarch64 build/neon/cross_check
