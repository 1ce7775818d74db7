"""Many calls of every shape leave nothing behind: no interpreter memory
blocks, no references to the caller's objects, no native memory."""

import gc
import os
import sys

import pytest

import kerbrin

complete_json = kerbrin.complete_json
get_closing = kerbrin.get_closing_string_for_partial_json


class Subclass(str):
    pass


class ShownFresh(str):
    """A keyword name whose str() is a new object on every call."""

    def __str__(self):
        return "fresh-" + str.__str__(self)


class ShownWithSurrogate(str):
    """A keyword name whose str() has no UTF-8 form."""

    def __str__(self):
        return "\ud800" + str.__str__(self)


class UnnamedType(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name")
        return type.__getattribute__(cls, name)


Unnamed = UnnamedType("Unnamed", (), {})

# (call, argument, the exception type each call raises or None): the argument
# is what the call passes, as a value or as a keyword name, and whose
# reference count must not move.
SHAPES = [
    pytest.param(lambda a: complete_json(a), '{"a": [1, {"b": "c', None, id="complete_json"),
    pytest.param(lambda a: get_closing(input=a), '{"a": [1, {"b": "c', None, id="closing by keyword"),
    pytest.param(lambda a: complete_json(a), Subclass('["x'), None, id="str subclass"),
    pytest.param(lambda a: complete_json(a), "", None, id="empty"),
    pytest.param(lambda a: complete_json(a), '[1, 2]]', BaseException, id="malformed complete_json"),
    pytest.param(lambda a: get_closing(a), "{]", BaseException, id="malformed closing"),
    pytest.param(lambda a: complete_json(), None, TypeError, id="missing"),
    pytest.param(lambda a: complete_json(a, a), "[", TypeError, id="too many positional"),
    pytest.param(lambda a: get_closing(a, input=a), "[", TypeError, id="multiple values"),
    pytest.param(lambda a: complete_json(a, text=1), "[", TypeError, id="unexpected keyword"),
    pytest.param(lambda a: complete_json("[", **{a: 1}), "na\ud800me", TypeError, id="surrogate keyword"),
    pytest.param(lambda a: get_closing("[", **{a: 1}), ShownFresh("k"), TypeError, id="keyword shown fresh"),
    pytest.param(
        lambda a: complete_json("[", **{a: 1}), ShownWithSurrogate("k"), TypeError,
        id="keyword shown with surrogate",
    ),
    pytest.param(lambda a: complete_json(a), 10**30, TypeError, id="int"),
    pytest.param(lambda a: get_closing(a), None, TypeError, id="None"),
    pytest.param(lambda a: complete_json(a), b"[1", TypeError, id="bytes"),
    pytest.param(lambda a: complete_json(a), Unnamed(), TypeError, id="type without a name"),
    pytest.param(lambda a: complete_json(a), '["\ud800', UnicodeEncodeError, id="surrogate input"),
]


def run(call, argument, raises, times):
    for _ in range(times):
        try:
            call(argument)
        except BaseException as error:
            if type(error) is not raises:
                raise
        else:
            assert raises is None


@pytest.mark.parametrize("call, argument, raises", SHAPES)
def test_calls_leave_nothing_behind(call, argument, raises):
    # The warm-up fills the interpreter's free lists and caches and the
    # module's interned names, which stay by design.
    run(call, argument, raises, 2_000)
    gc.collect()
    references = sys.getrefcount(argument)
    blocks = sys.getallocatedblocks()
    run(call, argument, raises, 20_000)
    gc.collect()
    assert sys.getrefcount(argument) == references
    # One block lost per call would be 20,000; allow the interpreter's own noise.
    assert sys.getallocatedblocks() - blocks < 100


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize(
    "input",
    [
        pytest.param("[" * 100_000, id="deep nesting: a large stack and closing string"),
        pytest.param('{"k": "' + "x" * 200_000, id="long text: a large completion"),
        pytest.param("[" * 100_000 + "}", id="deep nesting, then malformed"),
    ],
)
def test_native_memory_stays_flat(input):
    # Interpreter block counts do not see the core's own allocations; the
    # process's resident size does. A lost buffer per call would add at least
    # 100 kB a call, 100 MB over the loop.
    def loop(times):
        for _ in range(times):
            for function in (complete_json, get_closing):
                try:
                    function(input)
                except BaseException as error:
                    if type(error) is not BaseException:
                        raise

    loop(50)
    before = resident_bytes()
    loop(500)
    assert resident_bytes() - before < 20_000_000
