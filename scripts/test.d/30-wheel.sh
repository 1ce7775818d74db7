#!/usr/bin/env bash
# The wheel a user gets: `pip wheel .` (isolated, from a clean build
# directory) builds it; it holds the extension, the stub package and the
# licence and nothing of the C++ core's package; it installs into a brand new
# venv, with nothing else, and works there.
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
root=$(pwd)
: "${KERBRIN_PYTHON:?set it to the python of the test venv}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$KERBRIN_PYTHON" -m pip wheel --quiet --no-deps --wheel-dir "$work/dist" \
  --config-settings=build-dir="$work/build" .
wheels=("$work"/dist/kerbrin-*.whl)
[ ${#wheels[@]} -eq 1 ] || { echo "expected one wheel, found: ${wheels[*]}" >&2; exit 1; }
wheel=${wheels[0]}
echo "built $(basename "$wheel")"

"$KERBRIN_PYTHON" - "$wheel" <<'PY'
import fnmatch
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as wheel:
    names = wheel.namelist()
    metadata = wheel.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()

problems = []
for pattern, why in [
    ("kerbrin.cpython-311-*.so", "the extension, at the top of site-packages"),
    ("kerbrin-stubs/__init__.pyi", "the stub, where type checkers look"),
    ("kerbrin-*.dist-info/licenses/LICENSE", "the licence"),
]:
    if not fnmatch.filter(names, pattern):
        problems.append(f"missing {pattern}: {why}")
# The C++ package is for C++ users; the wheel must not carry it.
for name in names:
    if name.endswith((".hpp", ".h", ".a", ".cmake")):
        problems.append(f"unexpected {name}: part of the C++ package")
for field in ["Name: kerbrin", "License-Expression: MIT", "Requires-Python: >=3.11"]:
    if field not in metadata.splitlines():
        problems.append(f"METADATA lacks {field!r}")

print("\n".join(["wheel contents:"] + [f"  {name}" for name in names]))
if problems:
    sys.exit("\n".join(problems))
PY

# A brand new venv from the same base interpreter, and only the wheel in it.
base_python=$("$KERBRIN_PYTHON" -c 'import sys; print(sys._base_executable)')
"$base_python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index "$wheel"

cd "$work"  # away from the source tree
"$work/venv/bin/python" - <<'PY'
import pathlib
import sys
import sysconfig

import kerbrin

site = pathlib.Path(sysconfig.get_paths()["platlib"])
assert pathlib.Path(kerbrin.__file__).parent == site, kerbrin.__file__
assert (site / "kerbrin-stubs" / "__init__.pyi").is_file(), "stub not installed"
assert kerbrin.__all__ == ["complete_json", "get_closing_string_for_partial_json"], kerbrin.__all__

partial = '{"a": ["b'
assert kerbrin.get_closing_string_for_partial_json(partial) == '"]}'
assert kerbrin.complete_json(input=partial) == '{"a": ["b"]}'
try:
    kerbrin.complete_json("[}")
except Exception:
    sys.exit("malformed input raised an Exception subclass, not BaseException itself")
except BaseException as error:
    assert type(error) is BaseException and error.args == ("The input JSON string is malformed.",), error
else:
    sys.exit("malformed input raised nothing")
print("fresh venv: import, both functions and the malformed error work")
PY

"$work/venv/bin/python" "$root/examples/stream.py" >"$work/stream.out"
grep -q 'prefixes gave a value' "$work/stream.out" || { cat "$work/stream.out"; exit 1; }
echo "fresh venv: examples/stream.py ran ($(wc -l <"$work/stream.out") lines)"
