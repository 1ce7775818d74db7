#!/usr/bin/env bash
# What a user gets: scripts/build-wheel.sh builds the sdist and, from it, the
# repaired wheel for each interpreter given (the test venvs' pythons). The
# sdist must hold what the build needs and nothing of a build; each wheel both
# extensions (kerbrin and kerbrin_stream), their stub packages and the
# licence, nothing of the C++ core's package, a manylinux tag, and no need of
# the system's C++ runtime. Each installs into a brand new venv of its
# interpreter, with nothing else, and works there, examples/stream.py
# included.
#
#   bash scripts/test.d/30-wheel.sh VENV_PYTHON...
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
root=$(pwd)
[ $# -ne 0 ] || set -- "${KERBRIN_PYTHON:?give the pythons of the test venvs}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bases=()
for python in "$@"; do
  bases+=("$("$python" -c 'import sys; print(sys._base_executable)')")
done
bash scripts/build-wheel.sh "${bases[@]}"

version=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml)
"$1" - "dist/kerbrin-$version.tar.gz" "$version" <<'PY'
import sys
import tarfile

sdist, version = sys.argv[1:]
with tarfile.open(sdist) as archive:
    names = [name.split("/", 1)[1] for name in archive.getnames() if "/" in name]
top = f"kerbrin-{version}"
problems = []
for needed in ["pyproject.toml", "CMakeLists.txt", "cmake/build_settings.cmake", "LICENSE", "README.md",
               "PKG-INFO", "core/CMakeLists.txt", "module/CMakeLists.txt", "module/exports.map",
               "module/kerbrin.pyi", "stream/CMakeLists.txt", "stream/exports.map",
               "stream/kerbrin_stream.pyi"]:
    if needed not in names:
        problems.append(f"{top}/{needed} is missing")
for source_dir in ["core/src/", "module/src/", "stream/src/"]:
    if not any(name.startswith(source_dir) and name.endswith(".cpp") for name in names):
        problems.append(f"no C++ sources under {top}/{source_dir}")
for name in names:
    if name.split("/")[0] in ("build", "dist", ".git") or "__pycache__" in name:
        problems.append(f"{top}/{name} is a build's or the repository's, not a source")
if problems:
    sys.exit("\n".join([f"sdist {sdist}:"] + problems))
print(f"sdist: {len(names)} files, the build's sources all there, nothing of a build")
PY

for python in "$@"; do
  short=$("$python" -c 'import sys; print("%d%d" % sys.version_info[:2])')
  # This machine's wheels; the aarch64 one is 57-aarch64-wheel.sh's.
  wheels=(dist/kerbrin-"$version"-cp"$short"-cp"$short"-manylinux2014_x86_64.manylinux_2_17_x86_64.whl)
  [ -f "${wheels[0]}" ] || { echo "no manylinux2014 x86_64 wheel for cp$short in dist/" >&2; exit 1; }
  wheel=$root/${wheels[0]}
  echo "--- $(basename "$wheel")"

  "$python" - "$wheel" "$short" <<'PY'
import fnmatch
import sys
import zipfile

path, short = sys.argv[1:]
with zipfile.ZipFile(path) as wheel:
    names = wheel.namelist()
    def read(suffix):
        return wheel.read(next(n for n in names if n.endswith(suffix))).decode()
    metadata, tags = read(".dist-info/METADATA"), read(".dist-info/WHEEL")

problems = []
for pattern, why in [
    (f"kerbrin.cpython-{short}-*.so", "the extension, at the top of site-packages"),
    ("kerbrin-stubs/__init__.pyi", "the stub, where type checkers look"),
    (f"kerbrin_stream.cpython-{short}-*.so", "the companion extension, beside kerbrin"),
    ("kerbrin_stream-stubs/__init__.pyi", "the companion's stub"),
    ("kerbrin-*.dist-info/licenses/LICENSE", "the licence"),
]:
    if not fnmatch.filter(names, pattern):
        problems.append(f"missing {pattern}: {why}")
# The C++ package is for C++ users; the wheel must not carry it. Nor any
# library beside the extension: it needs none.
for name in names:
    if name.endswith((".hpp", ".h", ".a", ".cmake")) or ".libs/" in name:
        problems.append(f"unexpected {name}")
for field in ["Name: kerbrin", "License-Expression: MIT", "Requires-Python: >=3.11"]:
    if field not in metadata.splitlines():
        problems.append(f"METADATA lacks {field!r}")
wheel_tags = [line.split(": ", 1)[1] for line in tags.splitlines() if line.startswith("Tag: ")]
if not wheel_tags or not all(f"cp{short}-cp{short}-manylinux" in tag for tag in wheel_tags):
    problems.append(f"tags {wheel_tags}: wanted cp{short}-cp{short}-manylinux_*")
print("wheel contents: " + ", ".join(names))
print("wheel tags: " + ", ".join(wheel_tags))
if problems:
    sys.exit("\n".join(problems))
