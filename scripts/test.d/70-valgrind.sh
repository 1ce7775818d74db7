#!/usr/bin/env bash
# One run of a Python driver that makes every call shape of the module under
# valgrind's memcheck, with CPython's suppressions and every object on the C
# heap. Fails on any definite leak, and any memory error, whose stack passes
# through kerbrin's code; the interpreter's own are counted but not ours to fix
# (memcheck finds some in a bare `python3 -c 'print(1)'` too). The one leak
# kerbrin means to have is suppressed in scripts/valgrind/kerbrin.supp.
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

modules=("$build"/module/kerbrin.cpython-*.so)
[ -f "${modules[0]}" ] || { echo "no module in $build: run scripts/test.d/60-debug.sh first" >&2; exit 1; }

log=$build/memcheck.log
PYTHONPATH=$(pwd)/$build/module PYTHONMALLOC=malloc \
  valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
  --num-callers=40 --suppressions="$suppressions" --suppressions=scripts/valgrind/kerbrin.supp \
  --log-file="$log" \
  "$python" tests/valgrind_driver.py 2>"$build/driver.stderr"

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
print("memcheck:", "; ".join(s.strip() for s in summary))
print(f"memcheck: {len(problems)} leak or error records, {len(ours)} of them through kerbrin's code")
for record in ours:
    print("\n".join(record), end="\n\n")
if not any("HEAP SUMMARY" in l for r in records for l in r):
    sys.exit("memcheck: the log has no heap summary; the driver did not run to its end")
sys.exit(1 if ours else 0)
PY
