"""Load changes nothing: many threads calling both functions at once, re-import
and sub-interpreter import while they call, and inputs of a gigabyte and of a
hundred million nested brackets, whose peak memory is measured.

The huge inputs take seconds and gigabytes, so they run only when
KERBRIN_STRESS_HUGE=1 (scripts/test.d/80-stress.sh sets it)."""

import importlib
import json
import os
import random
import subprocess
import sys
import textwrap
import threading

import kerbrin
import pytest
from fixtures import outcome, reference_closing_string


def expected(function, text):
    """What a call gives by the reference rules: the text, or the exception's
    type and args."""
    try:
        closing = reference_closing_string(text)
    except BaseException as error:  # noqa: B036 - the reference raises what the module raises
        return (type(error), error.args)
    return text + closing if function is kerbrin.complete_json else closing


FUNCTIONS = (kerbrin.complete_json, kerbrin.get_closing_string_for_partial_json)

# One set of objects that every thread passes at once.
SHARED_INPUTS = [
    '{"a": ["b',
    '[1, 2, {"k": [tr',
    '["a]", {"b": "}"}, ["c',
    '"ab\\\\\\"',
    '["é 漢 😀',
    "[}",
    "[" * 1000 + '{"' * 1000,
    '{"k": "v"} ' * 500 + "[",
    "",
]


class YieldingName(str):
    """A keyword name whose str() lets other threads run in the middle of the
    module's call, while it words its error."""

    def __str__(self):
        threading.Event().wait(0)  # releases the interpreter lock
        return "yielding " + str.__str__(self)


def random_text(rng):
    return "".join(rng.choice('[]{}"\\ a,:é\0') for _ in range(rng.randrange(200)))


@pytest.fixture
def quick_switches():
    """Threads switch every few microseconds, not every five milliseconds."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_threads(count, work):
    """Runs work(index, record_wrong) in `count` threads started together;
    returns every wrong outcome they recorded."""
    barrier = threading.Barrier(count)
    wrong = []

    def body(index):
        barrier.wait()
        work(index, wrong.append)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return wrong


def test_threads_on_shared_and_distinct_inputs(quick_switches):
    def work(index, record_wrong):
        rng = random.Random(index)
        for round_ in range(60):
            function = FUNCTIONS[(index + round_) % 2]
            for text in SHARED_INPUTS + [random_text(rng) for _ in range(4)]:
                got = outcome(function, text)
                if got != expected(function, text):
                    record_wrong((function.__name__, text[:60], got))
            # Errors too, some with Python code running in the middle of the call.
            name = YieldingName(f"t{index}")
            got = outcome(function, keywords={name: "["})
            message = (
                f"{function.__name__}() got an unexpected keyword argument 'yielding t{index}'"
            )
            if got != (TypeError, (message,)):
                record_wrong((function.__name__, "keyword", got))
            got = outcome(function, index)
            message = "argument 'input': 'int' object cannot be converted to 'str'"
            if got != (TypeError, (message,)):
                record_wrong((function.__name__, "int", got))

    assert run_threads(16, work) == []


def legacy_subinterpreter_error(source):
    """Runs `source` in a new sub-interpreter that admits single-phase modules
    as 3.11's do, and returns its uncaught exception as "Type: message", or
    None. 3.12 made new interpreters isolated by default, which refuse such a
    module with a message of their own, and 3.13 renamed the helper module and
    returns the exception instead of raising it."""
    if sys.version_info >= (3, 13):
        import _interpreters

        interpreter = _interpreters.create("legacy")
        try:
            error = _interpreters.run_string(interpreter, source)
        finally:
            _interpreters.destroy(interpreter)
        return None if error is None else error.formatted
    import _xxsubinterpreters

    interpreter = _xxsubinterpreters.create(
        **({"isolated": False} if sys.version_info >= (3, 12) else {})
    )
    try:
        _xxsubinterpreters.run_string(interpreter, source)
    except _xxsubinterpreters.RunFailedError as error:
        return str(error).replace("<class 'ImportError'>", "ImportError")
    finally:
        _xxsubinterpreters.destroy(interpreter)
    return None


def test_reimport_and_subinterpreter_import_while_threads_call(quick_switches):
    stop = threading.Event()
    module_directory = os.path.dirname(kerbrin.__file__)
    refused = "kerbrin extension modules may only be initialized once per interpreter process"

    def work(index, record_wrong):
        rng = random.Random(100 + index)
        while not stop.is_set():
            function = FUNCTIONS[index % 2]
            text = random_text(rng)
            if outcome(function, text) != expected(function, text):
                record_wrong((function.__name__, text))

    results = {}
    caller = threading.Thread(target=lambda: results.update(wrong=run_threads(8, work)))
    caller.start()
    try:
        for _ in range(5):
            first = sys.modules.pop("kerbrin")
            try:
                with pytest.raises(ImportError, match=refused):
                    importlib.import_module("kerbrin")
            finally:
                sys.modules["kerbrin"] = first
            error = legacy_subinterpreter_error(
                f"import sys; sys.path.insert(0, {module_directory!r}); import kerbrin"
            )
            assert error == f"ImportError: {refused}"
    finally:
        stop.set()
        caller.join()
    assert results["wrong"] == []
    assert sys.modules["kerbrin"] is kerbrin
    assert kerbrin.complete_json('{"a": [') == '{"a": []}'


# --- huge inputs ------------------------------------------------------------

huge = pytest.mark.skipif(
    os.environ.get("KERBRIN_STRESS_HUGE") != "1",
    reason="huge inputs run in scripts/test.d/80-stress.sh (KERBRIN_STRESS_HUGE=1)",
)

# Run in a fresh interpreter, so that its peak resident size is this call's.
# The input is made by one repetition, so that making it takes no more than the
# input itself; ru_maxrss is the peak so far, in KiB.
MEASURE = textwrap.dedent("""
    import json, resource, sys, time
    import kerbrin
    function = getattr(kerbrin, sys.argv[1])
    chunk, count = json.loads(sys.argv[2])
    text = chunk * count
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    start = time.perf_counter()
    result = function(text)
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"input": len(text), "result": len(result), "head": result[:20],
                      "tail": result[-20:], "before": before, "peak": after, "seconds": seconds}))
