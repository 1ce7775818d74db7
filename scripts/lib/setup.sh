# Shared set-up for the project's scripts; sourced, not run.

# Debian packages the build and the tests need: a C++ compiler, binutils (nm
# lists the extension's exported symbols), GoogleTest and Google Benchmark,
# clang with its sanitizer and fuzzer runtimes (16: clang 14 cannot compile
# std::source_location from GCC 12's library), valgrind, and CPython's
# valgrind suppressions (Debian's python3 ships them).
kerbrin_install_system_packages() {
  local wanted=(g++ binutils ninja-build libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev
                valgrind python3)
  local missing=()
  for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  if [ ${#missing[@]} -ne 0 ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# A virtual environment under build/venv with the build tools and the test
# requirements; sets KERBRIN_PYTHON to its interpreter.
kerbrin_make_venv() {
  local base_python=${PYTHON:-python3}
  if [ ! -x build/venv/bin/python ]; then
    "$base_python" -m venv build/venv
  fi
  KERBRIN_PYTHON=$(pwd)/build/venv/bin/python
  export KERBRIN_PYTHON
  "$KERBRIN_PYTHON" -m pip install --quiet --upgrade pip
  "$KERBRIN_PYTHON" -m pip install --quiet -r requirements-dev.txt
  export PATH="$(pwd)/build/venv/bin:$PATH"
}
