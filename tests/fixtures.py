"""Helpers shared by the tests, the module fuzzer's model (fuzz/module_fuzzer.cpp)
and the benchmark (benchmarks/compare.py): the plain reference of the
closing-string rules, the hostile objects that calls are made with, and the
failure exception type.

Only the standard library and kerbrin are imported here: the fuzzer runs this
in an embedded interpreter that has nothing else on its path. Nothing here
makes kerbrin fail at import time either, since a native failure writes a
report to standard error, which some tests read whole.
"""

import functools
import json
import os
import subprocess
import sys
import textwrap

import kerbrin

MALFORMED = "The input JSON string is malformed."
FAILED_TYPE_NAME = "<failed to extract type name>"
# The message of the failure type when Python code raised it inside a call.
UNWRAPPED = "Unwrapped panic from Python code"
FUNCTIONS = ["complete_json", "get_closing_string_for_partial_json"]


# --- the reference -------------------------------------------------------------


def reference_closing_string(input):
    """The closing string of `input`, read a code point at a time; raises
    BaseException(MALFORMED) where kerbrin does.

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


def outcome(function, *args, keywords=None):
    """What a call gives: its result, or the exception's type and args.

    Keyword arguments come as a dict, so that no name in it is ever matched
    against this helper's own parameters (a name whose __eq__ lies would be).
    """
    try:
        return function(*args, **(keywords or {}))
    except BaseException as error:  # noqa: B036 - malformed input raises BaseException itself
        return type(error), error.args


# --- the failure exception type ------------------------------------------------


class RaisingStr(str):
    """A str subclass whose str() raises: as a keyword name that kerbrin must
    word an error with, it is a native failure."""

    def __str__(self):
        raise ValueError("this name has no text")


@functools.cache
def native_failure_type():
    """The module's failure exception type, found the way a Python caller meets
    it: by a call that fails in native code (which writes its report to
    standard error, once per process here)."""
    try:
        kerbrin.complete_json(**{RaisingStr("x"): "["})
    except BaseException as error:  # noqa: B036 - the failure type derives from BaseException
        return type(error)
    raise AssertionError("a keyword name whose str() raises did not fail")


class ResumingStr(str):
    """A str subclass whose str() raises the failure type itself: Python code
    run by the module that fails that way goes back through the module as the
    native failure it stands for."""

    def __str__(self):
        raise native_failure_type()("raised from __str__")


# --- str subclasses ------------------------------------------------------------


class Sub(str):
    """A str subclass that changes nothing."""


class ShownOtherwise(str):
    """A str subclass whose str() is another text, a new object on every call."""

    def __str__(self):
        return "shown-" + str.__str__(self)


class ShownWithSurrogate(str):
    """A str subclass whose str() is another text that ends in a lone surrogate,
    so that it has no UTF-8 form."""

    def __str__(self):
        return "<" + str.__str__(self) + "\udc80>"


# --- types with a chosen __qualname__ ------------------------------------------


def qualname_metaclass(report, name="Reporting"):
    """A metaclass whose classes answer a lookup of `__qualname__` with
    `report()`, whatever it returns or raises.

    A class body cannot give a metaclass a `__qualname__` of its own (that
    would name the metaclass), so the attribute lookup answers instead.
    """

    def __getattribute__(cls, attribute):
        if attribute == "__qualname__":
            return report()
        return type.__getattribute__(cls, attribute)

    return type(name, (type,), {"__getattribute__": __getattribute__})


def with_qualname(report, name="Reporting"):
    """An instance of a class whose `__qualname__` is `report()` (see
    qualname_metaclass)."""
    return qualname_metaclass(report, name)(name, (), {})()


def raising(exception_type, *args):
    """A report for qualname_metaclass that raises a new exception_type(*args)
    each time: one instance raised again and again would grow its traceback."""

    def report():
        raise exception_type(*args)

    return report


# --- fresh interpreters --------------------------------------------------------


def run_in_fresh_interpreter(code):
    """Runs `code` in a new interpreter that imports the same kerbrin as this
    process, and returns what it printed last, as JSON.

    The module may be initialized only once per process, so whatever tries a
    second initialization must do so somewhere else. The child must also leave
    its standard error empty: the module writes nothing unless native code
    fails.
    """
    environment = dict(os.environ)
    module_directory = os.path.dirname(kerbrin.__file__)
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