""")


def measure(function_name, chunk, count):
    run = subprocess.run(
        [sys.executable, "-c", MEASURE, function_name, json.dumps([chunk, count])],
        capture_output=True,
        text=True,
        check=True,
    )
    figures = json.loads(run.stdout)
    print(
        f"{function_name} of {figures['input']:,} bytes: peak {figures['peak']:,} bytes "
        f"({figures['peak'] / figures['input']:.2f} x input; {figures['before']:,} before the "
        f"call), {figures['seconds']:.2f} s"
    )
    return figures


GIGABYTE = 1 << 30
# About 100 bytes of every kind of thing the scan passes over, leaving one
# array open each time; a whole number of them makes one gigabyte.
CHUNK = '{"k": "a ] } \\" [ {", "l": [1, 2.5, -3e4, true, false, null], "o": {"p": "q\\\\"}}, ['
CHUNK += " " * (128 - len(CHUNK))


@huge
def test_closing_string_of_a_gigabyte_reads_the_input_in_place():
    count = GIGABYTE // len(CHUNK)
    figures = measure("get_closing_string_for_partial_json", CHUNK, count)
    assert figures["input"] == GIGABYTE
    assert figures["result"] == count and figures["head"] == "]" * 20
    # A copy of the input alone would be a second gigabyte.
    assert figures["peak"] < 1.5 * GIGABYTE


@huge
def test_completion_of_a_gigabyte_copies_it_once_into_the_core_and_once_into_the_result():
    count = GIGABYTE // len(CHUNK)
    figures = measure("complete_json", CHUNK, count)
    assert figures["result"] == GIGABYTE + count and figures["tail"] == "]" * 20
    # The input, the core's completed text and the result `str`; a fourth
    # copy would pass 4 gigabytes.
    assert figures["peak"] < 3.5 * GIGABYTE


@huge
@pytest.mark.parametrize("function_name", ["get_closing_string_for_partial_json", "complete_json"])
def test_a_hundred_million_nested_brackets(function_name):
    count = 100_000_000
    figures = measure(function_name, "[", count)
    closing = count if function_name == "get_closing_string_for_partial_json" else 2 * count
    assert figures["result"] == closing and figures["tail"] == "]" * 20
    # What the scanner keeps per open level: one closing stack entry, at most 4
    # bytes (a 32-bit entry). While the stack is held the core builds its text
    # from it: the closing string, 1 byte a level, and for the completion the
    # copy of the input before it, 1 byte more; the result `str` is made after
    # the stack is gone. The room grows by doubling, and only written pages are
    # resident: the last growth here (2**26 levels, old and new room both held)
    # takes 5.4 bytes per bracket of the count. Plus 1 byte a level of slack;
    # no recursion, nothing per byte read.
    text_per_level = 1 if function_name == "get_closing_string_for_partial_json" else 2
    bound = 4 + text_per_level + 1
    per_bracket = (figures["peak"] - figures["before"]) / count
    print(f"{per_bracket:.1f} bytes per bracket beyond the input (bound {bound})")
    assert per_bracket < bound
