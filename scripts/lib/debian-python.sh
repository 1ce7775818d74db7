# shellcheck shell=bash
# CPython from Debian's archive, for what this machine does not have: a root
# made by mmdebstrap from the suite that holds the version, outside the clone
# (like zig's caches: ~/.cache/kerbrin-debian-python/ARCH-X.Y), made once and
# reused by every clone and run; remove it to have it made anew. Sourced after
# scripts/lib/setup.sh.
#
#   - amd64 (kerbrin_host_python): installed with apt into the root, and run
#     on this machine by the root's own loader and libraries, as
#     ROOT/usr/bin/pythonX.Y-host. Debian 12's glibc is older than the one
#     that trixie's and sid's interpreters need, so they cannot run on the
#     host's libraries.
#   - arm64 (kerbrin_aarch64_python): the packages unpacked, not installed,
#     and run by qemu-user as ROOT/usr/bin/pythonX.Y-emulated, for the
#     aarch64 wheels' headers and tests.

kerbrin_debian_python_cache=${XDG_CACHE_HOME:-$HOME/.cache}/kerbrin-debian-python

# The versions whose arm64 interpreter Debian has, and so the aarch64 wheels
# that can be tested (no Debian suite holds 3.12).
# shellcheck disable=SC2034 # read by the scripts that source this file
kerbrin_aarch64_versions=(3.11 3.13 3.14)

# The CPU that qemu-aarch64 emulates for them: its most capable one, but
# without pointer authentication, as on the Armv8.0 to 8.2 cores of most
# aarch64 servers (Cortex-A72, Neoverse N1). trixie's and sid's interpreters
# are built with branch protection, so every function signs and checks its
# return address; on such a core those instructions are hints that do
# nothing, while the emulator computes each signature with the QARMA cipher
# at a cost that makes a pure-Python loop of CPython 3.13 or 3.14 some
# twenty times slower than with this CPU (bookworm's 3.11 has no such
# instructions). Everything that runs an aarch64 program here names it.
kerbrin_aarch64_cpu="max,pauth=off"

# kerbrin_debian_suite VERSION: the suite that holds CPython VERSION, or
# nothing. sid's lists here are a snapshot whose Valid-Until has passed,
# hence Acquire::Check-Valid-Until below.
kerbrin_debian_suite() {
  case "$1" in
    3.11) echo bookworm ;;
    3.13) echo trixie ;;
    3.14) echo sid ;;
  esac
}

# kerbrin_debian_root ARCH VERSION MAKER: the root of that architecture and
# version in kerbrin_debian_root_dir, made by MAKER (a function given the new
# root's directory and its final one) if it is not there yet. One process
# makes it while others wait on its lock.
kerbrin_debian_root() {
  local arch=$1 version=$2 maker=$3 suite
  kerbrin_debian_root_dir=$kerbrin_debian_python_cache/$arch-$version
  suite=$(kerbrin_debian_suite "$version")
  [ -n "$suite" ] || { echo "Debian's archive has no CPython $version" >&2; return 1; }
  mkdir -p "$kerbrin_debian_python_cache"
  (
    flock 9
    [ ! -f "$kerbrin_debian_root_dir/.complete" ] || exit 0
    kerbrin_apt_install "a Debian root with CPython $version" mmdebstrap
    echo "CPython $version for $arch: making $kerbrin_debian_root_dir from Debian $suite (mmdebstrap)"
    rm -rf "$kerbrin_debian_root_dir" "$kerbrin_debian_root_dir.new"
    "$maker" "$suite" "$kerbrin_debian_root_dir.new" "$kerbrin_debian_root_dir" \
      || { rm -rf "$kerbrin_debian_root_dir.new"; exit 1; }
    mv "$kerbrin_debian_root_dir.new" "$kerbrin_debian_root_dir"
    date -u +%FT%TZ >"$kerbrin_debian_root_dir/.complete"
  ) 9>"$kerbrin_debian_root_dir.lock"
}

# kerbrin_debian_headers DIR VERSION TRIPLET: Debian's pythonX.Y/pyconfig.h
# picks the machine's own from <TRIPLET/pythonX.Y/pyconfig.h>, a path that
# only a compiler told of the root finds; the root's own goes in its place,
# so that the directory alone is a whole set of headers.
kerbrin_debian_headers() {
  cp "$1/usr/include/$3/python$2/pyconfig.h" "$1/usr/include/python$2/pyconfig.h"
}

