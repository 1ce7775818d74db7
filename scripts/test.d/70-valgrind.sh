#!/usr/bin/env bash
# Two runs of a Python driver under valgrind's memcheck, with CPython's
# suppressions and every object on the C heap: one makes every call shape of
# kerbrin, the other every way of parsing with kerbrin_stream (the parse shapes
# of its leak tests, deep nesting, long strings, failures, a feed reached
# again). Fails on any definite leak, and any memory error, whose stack passes
# through kerbrin's code (the companion's included); the interpreter's own are
# counted but not ours to fix (memcheck finds some in a bare
# `python3 -c 'print(1)'` too). The one leak kerbrin means to have is
# suppressed in scripts/valgrind/kerbrin.supp.
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
python=${KERBRIN_PYTHON:-$(command -v python3)}
# The interpreter's own binary: valgrind would otherwise follow a wrapper
# script (pyenv's shims are) and never see Python.
python=$("$python" -c 'import sys; print(sys.executable)')
# The Debug tree of the C++ tests, built by 60-debug.sh: full debug
# information, so that the report names kerbrin's functions and lines.
build=build/debug
# Debian's python3 package ships CPython's Misc/valgrind-python.supp here.
suppressions=/usr/lib/valgrind/python3.supp
[ -f "$suppressions" ] || { echo "CPython's valgrind suppressions are missing: $suppressions" >&2; exit 1; }

for module in module/kerbrin stream/kerbrin_stream; do
  modules=("$build/$module".cpython-*.so)
  [ -f "${modules[0]}" ] || { echo "no $module in $build: run scripts/test.d/60-debug.sh first" >&2; exit 1; }
done

# memcheck NAME DRIVER-ARGUMENTS...: the driver under memcheck, its log in
# $build/NAME.log, then the log's verdict.
memcheck() {
  local name=$1
  shift
  local log=$build/$name.log
  PYTHONPATH=$(pwd)/$build/module:$(pwd)/$build/stream PYTHONMALLOC=malloc \
    valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
    --num-callers=40 --suppressions="$suppressions" --suppressions=scripts/valgrind/kerbrin.supp \
    --log-file="$log" \
    "$python" "$@" 2>"$build/$name.stderr"
  "$python" - "$log" <<'PY'
"""Splits memcheck's log into its records and fails on those in kerbrin."""
import re
import sys

records, current = [], []
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    text = re.sub(r"^==\d+== ?", "", line.rstrip("\n"))
    if text:
        current.append(text)
    elif current:
        records.append(current)
        current = []
if current:
    records.append(current)

def in_kerbrin(record):
    return any(re.match(r"\s+(at|by) 0x", l) and "kerbrin" in l for l in record)

problems = [r for r in records if re.match(r"(Invalid|Conditional jump|Use of uninitialised|Mismatched|Syscall param|Source and destination)", r[0])
            or "definitely lost in loss record" in r[0]]
ours = [r for r in problems if in_kerbrin(r)]
summary = [l for r in records for l in r
           if l.strip().startswith(("definitely lost:", "suppressed:", "ERROR SUMMARY"))]
# memcheck's own totals count the interpreter's records too, which a bare
# `python3 -c 'print(1)'` has as well; only those through kerbrin fail the step.
print("memcheck: the totals that follow are the whole process's, the interpreter's own records"
      " among them; this step fails only on a record whose stack passes through kerbrin's code")
print("memcheck:", "; ".join(s.strip() for s in summary))
print(f"memcheck: {len(problems)} leak or error records, {len(ours)} of them through kerbrin's code")
for record in ours:
    print("\n".join(record), end="\n\n")
if not any("HEAP SUMMARY" in l for r in records for l in r):
    sys.exit("memcheck: the log has no heap summary; the driver did not run to its end")
sys.exit(1 if ours else 0)
PY
}

memcheck memcheck tests/valgrind_driver.py
# The stream driver imports the leak tests' parse shapes from tests/.
stream_driver=$build/stream_valgrind_driver.py
cat >"$stream_driver" <<'PY'
"""Every parse shape of test_stream_module.py's leak tests a few times, then
the large and rare paths once each: deep nesting, a long string across
chunks, a failure in a deep value, a feed reached again from a finalizer."""
import os
import sys

sys.path.insert(0, os.path.join(os.getcwd(), "tests"))
# The module's initialization imports these; imported here first, the
# interpreter's own reports in a first import stay out of its frames.
import enum  # noqa: E402,F401
import json  # noqa: E402,F401

import kerbrin_stream  # noqa: E402
from test_stream_module import SHAPES  # noqa: E402

for shape in SHAPES:
    for _ in range(5):
        shape()
parser = kerbrin_stream.Parser()
parser.feed("[" * 50_000 + '{"k": "' + "x" * 10_000)
parser.value
parser.feed('"}' + "]" * 50_000)
assert len(parser.closing) == 0 and parser.finish() is parser.value
try:
    kerbrin_stream.Parser().feed("[" * 50_000 + "}")
except kerbrin_stream.MalformedJSON as error:
    assert error.pos == 50_000, error.pos
else:
    sys.exit("no error for a mismatched bracket")
parser = kerbrin_stream.Parser()
parser.feed('{"a": 1, "a": [')
outcomes = []
class Reentering:
    def __del__(self):
        try:
            parser.feed("1")
        except RuntimeError as error:
            outcomes.append(str(error))
parser.value["a"] = Reentering()
parser.feed('2], "a": 3}')
assert outcomes == ["the parser is already running"] and parser.finish() == {"a": 3}, outcomes
print(f"stream valgrind driver: {len(SHAPES)} parse shapes x 5, deep, long, failed, re-entered")
PY
memcheck stream-memcheck "$stream_driver"
