#!/usr/bin/env bash
# The type stub: it must match the built module (stubtest), and mypy must find
# it where pip installed it and use it on a user's code: a correct use passes,
# each wrong use is an error on its own line.
set -euo pipefail
cd "${KERBRIN_ROOT:-$(dirname "$0")/../..}"
: "${KERBRIN_PYTHON:?set it to the python of a venv with kerbrin installed}"

# Away from the source tree, so that only what is installed is seen.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mypy=("$KERBRIN_PYTHON" -m mypy --no-incremental --cache-dir "$work/cache")

# stubtest imports each module and compares every name, signature and
# __all__ with the stub that mypy finds for it.
"$KERBRIN_PYTHON" -m mypy.stubtest kerbrin kerbrin_stream

cat >good.py <<'PY'
import kerbrin
from kerbrin import complete_json, get_closing_string_for_partial_json

partial: str = '{"a": ["b'
closing: str = get_closing_string_for_partial_json(partial)
completed: str = complete_json(input=partial)
print(closing, completed, kerbrin.__all__)

import json
import kerbrin_stream
from kerbrin_stream import MalformedJSON, Parser, State

parser = Parser(partial_strings=False)
parser.feed('{"a": [1, "b')
Parser().feed(memoryview(b"[1]"))
so_far: object = Parser().feed_value(b'{"a": "b')
state: State = parser.state
shown: str = parser.closing
if parser.state is State.COMPLETE:
    print(parser.value)
try:
    final = parser.finish()
except MalformedJSON as error:
    where: int = error.pos + error.lineno + error.colno
    described: str = error.msg
    as_json_error: json.JSONDecodeError = error
print(kerbrin_stream.__all__)

from kerbrin_stream import Change, avalues, values

tracked = Parser(track_changes=True, multiple=True)
tracked.feed("[1] [2")
for change in tracked.changes():
    op: str = change.op
    path: tuple[str | int, ...] = change.path
    print(op, path, change.value)
patch: list[dict[str, object]] = tracked.changes(json_patch=True)
taken: list[object] = tracked.take()
copied = tracked.snapshot()
for value in values(["[1,", "2]"], partial_strings=False):
    print(value)

from collections.abc import AsyncIterator


async def chunks() -> AsyncIterator[str]:
    yield "[1]"


async def consume() -> None:
    async for item in avalues(chunks(), multiple=True):
        print(item)
PY
"${mypy[@]}" --strict good.py

# One fault a line, the line named in the comment at its end.
cat >bad.py <<'PY'
import kerbrin

kerbrin.complete_json(b"[1")  # bytes is not str
count: int = kerbrin.get_closing_string_for_partial_json("[")  # the result is str
kerbrin.complete_json(text="[")  # the parameter is called input
kerbrin.get_closing_string_for_partial_json()  # input is required
kerbrin.complete_json("[", "[")  # one argument only
kerbrin.complete_jsn("[")  # no such function
import kerbrin_stream
kerbrin_stream.Parser(True)  # partial_strings is keyword-only
kerbrin_stream.Parser().feed(1)  # a chunk is str or a bytes-like object
kerbrin_stream.Parser().feed()  # feed takes a chunk
kerbrin_stream.Parser().feed_value(1)  # a chunk is str or a bytes-like object
kerbrin_stream.Parser().feed_value()  # feed_value takes a chunk
kerbrin_stream.Parser().feed_value(chunk="[")  # the chunk is positional-only
fed_nothing: int = kerbrin_stream.Parser().feed("[")  # feed returns None
stream_state: str = kerbrin_stream.Parser().state  # the state is a State
kerbrin_stream.Parser().closing = "]"  # closing is read-only
kerbrin_stream.State.DONE  # no such member
kerbrin_stream.MalformedJSON("x", "1", 1, 1)  # pos is an int
class Derived(kerbrin_stream.Parser): ...  # Parser is final
kerbrin_stream.Parser(multiple=1.5)  # multiple is a bool
change_op: int = kerbrin_stream.Parser().changes()[0].op  # an op is a str
kerbrin_stream.Parser().changes(True)  # json_patch is keyword-only
kerbrin_stream.values(1)  # values takes an iterable of chunks
kerbrin_stream.values([1])  # each chunk is str or a bytes-like object
kerbrin_stream.avalues(["[1]"])  # avalues takes an async iterable
PY
status=0
"${mypy[@]}" bad.py >mypy-bad.txt || status=$?
# mypy's errors on bad.py are the expected outcome: shown as such, not as failures.
echo "mypy on bad.py, an error wanted on each line:"
sed 's/^/  (wanted) /' mypy-bad.txt
if [ "$status" -ne 1 ]; then
  echo "mypy exited with $status on bad.py, wanted 1 (errors found)" >&2
  exit 1
fi
missing=0
while IFS=: read -r line _; do
  if ! grep -q "^bad.py:$line: error:" mypy-bad.txt; then
    echo "mypy reported no error on line $line of bad.py: $(sed -n "${line}p" bad.py)" >&2
    missing=$((missing + 1))
  fi
done < <(grep -n '  # ' bad.py)
[ "$missing" -eq 0 ]
echo "stub: stubtest clean, correct use accepted, $(grep -c '  # ' bad.py) wrong uses rejected"
