# An aarch64 CPython on a machine that is not aarch64: Debian's arm64
# python3.11, unpacked into a directory (a sysroot) and run by the user-mode
# emulator. The aarch64 wheel takes its headers and extension suffix from it,
# and its tests run under it. Sourced by scripts/build-wheel.sh and
# scripts/test.d/57-aarch64-wheel.sh, after scripts/lib/setup.sh.

kerbrin_aarch64_root=build/aarch64-python
# The directory that stands for the aarch64 system's /.
kerbrin_aarch64_sysroot=$kerbrin_aarch64_root/sysroot
# The interpreter as a host program (see kerbrin_aarch64_python).
kerbrin_aarch64_python=$kerbrin_aarch64_root/sysroot/usr/bin/python3.11-emulated

# kerbrin_aarch64_python: makes $kerbrin_aarch64_sysroot and the program
# $kerbrin_aarch64_python that runs its interpreter under qemu-aarch64, if
# they are not there yet or Debian has a newer python3.11 since.
kerbrin_aarch64_python() {
  kerbrin_apt_install "an aarch64 CPython under emulation" qemu-user
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # apt-get download takes the arm64 packages from the same archive as the
  # host's, once arm64 is one of dpkg's architectures (nothing of it is
  # installed into the system).
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "adding arm64 to dpkg's architectures, for apt-get download of Debian's arm64 python3.11"
    $sudo dpkg --add-architecture arm64
    $sudo apt-get update -qq
  fi
  local packages
  packages=$(kerbrin_aarch64_packages)
  if ! grep -qx 'libpython3.11-dev:arm64' <<<"$packages"; then
    $sudo apt-get update -qq
    packages=$(kerbrin_aarch64_packages)
  fi
  grep -qx 'libpython3.11-dev:arm64' <<<"$packages" \
    || { kerbrin_aarch64_python_failed "apt knows no libpython3.11-dev:arm64"; return 1; }
  local versions
  versions=$(apt-cache policy $packages | awk '/^[a-z0-9]/ { name = $1 } /Candidate:/ { print name, $2 }')
  if [ -x "$kerbrin_aarch64_python" ] && [ "$(cat "$kerbrin_aarch64_root/packages" 2>/dev/null)" = "$versions" ]; then
    echo "aarch64 CPython: $kerbrin_aarch64_sysroot has $(echo "$packages" | wc -w) Debian arm64 packages, up to date"
    return
  fi
  echo "aarch64 CPython: unpacking $(echo "$packages" | wc -w) Debian arm64 packages into $kerbrin_aarch64_sysroot"
  rm -rf "$kerbrin_aarch64_root"
  mkdir -p "$kerbrin_aarch64_root/debs" "$kerbrin_aarch64_sysroot"
  # apt-get download complains when its unprivileged user cannot write here,
  # then downloads as root all the same.
  (cd "$kerbrin_aarch64_root/debs" && apt-get download -qq $packages 2>&1 | grep -v 'unsandboxed' || true)
  local deb count=0
  for deb in "$kerbrin_aarch64_root"/debs/*.deb; do
    dpkg-deb -x "$deb" "$kerbrin_aarch64_sysroot"
    count=$((count + 1))
  done
  [ "$count" -eq "$(echo "$packages" | wc -w)" ] \
    || { kerbrin_aarch64_python_failed "downloaded $count of the packages: $packages"; return 1; }
  rm -rf "$kerbrin_aarch64_root/debs"

  local sysroot
  sysroot=$(cd "$kerbrin_aarch64_sysroot" && pwd)
  # Debian's python3.11/pyconfig.h picks the machine's own from
  # <aarch64-linux-gnu/python3.11/pyconfig.h>, a path that only a compiler
  # told of the sysroot finds; put the aarch64 one in its place, so that the
  # directory alone is a whole set of headers.
  cp "$sysroot/usr/include/aarch64-linux-gnu/python3.11/pyconfig.h" "$sysroot/usr/include/python3.11/pyconfig.h"
  # Debian's site module also looks in /usr/lib/python3/dist-packages and
  # /usr/local/lib/python3.11/dist-packages; the emulator finds those paths
  # under the sysroot first, so empty ones there keep the host's packages out.
  mkdir -p "$sysroot/usr/lib/python3/dist-packages" "$sysroot/usr/local/lib/python3.11/dist-packages"
  # The emulator runs the interpreter with the sysroot as the target's / (its
  # loader and libraries), and gives it this program's path as argv[0]:
  # sys.executable is then this program, so that a test that starts
  # `sys.executable` runs the aarch64 interpreter again, and the prefix the
  # interpreter finds from it is the sysroot's /usr. When the interpreter dies
  # of a signal, the emulator adds a line of its own to standard error, which
  # an aarch64 system would not print; this program drops that line and dies
  # of the same signal.
  cat >"$sysroot/usr/bin/python3.11-emulated" <<'EOF'
#!/bin/bash
sysroot=$(cd "$(dirname "$0")/../.." && pwd)
{ qemu-aarch64 -L "$sysroot" -0 "$0" "$sysroot/usr/bin/python3.11" "$@" 2>&1 1>&3 3>&- \
    | grep -v '^qemu: uncaught target signal' >&2; } 3>&1
status=${PIPESTATUS[0]}
if [ "$status" -gt 128 ]; then
  ulimit -c 0
  trap - "$((status - 128))"
  kill -s "$((status - 128))" $$
fi
exit "$status"
EOF
  chmod +x "$sysroot/usr/bin/python3.11-emulated"
  echo "$versions" >"$kerbrin_aarch64_root/packages"
  "$kerbrin_aarch64_python" -c 'import platform, sys; print(f"aarch64 CPython: {sys.version.split()[0]} on {platform.machine()}, at {sys.executable}")'
}

# kerbrin_aarch64_packages: the interpreter, its standard library (with
# _testcapi, which the tests use), its headers, and every library they load,
# one a line: what apt resolves for them, less the development packages of the
# C library and the tools that they also ask for.
kerbrin_aarch64_packages() {
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
      --no-replaces --no-enhances python3.11-minimal:arm64 libpython3.11-stdlib:arm64 \
      libpython3.11-dev:arm64 2>/dev/null \
    | grep -E '^[a-z0-9].*:arm64$' | sort -u \
    | grep -v -E '^(libc6-dev|libc-dev-bin|libcrypt-dev|libexpat1-dev|libnsl-dev|libtirpc-dev|linux-libc-dev|zlib1g-dev|rpcsvc-proto|dpkg|tar|install-info):' || true
}

kerbrin_aarch64_python_failed() {
  echo "aarch64 CPython: $1" >&2
  rm -rf "$kerbrin_aarch64_root"
}
