"""What a user sees change with the interpreter version: kerbrin is a
single-phase module that may be initialized once per process, and 3.12 and
3.13 changed how sub-interpreters treat such a module.

- 3.12: a new interpreter of the sub-interpreter module is isolated by
  default, and refuses the import with its own ImportError; that attempt still
  runs kerbrin's initialization, so a main interpreter that had not imported
  kerbrin yet cannot import it afterwards.
- 3.13: the sub-interpreter module is `_interpreters` (it was
  `_xxsubinterpreters`), and returns an uncaught exception instead of raising
  it; a legacy sub-interpreter (`_testcapi.run_in_subinterp`) is refused with
  kerbrin's own ImportError even when it is the first to import kerbrin, and
  that attempt too leaves none for the main interpreter.
- 3.14: the public `concurrent.interpreters` makes interpreters with a GIL of
  their own, which refuse kerbrin as 3.12's isolated ones do; the other cases
  are as on 3.13. kerbrin_stream, a multi-phase module, runs in them, several
  at once on their own threads.

Each case runs in a fresh interpreter, its steps in order, and each step's
outcome is "imported", or the ImportError's message.
"""

import sys

import pytest
from fixtures import run_in_fresh_interpreter

OURS = "kerbrin extension modules may only be initialized once per interpreter process"
THEIRS = "module kerbrin does not support loading in subinterpreters"

STEPS = r'''
import json, os, sys
import _testcapi

IMPORT = """
try:
    import kerbrin
    outcome = "imported" if kerbrin.complete_json("[{") == "[{}]" else "imported, wrong result"
except ImportError as refused:
    outcome = str(refused)
"""

def main():
    namespace = {}
    exec(IMPORT, namespace)
    return namespace["outcome"]

def legacy():
    read_end, write_end = os.pipe()
    code = IMPORT + f"\nimport os\nos.write({write_end}, outcome.encode())"
    status = _testcapi.run_in_subinterp(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        written = pipe.read().decode()
    assert status == 0, status
    return written

def isolated():
    """A new interpreter as the sub-interpreter module makes it by default."""
    if sys.version_info >= (3, 13):
        import _interpreters
        interpreter = _interpreters.create()
        code = IMPORT + "\nif outcome != 'imported': raise ImportError(outcome)"
        error = _interpreters.run_string(interpreter, code)
        _interpreters.destroy(interpreter)
        return "imported" if error is None else error.msg
    import _xxsubinterpreters
    interpreter = _xxsubinterpreters.create()
    try:
        _xxsubinterpreters.run_string(interpreter, "import kerbrin")
    except _xxsubinterpreters.RunFailedError as error:
        return str(error).replace("<class 'ImportError'>: ", "")
    finally:
        _xxsubinterpreters.destroy(interpreter)
    return "imported"

def concurrent():
    """An interpreter of 3.14's concurrent.interpreters, with a GIL of its own."""
    from concurrent import interpreters
    interpreter = interpreters.create()
    try:
        interpreter.exec(IMPORT + "\nif outcome != 'imported': raise ImportError(outcome)")
    except interpreters.ExecutionFailed as failed:
        return failed.excinfo.msg
    finally:
        interpreter.close()
    return "imported"

print(json.dumps([globals()[step]() for step in STEP_NAMES]))
'''

VERSION = sys.version_info[:2]

