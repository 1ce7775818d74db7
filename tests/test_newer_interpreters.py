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
    status = _testcapi.run_in_subinterp(IMPORT + f"\nimport os\nos.write({write_end}, outcome.encode())")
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
        error = _interpreters.run_string(interpreter, IMPORT + "\nif outcome != 'imported': raise ImportError(outcome)")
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

print(json.dumps([globals()[step]() for step in STEP_NAMES]))
'''

VERSION = sys.version_info[:2]

# (steps, outcome on 3.11, on 3.12, on 3.13), each a list of one outcome a step.
CASES = {
    # The refusal of a second initialization is kerbrin's own on every version.
    "main, then a legacy sub-interpreter": (
        ["main", "legacy"],
        ["imported", OURS], ["imported", OURS], ["imported", OURS]),
    # 3.12's isolated interpreters refuse before kerbrin is asked a second time.
    "main, then an isolated sub-interpreter": (
        ["main", "isolated"],
        ["imported", OURS], ["imported", THEIRS], ["imported", THEIRS]),
    # The isolated refusal still uses up the process's one initialization.
    "an isolated sub-interpreter first": (
        ["isolated", "main"],
        ["imported", OURS], [THEIRS, OURS], [THEIRS, OURS]),
    # 3.13 refuses kerbrin in a legacy sub-interpreter even when it is first.
    "a legacy sub-interpreter first": (
        ["legacy", "main"],
        ["imported", OURS], ["imported", OURS], [OURS, OURS]),
}


@pytest.mark.skipif(VERSION not in [(3, 11), (3, 12), (3, 13)], reason="outcomes known for 3.11 to 3.13")
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_sub_interpreter_outcomes_by_version(case):
    steps, *by_version = case
    expected = dict(zip([(3, 11), (3, 12), (3, 13)], by_version))[VERSION]
    code = f"STEP_NAMES = {steps!r}\n" + STEPS
    assert run_in_fresh_interpreter(code) == expected


def test_the_native_caller_helper_the_failure_tests_use_is_there():
    # The failure and argument tests reach the module as a native caller does
    # through _testcapi.pyobject_vectorcall; were it to move, they would fail
    # for the wrong reason.
    import _testcapi

    assert _testcapi.pyobject_vectorcall(len, ("abc",), None) == 3
