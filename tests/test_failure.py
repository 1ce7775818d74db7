"""Failure containment seen from Python: native failures arrive as the failure
exception type, their reports go to the process's standard error, and the
paths that cannot raise end the process.

Every case runs in a child interpreter so that its standard error, its exit
status and the once-per-process parts of the reports can be read.
"""

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from fixtures import FUNCTIONS

# Shared by the children, which import the tests' own helpers: a str subclass
# whose str() raises makes the wording of an unexpected keyword fail inside the
# module, which is a native failure.
PRELUDE = f"import sys\nsys.path.insert(0, {str(Path(__file__).parent)!r})\n" + """
import json, sys
import kerbrin
from fixtures import RaisingStr as Bad, qualname_metaclass, raising

def failure_of(call):
    try:
        try:
            call()
        except Exception as error:
            return "caught by except Exception: %r" % (error,)
    except BaseException as error:
        return error
    return "returned normally"

def describe(error):
    if isinstance(error, str):
        return {"outcome": error}
    return {"outcome": "raised", "type": type(error).__module__ + "." + type(error).__qualname__,
            "args": list(error.args), "args_is_tuple": type(error.args) is tuple, "str": str(error)}
"""

REPORT = re.compile(
    r"^thread '<unnamed>' panicked at '(?P<message>.*)', "
    r"(?P<file>module/src/[\w/]+\.[ch]pp):(?P<line>\d+):(?P<column>\d+)$"
)
NOTE = "note: run with `KERBRIN_BACKTRACE=1` environment variable to display a backtrace"