# (steps, the outcomes by version), each a list of one outcome a step; a
# version missing from a case lacks one of its steps.
CASES = {
    # The refusal of a second initialization is kerbrin's own on every version.
    "main, then a legacy sub-interpreter": (
        ["main", "legacy"],
        {
            (3, 11): ["imported", OURS],
            (3, 12): ["imported", OURS],
            (3, 13): ["imported", OURS],
            (3, 14): ["imported", OURS],
        },
    ),
    # 3.12's isolated interpreters refuse before kerbrin is asked a second time.
    "main, then an isolated sub-interpreter": (
        ["main", "isolated"],
        {
            (3, 11): ["imported", OURS],
            (3, 12): ["imported", THEIRS],
            (3, 13): ["imported", THEIRS],
            (3, 14): ["imported", THEIRS],
        },
    ),
    # The isolated refusal still uses up the process's one initialization.
    "an isolated sub-interpreter first": (
        ["isolated", "main"],
        {
            (3, 11): ["imported", OURS],
            (3, 12): [THEIRS, OURS],
            (3, 13): [THEIRS, OURS],
            (3, 14): [THEIRS, OURS],
        },
    ),
    # 3.13 refuses kerbrin in a legacy sub-interpreter even when it is first.
    "a legacy sub-interpreter first": (
        ["legacy", "main"],
        {
            (3, 11): ["imported", OURS],
            (3, 12): ["imported", OURS],
            (3, 13): [OURS, OURS],
            (3, 14): [OURS, OURS],
        },
    ),
    # concurrent.interpreters, 3.14's public module, makes isolated
    # interpreters, with a GIL of their own: refused as above.
    "main, then a concurrent.interpreters interpreter": (
        ["main", "concurrent"],
        {(3, 14): ["imported", THEIRS]},
    ),
    "a concurrent.interpreters interpreter first": (
        ["concurrent", "main"],
        {(3, 14): [THEIRS, OURS]},
    ),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_sub_interpreter_outcomes_by_version(case):
    steps, by_version = case
    if VERSION not in by_version:
        pytest.skip(f"outcomes known for {', '.join('%d.%d' % v for v in by_version)}")
    code = f"STEP_NAMES = {steps!r}\n" + STEPS
    assert run_in_fresh_interpreter(code) == by_version[VERSION]


# kerbrin_stream in interpreters that each have their own GIL, two of them
# parsing on their own threads while the main interpreter parses too: its
# state is per module object, so none of them shares anything with another.
STREAM_IN_OWN_GIL_INTERPRETERS = r'''
import json, threading
import _interpreters
from concurrent import interpreters

USE = """
import json, kerbrin_stream
text = json.dumps([{"k": i, "s": "x\\u00e9" * (i % 40), "v": [i, None, True]} for i in range(1500)])
for _ in range(10):
    parser = kerbrin_stream.Parser()
    for start in range(0, len(text), 7):
        parser.feed(text[start:start + 7])
    assert parser.finish() == json.loads(text)
try:
    kerbrin_stream.Parser().feed("[1,]")
except kerbrin_stream.MalformedJSON as error:
    assert error.pos == 3, error.pos
else:
    raise AssertionError("no MalformedJSON")
"""

workers = [interpreters.create() for _ in range(2)]
gils = [_interpreters.get_config(worker.id).gil for worker in workers]
outcomes = {}

def run(name, worker):
    try:
        worker.exec(USE)
        outcomes[name] = "ok"
    except interpreters.ExecutionFailed as failed:
        outcomes[name] = f"{failed.excinfo.type.__name__}: {failed.excinfo.msg}"

threads = [
    threading.Thread(target=run, args=(f"worker {n}", worker)) for n, worker in enumerate(workers)
]
for thread in threads:
    thread.start()
namespace = {}
exec(USE, namespace)
outcomes["main"] = "ok"
for thread in threads:
    thread.join()
for worker in workers:
    worker.close()
print(json.dumps([gils, outcomes]))
'''


@pytest.mark.skipif(VERSION < (3, 14), reason="concurrent.interpreters is new in 3.14")
def test_kerbrin_stream_in_interpreters_with_their_own_gil():
    gils, outcomes = run_in_fresh_interpreter(STREAM_IN_OWN_GIL_INTERPRETERS)
    assert gils == ["own", "own"]
    assert outcomes == {"worker 0": "ok", "worker 1": "ok", "main": "ok"}


def test_the_native_caller_helper_the_failure_tests_use_is_there():
    # The failure and argument tests reach the module as a native caller does
    # through _testcapi.pyobject_vectorcall; were it to move, they would fail
    # for the wrong reason.
    import _testcapi

    assert _testcapi.pyobject_vectorcall(len, ("abc",), None) == 3
