"""Failure containment seen from Python: native failures arrive as the failure
exception type, their reports go to the process's standard error, and the
paths that cannot raise end the process.

Every case runs in a child interpreter so that its standard error, its exit
status and the once-per-process parts of the reports can be read.
"""

import itertools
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
PRELUDE = (
    f"import sys\nsys.path.insert(0, {str(Path(__file__).parent)!r})\n"
    + """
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
)

REPORT = re.compile(
    r"^thread '<unnamed>' panicked at '(?P<message>.*)', "
    r"(?P<file>module/src/[\w/]+\.[ch]pp):(?P<line>\d+):(?P<column>\d+)$"
)
NOTE = "note: run with `KERBRIN_BACKTRACE=1` environment variable to display a backtrace"


def run_child(*sources, backtrace=None, path=(), timeout=120, prelude=True):
    """Runs the prelude (unless told not to) and then each source, dedented on
    its own; `path` goes in front of the child's module search path."""
    env = dict(os.environ)
    env.pop("KERBRIN_BACKTRACE", None)
    if backtrace is not None:
        env["KERBRIN_BACKTRACE"] = backtrace
    if path:
        env["PYTHONPATH"] = os.pathsep.join(
            [*map(str, path), *filter(None, [env.get("PYTHONPATH")])]
        )
    return subprocess.run(
        [
            sys.executable,
            "-c",
            (PRELUDE if prelude else "") + "".join(textwrap.dedent(s) for s in sources),
        ],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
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
    expected_after = {
        "complete_json": '[1, {"a": "b"}]',
        "get_closing_string_for_partial_json": '"}]',
    }
    assert result["after"] == expected_after[function]

    # One report per failure, where it was raised, carrying the message the
    # caller got; the note follows the first report only.
    lines = child.stderr.splitlines()
    reports = [(i, REPORT.match(line)) for i, line in enumerate(lines) if REPORT.match(line)]
    assert [m["message"] for _, m in reports] == [
        result["first"]["args"][0],
        result["second"]["args"][0],
    ]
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
        """,
    )
    result = child_result(child)
    assert result["same_type"]
    # The raised value is an exception instance, not a str.
    assert result["error"]["args"] == ["Unwrapped panic from Python code"]
    assert (
        result["after"]
        == {"complete_json": "[]", "get_closing_string_for_partial_json": "]"}[function]
    )

    lines = child.stderr.split("--- resuming ---\n", 1)[1].splitlines()
    assert "resuming a native failure" in lines[0]
    assert lines[1] == "Python stack trace below:"
    assert lines[2] == "Traceback (most recent call last):"
    assert any(
        re.fullmatch(r'  File ".*fixtures\.py", line \d+, in __getattribute__', line)
        for line in lines
    )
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
        """,
    )
    through_python = child_result(child)
    direct = child.stderr.splitlines()
    assert [bool(REPORT.match(line)) for line in direct] == [True, False, True, False, False]
    assert direct[1] == NOTE
    assert "resuming a native failure" in direct[3]
    assert direct[4] == "Python stack trace below:"
    assert through_python.startswith("Traceback (most recent call last):\n")
    assert through_python.endswith(
        "kerbrin_runtime.NativeFailure: raised while the type was named\n"
    )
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


# The abort sequence as it ends standard error: the boundary's own report
# (it names the entry point's source), a stack trace, the last line.
ABORT_SEQUENCE = re.compile(
    r"thread '<unnamed>' panicked at 'uncaught panic at ffi boundary', "
    r"module/src/module\.cpp:\d+:\d+\n"
    r"stack backtrace:\n(?:[^\n]+\n)+"
    r"thread panicked while panicking\. aborting\.\n\Z"
)
# What the interpreter's PyErr_Print shows for the allocation that failed,
# then the report of the failure raised for it.
INTERPRETER_OUT_OF_MEMORY = (
    r"MemoryError\nthread '<unnamed>' panicked at 'Python API call failed', "
    rf"module/src/[\w/]+\.cpp:\d+:\d+\n{re.escape(NOTE)}\n"
)
IMPORT_REFUSAL = "kerbrin extension modules may only be initialized once per interpreter process"
FAILURE_TYPE_DOC = (
    "\nThe exception raised when native code called from Python fails.\n\nLike SystemExit, it "
    "derives from BaseException and not from Exception, so\nthat handlers of Exception let it "
    "pass: it usually travels up through the\nwhole stack and ends the interpreter.\n"
)

# Each row fails while an error is being handed to the interpreter, where no
# exception can be raised any more: the process must end by the abort
# sequence, whatever the build's optimiser made of the boundary, and nothing
# may return to Python ("returned" is printed if anything does). `before` is
# a pattern for what standard error shows ahead of the sequence.
ABORT_CASES = {
    # A native caller passes a keyword name that is not a str; its error is
    # worded only when it is handed over, and the type's name raises the
    # failure exception type, which resumes as a native failure right there.
    "keyword_name_worded_while_handed_over": (
        (
            RESUME,
            """
            import _testcapi
            _testcapi.pyobject_vectorcall(kerbrin.{function}, ("[", "x"), (Odd(),))
            """,
        ),
        # (after the failure that gave the prelude its failure type)
        r"thread '<unnamed>' panicked at 'could not make the text of an object for an error "
        rf"message: [^\n]*\n{re.escape(NOTE)}\n--- kerbrin is resuming a native failure after "
        r"fetching its exception from Python\. ---\nPython stack trace "
        r"below:\n(?:[^\n]+\n)+kerbrin_runtime\.NativeFailure: raised while the type was named\n",
    ),
    # The interpreter cannot make the message str of the malformed-input error.
    "message_str_cannot_be_made": (
        (
            """
            import kerbrin_faults
            kerbrin_faults.fail_next(sys.getsizeof("The input JSON string is malformed."))
            kerbrin.{function}("]")
            """,
        ),
        INTERPRETER_OUT_OF_MEMORY,
    ),
}

# The same in the init entry, which runs the library's own PyInit_kerbrin.
ABORT_CASES_IN_INIT = {
    # The ImportError of a second initialization cannot be made.
    "import_refusal_cannot_be_made": (
        f"""
        import ctypes, kerbrin, kerbrin_faults
        init = ctypes.PyDLL(kerbrin.__file__).PyInit_kerbrin
        init.restype = ctypes.py_object
        kerbrin_faults.fail_next(sys.getsizeof({IMPORT_REFUSAL!r}))
        init()
        """,
        INTERPRETER_OUT_OF_MEMORY,
    ),
    # The first import makes the failure exception type (to tell whether the
    # missing `__all__` is one); it cannot, which is a native failure in the
    # body, and the type it must become cannot be made either.
    "failure_type_cannot_be_made": (
        f"""
        import kerbrin_faults
        kerbrin_faults.fail_next(sys.getsizeof({FAILURE_TYPE_DOC!r}), 2)
        import kerbrin
        """,
        2
        * (
            r"thread '<unnamed>' panicked at 'Failed to initialize new exception type\.: type: "
            r"<class 'MemoryError'>, value: MemoryError\(\), traceback: None', "
            rf"module/src/failure\.cpp:\d+:\d+\n(?:{re.escape(NOTE)}\n)?"
        ),
    ),
}


def assert_abort_sequence(child, before):
    assert child.returncode == -signal.SIGABRT, (child.returncode, child.stderr)
    assert child.stdout == ""
    sequence = ABORT_SEQUENCE.search(child.stderr)
    assert sequence is not None, child.stderr
    assert re.fullmatch(before, child.stderr[: sequence.start()]), child.stderr


NO_CORE_FILES = "import resource\nresource.setrlimit(resource.RLIMIT_CORE, (0, 0))\n"


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("case", ABORT_CASES.values(), ids=ABORT_CASES.keys())
def test_failure_while_an_error_is_handed_over_ends_the_process(case, function, fault_injector):
    sources, before = case
    child = run_child(
        NO_CORE_FILES,
        *(source.replace("{function}", function) for source in sources),
        "\nprint('returned')\n",
        path=[fault_injector],
    )
    assert_abort_sequence(child, before)


@pytest.mark.parametrize("case", ABORT_CASES_IN_INIT.values(), ids=ABORT_CASES_IN_INIT.keys())
def test_failure_while_an_init_error_is_handed_over_ends_the_process(case, fault_injector):
    source, before = case
    child = run_child(
        "import sys\n",
        NO_CORE_FILES,
        source,
        "\nprint('returned')\n",
        path=[fault_injector],
        prelude=False,
    )
    assert_abort_sequence(child, before)


@pytest.mark.skipif(
    sys.version_info >= (3, 13),
    reason="3.13 refuses kerbrin in every sub-interpreter, even as the first import "
    "(test_newer_interpreters.py)",
)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_native_failure_in_a_subinterpreter_that_imported_first(function):
    # The failure report renders a Python error while the thread holds the
    # lock through the sub-interpreter's thread state: the caller there must
    # get the failure exception type, not a process that waits for ever.
    child = run_child(
        f"""
        import _testcapi, json, os
        read_end, write_end = os.pipe()
        status = _testcapi.run_in_subinterp('''
        import os, kerbrin
        class Bad(str):
            def __str__(self):
                raise ValueError("no text for this name")
        try:
            kerbrin.{function}(**{{Bad("x"): 1}})
        except BaseException as error:
            outcome = type(error).__module__ + "." + type(error).__qualname__
        else:
            outcome = "returned normally"
        os.write({{write_end}}, outcome.encode())
        '''.replace("{{write_end}}", str(write_end)))
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            print(json.dumps({{"status": status, "outcome": pipe.read()}}))
        """,
        timeout=30,
        prelude=False,  # kerbrin must be imported in the sub-interpreter first
    )
    assert child_result(child) == {"status": 0, "outcome": "kerbrin_runtime.NativeFailure"}
    reports = [line for line in child.stderr.splitlines() if REPORT.match(line)]
    assert len(reports) == 1 and "could not make the text of an object" in reports[0], child.stderr


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's shadow memory cannot live under a lowered address-space limit",
)
def test_native_memory_exhaustion_on_a_failure_path_ends_the_process():
    # The message of a native failure quotes the repr of a Python error, here
    # 64 MiB that cost the interpreter nothing to make (__repr__ returns a
    # string made before the limit). Under each of a range of address-space
    # budgets, kerbrin's own copies of it succeed or the first that cannot is
    # the one that ends the process, with the allocation line; the only other
    # way out is the interpreter failing to make the message's str, which
    # kerbrin reports and cannot raise.
    outcomes = set()
    for halves in range(13):
        child = run_child(
            f"""
            import resource
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            HUGE = "x" * (64 << 20)
            class Loud(Exception):
                def __repr__(self):
                    return HUGE
            class Quoting(str):
                def __str__(self):
                    raise Loud()
            with open("/proc/self/statm") as statm:
                mapped = int(statm.read().split()[0]) * resource.getpagesize()
            limit = mapped + {halves} * (len(HUGE) // 2)
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            error = failure_of(lambda: kerbrin.complete_json(**{{Quoting('x'): 1}}))
            print(type(error).__module__ + "." + type(error).__qualname__)
            """
        )
        if child.returncode == 0:
            assert child.stdout == "kerbrin_runtime.NativeFailure\n", child.stdout
            outcomes.add("raised")
        else:
            assert child.returncode == -signal.SIGABRT, (
                halves,
                child.returncode,
                child.stderr[-2000:],
            )
            assert child.stdout == ""
            if re.fullmatch(r"memory allocation of [1-9]\d* bytes failed\n", child.stderr):
                outcomes.add("allocation line")
            else:
                assert re.search(
                    r"^MemoryError\n.*Python API call failed", child.stderr, re.M | re.S
                ), child.stderr[-2000:]
                assert ABORT_SEQUENCE.search(child.stderr), child.stderr[-2000:]
                outcomes.add("abort sequence")
    # The smallest budgets leave no room for even the first copy.
    assert "allocation line" in outcomes, outcomes


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer makes every native frame larger by design",
)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_reentry_as_deep_as_the_recursion_limit_ends_with_an_exception(function):
    # Each level reads a type's __qualname__, which calls the module again
    # with an instance of that type; the interpreter stops the recursion at
    # its limit (3.11 to 3.13 count the calls, 3.14 measures the C stack),
    # and every level must fit on the C stack until it does. Each level's
    # outcome is recorded as it passes through, the deepest first.
    child = run_child(
        f"""
        sys.setrecursionlimit(6000)
        levels = []
        class Meta(type):
            def __getattribute__(cls, name):
                if name == "__qualname__":
                    try:
                        return kerbrin.{function}(cls())
                    except BaseException as error:
                        levels.append(type(error).__qualname__)
                        raise
                return super().__getattribute__(name)
        class Deep(metaclass=Meta):
            pass
        try:
            kerbrin.{function}(Deep())
        except BaseException as error:
            print(json.dumps({{"outermost": describe(error), "levels": levels}}))
        """
    )
    result = child_result(child)
    outermost, levels = result["outermost"], result["levels"]
    assert outermost["type"] == "builtins.TypeError"
    # At the deepest level the name could not be read (the RecursionError is
    # dropped with it); every level above words its error from that.
    assert outermost["args"] == [
        "argument 'input': '<failed to extract type name>' object cannot be converted to 'str'"
    ]
    # So does every level but the deepest few, where the interpreter may
    # refuse even to make the TypeError (its RecursionError is then that
    # level's outcome, dropped by the level above); no level fails natively,
    # which would leave its report on standard error.
    deepest = len(levels) - len(
        list(itertools.dropwhile(lambda kind: kind == "RecursionError", levels))
    )
    assert set(levels[deepest:]) == {"TypeError"} and deepest <= 3, (deepest, sorted(set(levels)))
    # As deep as the interpreter lets it go: 3.12's own limit of nested C
    # calls stops it at about 750 levels, the others at thousands.
    assert len(levels) > 500, len(levels)
    assert child.stderr == ""
