"""Shared fixtures: a plain reference of the closing-string rules, the native
module beside it, and fresh interpreters for what a test process cannot undo.
"""

import json
import os
import shlex
import subprocess
import sys
import sysconfig
import textwrap
import types
from pathlib import Path

import hypothesis
import pytest

import kerbrin

MALFORMED = "The input JSON string is malformed."

# Hypothesis measures wall time per example by default; on a loaded CI machine
# that turns slowness into failures, and speed is not what these tests judge.
hypothesis.settings.register_profile("kerbrin", deadline=None, max_examples=300)
hypothesis.settings.register_profile("ci", deadline=None, max_examples=600, print_blob=True)
hypothesis.settings.load_profile("ci" if os.environ.get("CI") == "true" else "kerbrin")


def reference_closing_string(input):
    """The closing string of `input`, read a code point at a time.

    Deliberately the most literal form of the rules, with no regard for speed,
    so that a wrong row in a table shows up as a disagreement with it as well.
    """
    closing_stack = []
    in_string = False
    escaped = False
    for c in input:
        if in_string:
            if escaped:
                escaped = False
            elif c == '"':
                in_string = False
            elif c == "\\":
                escaped = True
        elif c == '"':
            in_string = True
        elif c == "[":
            closing_stack.append("]")
        elif c == "{":
            closing_stack.append("}")
        elif c in "]}":
            if not closing_stack or closing_stack.pop() != c:
                raise BaseException(MALFORMED)
    if in_string:
        closing_stack.append('"')
    return "".join(reversed(closing_stack))


def reference_complete_json(input):
    return input + reference_closing_string(input)


reference = types.SimpleNamespace(
    __name__="reference",
    get_closing_string_for_partial_json=reference_closing_string,
    complete_json=reference_complete_json,
)


@pytest.fixture(params=[reference, kerbrin], ids=lambda implementation: implementation.__name__)
def implementation(request):
    """Either the plain reference or the native module, with the same two
    functions: a table test runs against both."""
    return request.param


@pytest.fixture(params=["complete_json", "get_closing_string_for_partial_json"])
def kerbrin_function(request):
    """Each of the native module's two functions, for the behaviours they share."""
    return getattr(kerbrin, request.param)


def run_in_fresh_interpreter(code):
    """Runs `code` in a new interpreter that imports the same kerbrin as this
    process, and returns what it printed last, as JSON.

    The module may be initialized only once per process, so whatever tries a
    second initialization must do so somewhere else. The child must also leave
    its standard error empty: the module writes nothing unless native code
    fails.
    """
    environment = dict(os.environ)
    module_directory = str(Path(kerbrin.__file__).parent)
    environment["PYTHONPATH"] = os.pathsep.join(
        [module_directory] + [p for p in [environment.get("PYTHONPATH")] if p]
    )
    completed = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=environment,
        timeout=300,
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stderr == ""
    return json.loads(completed.stdout.splitlines()[-1])


@pytest.fixture(scope="session")
def fault_injector(tmp_path_factory):
    """A directory holding `kerbrin_faults`, the interpreter allocation fault
    injector, built for this interpreter (see faults/kerbrin_faults.c)."""
    source = Path(__file__).parent / "faults" / "kerbrin_faults.c"
    directory = tmp_path_factory.mktemp("faults")
    target = directory / ("kerbrin_faults" + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    environment = dict(os.environ)
    environment.pop("LD_PRELOAD", None)  # a sanitizer runtime is for the tests, not the compiler
    subprocess.run(
        [*compiler, "-shared", "-fPIC", "-O1", "-I", sysconfig.get_paths()["include"], str(source), "-o", str(target)],
        check=True,
        env=environment,
    )
    return directory
