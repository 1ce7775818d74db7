"""Nothing a call does may outlive it: every call shape of call_shapes.py (the
Python ones and those only native callers make), repeated, leaves the
interpreter's block count and the reference counts of everything it touched
where they were, and large calls leave the process's resident memory where it
was; `kerbrin_function` (conftest.py) is each of the two functions."""

import gc
import os
import sys

import kerbrin
import pytest
from call_shapes import SHAPES

CALLS = 2000

shapes = pytest.mark.parametrize("shape", SHAPES, ids=lambda shape: shape.name)


def ends_as_named(shape, outcome):
    return type(outcome) is str if shape.raises is None else outcome is shape.raises


def repeat(shape, kerbrin_function, times):
    # Every call must end the same way: a call that changed its outcome after
    # a while would leave something behind that the counts may not show.
    wrong = [
        outcome
        for outcome in (shape.run(kerbrin_function) for _ in range(times))
        if not ends_as_named(shape, outcome)
    ]
    assert wrong == []


@shapes
def test_shape_ends_as_named(shape, kerbrin_function):
    assert ends_as_named(shape, shape.run(kerbrin_function))


@shapes
def test_reference_counts_stay_flat(shape, kerbrin_function):
    watched = [*shape.watched(), kerbrin_function, kerbrin]
    # The first calls make what lives for the process: interned attribute
    # names, the failure exception type.
    repeat(shape, kerbrin_function, 10)
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    repeat(shape, kerbrin_function, CALLS)
    gc.collect()
    after = [sys.getrefcount(o) for o in watched]
    changed = {repr(o): b - a for o, a, b in zip(watched, before, after, strict=True) if a != b}
    assert changed == {}


@shapes
def test_allocated_blocks_stay_flat(shape, kerbrin_function):
    if sys.getallocatedblocks() == 0:
        pytest.skip("objects are not on the interpreter's own allocator (PYTHONMALLOC=malloc)")
    # Warmed up well first: the interpreter fills caches on the first uses of
    # a path (3.13 prints tracebacks through Python code of its own, which
    # imports and caches as it goes), which is no leak of kerbrin's.
    repeat(shape, kerbrin_function, 200)
    # One block kept per call would be CALLS blocks in every round; a few may
    # go to the interpreter's own caches. On 3.13 those still fill now and
    # then after the warm-up, in the rounds that print a native failure's
    # traceback: up to 140 blocks in one round, where the next rounds of the
    # same process kept under 30. A cache fills once and a leak grows in
    # every round, so the count must stay flat in one of three.
    growths = []
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        repeat(shape, kerbrin_function, CALLS)
        gc.collect()
        growths.append(sys.getallocatedblocks() - before)
        if growths[-1] < CALLS // 20:
            break
    assert growths[-1] < CALLS // 20, f"{growths} blocks more in rounds of {CALLS} calls"


@pytest.mark.parametrize("text", ['{"a": ["b', '[{"' + "x" * 100, "[[", '["é'])
def test_result_is_the_callers_alone(text, kerbrin_function):
    result = kerbrin_function(text)
    assert len(result) > 1  # shorter results may be the interpreter's shared strings
    # Counted against a new str that only a name holds, the same way: what
    # getrefcount adds for its own argument differs by version (3.14 lends a
    # local to the call without a reference of its own).
    alone = "".join(["x", text])
    counts = [sys.getrefcount(result), sys.getrefcount(alone)]
    assert counts[0] == counts[1], counts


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
def test_native_memory_stays_flat(input, kerbrin_function):
    # Interpreter block counts do not see the core's own allocations; the
    # process's resident size does. A lost buffer per call would add at least
    # 100 kB a call, 50 MB over the loop.
    def loop(times):
        for _ in range(times):
            try:
                kerbrin_function(input)
            except BaseException as error:  # noqa: B036 - malformed input raises BaseException itself
                if type(error) is not BaseException:
                    raise

    loop(100)
    before = resident_bytes()
    loop(500)
    assert resident_bytes() - before < 20_000_000