kerbrin_make_amd64_root() {
  local suite=$1 new=$2 final=$3
  mmdebstrap --quiet --variant=apt --aptopt='Acquire::Check-Valid-Until "false"' \
    --include="python$version,python$version-dev,python$version-venv" "$suite" "$new" || return 1
  kerbrin_debian_headers "$new" "$version" x86_64-linux-gnu
  # ensurepip takes pip's wheel from the absolute WHEEL_PKG_DIR that Debian
  # builds in (/usr/share/python-wheels): this machine's own there is for its
  # own python3. The root's is named instead.
  sed -i "s|'WHEEL_PKG_DIR': '/usr/share/python-wheels/'|'WHEEL_PKG_DIR': '$final/usr/share/python-wheels/'|" \
    "$new/usr/lib/python$version"/_sysconfigdata_*.py
  grep -q "$final/usr/share/python-wheels/" "$new/usr/lib/python$version"/_sysconfigdata__x86_64-linux-gnu.py \
    || { echo "no WHEEL_PKG_DIR in the root's sysconfig data" >&2; return 1; }
  # The root's loader runs the interpreter with the root's libraries alone
  # (--library-path reaches this process only: a program that Python starts
  # gets the host's). argv[0] is the name the program was run by, a venv's
  # bin/python included, so that sys.executable is that name, the venv
  # finds its pyvenv.cfg beside it, and a test that starts `sys.executable`
  # runs this again; the prefix is found from the home of pyvenv.cfg or the
  # program's own place, the root's /usr.
  cat >"$new/usr/bin/python$version-host" <<EOF
#!/bin/bash
program=\$(readlink -f "\${BASH_SOURCE[0]}")
root=\${program%/usr/bin/*}
exec "\$root/lib64/ld-linux-x86-64.so.2" --library-path "\$root/usr/lib/x86_64-linux-gnu" \\
  --argv0 "\$0" "\$root/usr/bin/python$version" "\$@"
EOF
  chmod +x "$new/usr/bin/python$version-host"
}

# kerbrin_host_python VERSION: makes the amd64 root of CPython VERSION if it
# is not there yet, and sets KERBRIN_HOST_PYTHON to its interpreter.
kerbrin_host_python() {
  local version=$1
  kerbrin_debian_root amd64 "$version" kerbrin_make_amd64_root || return 1
  KERBRIN_HOST_PYTHON=$kerbrin_debian_root_dir/usr/bin/python$version-host
  "$KERBRIN_HOST_PYTHON" -c 'import sys' || { echo "$KERBRIN_HOST_PYTHON does not run" >&2; return 1; }
}

kerbrin_make_arm64_root() {
  local suite=$1 new=$2 dir
  # The extract variant unpacks the packages and their dependencies and runs
  # no maintainer script, so nothing of arm64 runs while the root is made.
  mmdebstrap --quiet --variant=extract --architectures=arm64 \
    --aptopt='Acquire::Check-Valid-Until "false"' \
    --include="python$version-minimal,libpython$version-stdlib,libpython$version-dev" "$suite" "$new" || return 1
  # The links of a merged /usr, which a maintainer script would make: the
  # loader is /lib/ld-linux-aarch64.so.1.
  for dir in bin lib sbin; do
    [ -e "$new/$dir" ] || ln -s "usr/$dir" "$new/$dir"
  done
  kerbrin_debian_headers "$new" "$version" aarch64-linux-gnu
}

# kerbrin_write_emulated_python ROOT VERSION: ROOT/usr/bin/pythonVERSION-emulated,
# written anew whenever what it should hold has changed, also in a root that
# an earlier version of this script made.
kerbrin_write_emulated_python() {
  local root=$1 version=$2 program new
  program=$root/usr/bin/python$version-emulated
  new=$(mktemp "$program.XXXXXX")
  # The emulator runs the interpreter with the root as the target's / (its
  # loader and libraries), and gives it this program's path as argv[0]:
  # sys.executable is then this program, so that a test that starts
  # `sys.executable` runs the aarch64 interpreter again, and the prefix the
  # interpreter finds from it is the root's /usr. When the interpreter dies
  # of a signal, the emulator adds a line of its own to standard error, which
  # an aarch64 system would not print; this program drops that line and dies
  # of the same signal.
  cat >"$new" <<EOF
#!/bin/bash
sysroot=\$(cd "\$(dirname "\$0")/../.." && pwd)
{ qemu-aarch64 -cpu $kerbrin_aarch64_cpu -L "\$sysroot" -0 "\$0" "\$sysroot/usr/bin/python$version" "\$@" 2>&1 1>&3 3>&- \\
    | grep -v '^qemu: uncaught target signal' >&2; } 3>&1
status=\${PIPESTATUS[0]}
if [ "\$status" -gt 128 ]; then
  ulimit -c 0
  trap - "\$((status - 128))"
  kill -s "\$((status - 128))" \$\$
fi
exit "\$status"
EOF
  chmod 755 "$new"
  if cmp -s "$new" "$program"; then rm -f "$new"; else mv -f "$new" "$program"; fi
}

# kerbrin_aarch64_python VERSION [HOST_PYTHON]: makes the arm64 root of
# CPython VERSION if it is not there yet, and sets kerbrin_aarch64_sysroot
# (the directory that stands for the aarch64 system's /) and
# kerbrin_aarch64_python (the program that runs its interpreter under
# qemu-aarch64). HOST_PYTHON, this machine's interpreter of the same version,
# compiles the root's standard library once: unpacked, it has no bytecode,
# and the emulated interpreter would compile every module it imports, in
# every process, at the emulator's speed (bytecode is the same on every
# machine).
kerbrin_aarch64_python() {
  local version=$1 host=${2:-}
  kerbrin_apt_install "an aarch64 CPython under emulation" qemu-user
  kerbrin_debian_root arm64 "$version" kerbrin_make_arm64_root || return 1
  kerbrin_aarch64_sysroot=$kerbrin_debian_root_dir
  kerbrin_write_emulated_python "$kerbrin_aarch64_sysroot" "$version"
  kerbrin_aarch64_python=$kerbrin_aarch64_sysroot/usr/bin/python$version-emulated
  if [ -n "$host" ] && [ ! -f "$kerbrin_aarch64_sysroot/.compiled" ]; then
    (
      flock 9
      [ ! -f "$kerbrin_aarch64_sysroot/.compiled" ] || exit 0
      # A module that does not compile (none should) is compiled when imported.
      "$host" -m compileall -q -j 0 "$kerbrin_aarch64_sysroot/usr/lib/python$version" >/dev/null || true
      touch "$kerbrin_aarch64_sysroot/.compiled"
    ) 9>"$kerbrin_aarch64_sysroot.lock"
  fi
  "$kerbrin_aarch64_python" -c 'import platform, sys; print(f"aarch64 CPython: {sys.version.split()[0]} on {platform.machine()}, at {sys.executable}")'
}