PY

  # What each extension asks of the system at load time, and what it offers:
  # its own initialization function alone.
  mkdir -p "$work/unpacked-$short"
  "$python" -m zipfile -e "$wheel" "$work/unpacked-$short"
  for name in kerbrin kerbrin_stream; do
    extension=$(ls "$work/unpacked-$short/$name.cpython-$short"-*.so)
    needed=$(readelf -d "$extension" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
    echo "$name needs: $needed"
    for library in $needed; do
      case "$library" in
        # The C library, its loader and the unwinder: on every glibc system.
        # Before glibc 2.34 the threads and dlopen were libraries of their own.
        libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | libgcc_s.so.1 | ld-linux-*.so.*) ;;
        *) echo "$name needs $library, which a manylinux system need not have" >&2; exit 1 ;;
      esac
    done
    exported=$(nm -D --defined-only "$extension" | awk '{print $3}' | sed 's/@.*//' | tr '\n' ' ')
    [ "$exported" = "PyInit_$name " ] || { echo "$name exports: $exported" >&2; exit 1; }
  done

  # A brand new venv from the same base interpreter, and only the wheel in it.
  base_python=$("$python" -c 'import sys; print(sys._base_executable)')
  venv=$work/venv-$short
  "$base_python" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-index "$wheel"
  (cd "$work" && "$venv/bin/python" - <<'PY'
import pathlib
import sys
import sysconfig

import kerbrin

# kerbrin neither imports nor exposes its companion.
assert "kerbrin_stream" not in sys.modules and not hasattr(kerbrin, "Parser")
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
# A native failure is a C++ exception thrown and caught inside the extension,
# by the C++ runtime linked into it: it must still arrive as the failure type.
class Bad(str):
    def __str__(self):
        raise ValueError("no text for this name")
try:
    kerbrin.complete_json(**{Bad("x"): 1})
except BaseException as error:
    assert type(error).__qualname__ == "NativeFailure", repr(error)
else:
    sys.exit("a failing keyword name raised nothing")

import json
import kerbrin_stream

assert pathlib.Path(kerbrin_stream.__file__).parent == site, kerbrin_stream.__file__
assert (site / "kerbrin_stream-stubs" / "__init__.pyi").is_file(), "companion stub not installed"
assert kerbrin_stream.__all__ == ["Change", "MalformedJSON", "Parser", "State", "avalues", "values"], \
    kerbrin_stream.__all__
parser = kerbrin_stream.Parser()
text = ""
for chunk in ['{"a": ["b', 'c", 1', "]}"]:
    parser.feed(chunk)
    text += chunk
    assert parser.closing == kerbrin.get_closing_string_for_partial_json(text), (text, parser.closing)
assert parser.finish() == {"a": ["bc", 1]} and parser.state is kerbrin_stream.State.COMPLETE
several = kerbrin_stream.Parser(multiple=True, track_changes=True)
several.feed('{"a": 1} [2')
assert several.take() == [{"a": 1}] and several.changes()[-1] == ("add", (1,), []), several.value
assert list(kerbrin_stream.values(["[1,", " 2]"]))[-1] == [1, 2]
try:
    kerbrin_stream.Parser().feed(b"[1,]")
except json.JSONDecodeError as error:
    assert type(error) is kerbrin_stream.MalformedJSON and error.pos == 3, repr(error)
else:
    sys.exit("a malformed stream raised nothing")
print("fresh venv: import, both functions, the malformed error and a native failure work;"
      " kerbrin_stream parses, and raises MalformedJSON")
PY
  ) 2>"$work/fresh.stderr" || { cat "$work/fresh.stderr" >&2; exit 1; }

  # The example, whole, then cut off by a closed pipe.
  "$venv/bin/python" "$root/examples/stream.py" >"$work/stream.out"
  # Its status on a closed pipe is not what is checked: its standard error is.
  "$venv/bin/python" "$root/examples/stream.py" 2>"$work/stream.err" | head -n 5 >/dev/null || true
  if [ -s "$work/stream.err" ]; then
    echo "examples/stream.py wrote to standard error when its pipe closed:" >&2
    cat "$work/stream.err" >&2
    exit 1
  fi
  "$venv/bin/python" - "$work/stream.out" "$root/examples" <<'PY'
import ast
import re
import sys

out, examples = sys.argv[1:]
sys.path.insert(0, examples)
import stream

lines = open(out, encoding="utf-8").read().splitlines()
# "  12  + ' 210'           closing string '}'": the token column must be the
# token as a Python literal, with at least two spaces before the next column.
rows = [line for line in lines if re.match(r"^ *\d+  \+ ", line)]
assert len(rows) == len(stream.TOKENS), (len(rows), len(stream.TOKENS))
for row, token in zip(rows, stream.TOKENS):
    shown = row.split("+ ", 1)[1]
    literal, _, rest = shown.partition("  ")
    assert ast.literal_eval(literal) == token, (row, token)
    assert rest.strip().startswith(("closing string ", "nothing left open")), row
assert any("prefixes gave a value" in line for line in lines), lines[-5:]
print(f"fresh venv: examples/stream.py ran ({len(lines)} lines, {len(rows)} tokens shown as literals)"
      ", and quiet on a closed pipe")
PY
done
