# shellcheck shell=bash
# Shared set-up for the project's scripts; sourced, not run.

# shellcheck source=scripts/lib/debian-python.sh
. "$(dirname "${BASH_SOURCE[0]}")/debian-python.sh"

# kerbrin_apt_install WHAT PACKAGE...: installs those of the Debian packages
# that are missing (as root, or through sudo), saying which and what for.
kerbrin_apt_install() {
  local what=$1
  shift
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "Debian packages for $what: all there ($*)"
    return
  fi
  echo "Debian packages for $what: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building and running kerbrin needs of Debian: a C++20 compiler, whose
# package also brings the static libstdc++ that the extension links in.
# CMake, Ninja and scikit-build-core come from PyPI into pip's build
# environment. Debian's own python3 needs its venv module and headers too.
# shellcheck disable=SC2120 # the interpreter is optional: install.sh names one, the tests take python3
kerbrin_install_build_packages() {
  local python=${1:-python3} wanted=(g++)
  if [ "$(command -v "$python")" = /usr/bin/python3 ]; then
    wanted+=(python3-venv python3-dev)
  fi
  kerbrin_apt_install "building kerbrin" "${wanted[@]}"
}

# What scripts/bench.sh needs on top of the build's: Google Benchmark, for the
# core's benchmarks; the streaming benchmarks (--stream) need only the build's.
kerbrin_install_bench_packages() {
  kerbrin_install_build_packages "$@"
  kerbrin_apt_install "the core's benchmarks" libbenchmark-dev
}

# The test toolchain on top of the build's:
# binutils (nm lists the extension's exported symbols), GoogleTest and Google
# Benchmark, Ninja, clang with its sanitizer and fuzzer runtimes (16: clang 14
# cannot compile std::source_location from GCC 12's library), valgrind,
# CPython's valgrind suppressions (Debian's python3 ships them), the
# aarch64 cross compiler and user-mode emulator for the NEON scanner, and the
# linter of the shell scripts (scripts/test.d/05-format.sh).
kerbrin_install_system_packages() {
  kerbrin_install_build_packages
  kerbrin_apt_install "the tests" binutils ninja-build libgtest-dev libgmock-dev libbenchmark-dev \
    clang-16 libclang-rt-16-dev clang-format-16 valgrind python3 g++-aarch64-linux-gnu qemu-user \
    shellcheck
}

# The CPython versions the Python suite runs on, oldest first.
kerbrin_python_versions=(3.11 3.12 3.13 3.14)

# kerbrin_find_pythons: the CPython versions the Python suite runs on, each
# found as pyenv's newest build of it, else as pythonX.Y on PATH, else, where
# Debian's archive has it, made from Debian's packages into a root outside
# the clone (kerbrin_host_python, scripts/lib/debian-python.sh), or taken
# from there when an earlier run made it. Sets KERBRIN_PYTHONS to their paths
# (3.11 first when there is one) and KERBRIN_PYTHONS_MISSING to the versions
# not found. KERBRIN_TEST_PYTHONS, a space-separated list of interpreters,
# replaces the search.
kerbrin_find_pythons() {
  KERBRIN_PYTHONS=()
  KERBRIN_PYTHONS_MISSING=()
  if [ -n "${KERBRIN_TEST_PYTHONS:-}" ]; then
    read -r -a KERBRIN_PYTHONS <<<"$KERBRIN_TEST_PYTHONS"
    return
  fi
  local pyenv_root="" version found candidate
  if command -v pyenv >/dev/null 2>&1; then
    pyenv_root=$(pyenv root)
  elif [ -d "$HOME/.pyenv/versions" ]; then
    pyenv_root=$HOME/.pyenv
  fi
  for version in "${kerbrin_python_versions[@]}"; do
    found=""
    if [ -n "$pyenv_root" ]; then
      # Newest patch release first; only plain CPython builds (3.12.1, not 3.12-dev or 3.12.1t).
      while IFS= read -r candidate; do
        if [ -x "$candidate/bin/python$version" ]; then
          found=$candidate/bin/python$version
          break
        fi
      done < <(printf '%s\n' "$pyenv_root"/versions/"$version".* | grep -E "/$version\.[0-9]+$" | sort -V -r)
    fi
    if [ -z "$found" ] && candidate=$(command -v "python$version" 2>/dev/null); then
      # A pyenv shim answers for versions it does not have; ask the interpreter.
      if [ "$(kerbrin_python_version "$candidate" 2>/dev/null)" = "$version" ]; then
        found=$("$candidate" -c 'import sys; print(sys.executable)')
      fi
    fi
    if [ -z "$found" ] && [ -n "$(kerbrin_debian_suite "$version")" ]; then
      echo "CPython $version: none on this machine; Debian's, from a root of its packages"
      kerbrin_host_python "$version" && found=$KERBRIN_HOST_PYTHON
    fi
    if [ -n "$found" ]; then
      KERBRIN_PYTHONS+=("$found")
    else
      KERBRIN_PYTHONS_MISSING+=("$version")
    fi
  done
}

# kerbrin_python_version PYTHON: prints its X.Y.
kerbrin_python_version() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}

# kerbrin_make_venv PYTHON DIR [REQUIREMENT...]: a virtual environment of
# that interpreter at DIR (made anew if it is of another version), with pip
# upgraded and the requirements (pip arguments) installed; prints nothing but
# what it installs.
kerbrin_make_venv() {
  local base_python=$1 dir=$2
  shift 2
  local version
  version=$(kerbrin_python_version "$base_python")
  if [ -x "$dir/bin/python" ] && [ "$(kerbrin_python_version "$dir/bin/python")" != "$version" ]; then
    rm -rf "$dir"
  fi
  if [ ! -x "$dir/bin/python" ]; then
    "$base_python" -m venv "$dir"
  fi
  "$dir/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip
  if [ $# -ne 0 ]; then
    echo "into $dir (Python $version): $*"
    "$dir/bin/python" -m pip install --quiet --disable-pip-version-check "$@"
  fi
}