def run_child(*sources, backtrace=None):
    """Runs the prelude and then each source, dedented on its own."""
    env = dict(os.environ)
    env.pop("KERBRIN_BACKTRACE", None)
    if backtrace is not None:
        env["KERBRIN_BACKTRACE"] = backtrace
    return subprocess.run(
        [sys.executable, "-c", PRELUDE + "".join(textwrap.dedent(s) for s in sources)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )


def child_result(child):
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


CALL_FORMS = {
    "keyword_only": "lambda f: f(**{Bad('x'): 1})",
    "after_positional": "lambda f: f('[', **{Bad('y'): 1})",
    "after_input_keyword": "lambda f: f(input='[', **{Bad('z'): 1})",
}


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("call_form", CALL_FORMS.values(), ids=CALL_FORMS.keys())
def test_native_failure_reaches_the_caller_as_the_failure_type(function, call_form):
    child = run_child(
        f"""
        f = kerbrin.{function}
        call = {call_form}
        first = failure_of(lambda: call(f))
        second = failure_of(lambda: call(f))
        print(json.dumps({{
            "first": describe(first),
            "second": describe(second),
            "same_type": type(first) is type(second),
            "after": f('[1, {{"a": "b'),
        }}))
        """
    )
    result = child_result(child)
    for error in (result["first"], result["second"]):
        assert error["outcome"] == "raised"
        assert error["type"] == "kerbrin_runtime.NativeFailure"
        assert error["args_is_tuple"]
        assert len(error["args"]) == 1
        assert error["str"] == error["args"][0] != ""
    assert result["same_type"]
    # The module keeps working after a failure.
    expected_after = {"complete_json": '[1, {"a": "b"}]', "get_closing_string_for_partial_json": '"}]'}
    assert result["after"] == expected_after[function]

    # One report per failure, where it was raised, carrying the message the
    # caller got; the note follows the first report only.
    lines = child.stderr.splitlines()
    reports = [(i, REPORT.match(line)) for i, line in enumerate(lines) if REPORT.match(line)]
    assert [m["message"] for _, m in reports] == [result["first"]["args"][0], result["second"]["args"][0]]
    assert lines.count(NOTE) == 1
    assert lines[reports[0][0] + 1] == NOTE
    assert len(lines) == 3, child.stderr


def test_failure_type_is_the_one_the_docstring_describes():
    child = run_child(
        """
        T = type(failure_of(lambda: kerbrin.complete_json(**{Bad('x'): 1})))
        print(json.dumps({
            "module": T.__module__,
            "name": T.__name__,
            "bases_are_base_exception": T.__bases__ == (BaseException,),
            "is_exception": issubclass(T, Exception),
            "doc": T.__doc__,
            "own_attributes": sorted(k for k in vars(kerbrin) if not k.startswith("__")),
            "type_in_module": any(v is T for v in vars(kerbrin).values()),
        }))
        """
    )
    result = child_result(child)
    assert (result["module"], result["name"]) == ("kerbrin_runtime", "NativeFailure")
    assert result["bases_are_base_exception"]
    assert not result["is_exception"]
    doc = result["doc"]
    assert doc.startswith("\n") and doc.endswith("\n")
    assert doc.count("\n") > 2
    words = " ".join(doc.split())
    assert "native code called from Python fails" in words
    assert "SystemExit" in words and "BaseException" in words
    # The type is reachable only through a failure: the module's own
    # attributes are its functions and __all__.
    assert result["own_attributes"] == FUNCTIONS
    assert not result["type_in_module"]


@pytest.mark.parametrize(
    "backtrace, traces",
    [
        (None, False),  # not set: the note, once
        ("0", False),  # set to 0 asks for nothing
        ("1", True),  # a stack trace after every report, and no note
    ],
)
def test_backtrace_variable(backtrace, traces):
    child = run_child(
        """
        for _ in range(2):
            failure_of(lambda: kerbrin.complete_json(**{Bad('x'): 1}))
        """,
        backtrace=backtrace,
    )
    assert child.returncode == 0, child.stderr
    lines = child.stderr.splitlines()
    report_indexes = [i for i, line in enumerate(lines) if REPORT.match(line)]
    assert len(report_indexes) == 2
    if traces:
        assert NOTE not in lines
        assert [lines[i + 1] for i in report_indexes] == ["stack backtrace:"] * 2
        # frames follow the heading
        assert lines[report_indexes[0] + 2] and not REPORT.match(lines[report_indexes[0] + 2])
    else:
        assert "stack backtrace:" not in lines
        assert lines == [lines[report_indexes[0]], NOTE, lines[report_indexes[1]]]


# A metaclass whose __qualname__ raises the failure type, met while the module
# words the conversion error of a non-str input: the failure travels through
# Python code and is resumed when the module fetches it.
RESUME = """
T = type(failure_of(lambda: kerbrin.complete_json(**{Bad('x'): 1})))
Odd = qualname_metaclass(raising(T, "raised while the type was named"), "Meta")("Odd", (), {})
"""


@pytest.mark.parametrize("function", FUNCTIONS)
def test_failure_type_raised_by_python_code_is_resumed(function):
    child = run_child(
        RESUME,
        f"""
        sys.stderr.write("--- resuming ---\\n")
        sys.stderr.flush()
        error = failure_of(lambda: kerbrin.{function}(Odd()))
        print(json.dumps({{"error": describe(error), "same_type": type(error) is T,
                          "after": kerbrin.{function}('[')}}))
        """
    )
    result = child_result(child)
    assert result["same_type"]
    # The raised value is an exception instance, not a str.
    assert result["error"]["args"] == ["Unwrapped panic from Python code"]
    assert result["after"] == {"complete_json": "[]", "get_closing_string_for_partial_json": "]"}[function]

    lines = child.stderr.split("--- resuming ---\n", 1)[1].splitlines()
    assert "resuming a native failure" in lines[0]
    assert lines[1] == "Python stack trace below:"
    assert lines[2] == "Traceback (most recent call last):"
    assert any(re.fullmatch(r'  File ".*fixtures\.py", line \d+, in __getattribute__', line) for line in lines)
    assert lines[-1] == "kerbrin_runtime.NativeFailure: raised while the type was named"
    # Resuming is not a second report.
    assert not any(line.startswith("thread ") for line in lines)


def test_reports_bypass_sys_stderr():
    # Only the traceback of the resume path goes through sys.stderr; every
    # line of the module's own goes to the process's standard error directly.
    child = run_child(
        RESUME,
        """
        import io
        sys.stderr = captured = io.StringIO()
        failure_of(lambda: kerbrin.complete_json(**{Bad('x'): 1}))
        failure_of(lambda: kerbrin.complete_json(Odd()))
        sys.stderr = sys.__stderr__
        print(json.dumps(captured.getvalue()))
        """
    )
    through_python = child_result(child)
    direct = child.stderr.splitlines()
    assert [bool(REPORT.match(line)) for line in direct] == [True, False, True, False, False]
    assert direct[1] == NOTE
    assert "resuming a native failure" in direct[3]
    assert direct[4] == "Python stack trace below:"
    assert through_python.startswith("Traceback (most recent call last):\n")
    assert through_python.endswith("kerbrin_runtime.NativeFailure: raised while the type was named\n")
    assert "panicked" not in through_python


def test_memory_exhaustion_in_the_core_ends_the_process():
    # The input is made before the limit is lowered; the closing stack of a
    # deep nesting then asks for far more than the little address space left.
    child = run_child(
        """
        import resource
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        deep = "[" * (1 << 24)
        with open("/proc/self/statm") as statm:
            in_use = int(statm.read().split()[0]) * resource.getpagesize()
        limit = in_use + (16 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            kerbrin.complete_json(deep)
        except BaseException as error:
            print("raised", type(error))
        print("returned")
        """
    )
    assert child.returncode == -signal.SIGABRT, (child.returncode, child.stderr)
    assert child.stdout == ""
    assert re.fullmatch(r"memory allocation of [1-9]\d* bytes failed\n", child.stderr), child.stderr
