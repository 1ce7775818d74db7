"""KERBRIN_SCANNER forces the scanner behind both functions: each scanner this
machine has gives the reference's results through the module, and a name the
machine cannot run, or that no scanner of the build has, is refused on every
call with the failure type and a message that says why.

The scanner is chosen once per process, so each case runs in a child
interpreter. Which scanners the machine has is read from /proc/cpuinfo, apart
from the core's own detection, so that a detection that dropped a scanner
shows up as a refusal here.
"""

import json
import os
import platform
import re
import subprocess
import sys
from pathlib import Path

import pytest
from fixtures import MALFORMED, reference_closing_string

# The scanners of the build, least preferred first, with the /proc/cpuinfo
# flags each needs.
SCANNERS = {
    "x86_64": {
        "plain": set(),
        "sse2": set(),
        "avx2": {"avx2", "bmi1", "bmi2", "pclmulqdq", "popcnt"},
        "avx512bw": {
            "avx2",
            "bmi1",
            "bmi2",
            "pclmulqdq",
            "popcnt",
            "avx512f",
            "avx512bw",
            "avx512vl",
        },
    },
    "aarch64": {"plain": set(), "neon": set()},
}.get(platform.machine(), {"plain": set()})


def cpu_flags():
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return set()
    found = re.search(r"^(?:flags|Features)\s*:(.*)$", text, re.MULTILINE)
    return set(found.group(1).split()) if found else set()


FLAGS = cpu_flags()
HAS = [name for name, needs in SCANNERS.items() if needs <= FLAGS]
LACKS = [name for name in SCANNERS if name not in HAS]

# Inputs that reach each part of a vectorized scan: a short input read in
# words, one block and a byte either side of it, escapes and strings across
# block boundaries, a backslash outside a string, nesting deeper than a
# block's pushes, non-ASCII text, malformed closings in a long input, and an
# input long enough for the prefetching loop.
INPUTS = [
    "",
    '{"a": [1',
    '["\\\\\\"' + "x" * 56,
    "[" * 63,
    "[" * 64 + '"',
    "{" * 65 + '"\\',
    '[\\"' + "]" * 10,
    '{"k": "' + "\\\\" * 40 + '\\"' + "é€😀" * 30,
    "[" * 200 + "]" * 150 + "{",
    '[{"a": "b"}, ' * 20 + "}",
    '[{"key": "value \\" with [brackets] {and} escapes", "n": [1, 2, {"deep": [' * 12000,
    '"' + "x" * 300_000 + "\\",
]

CHILD = """
import json, sys
import kerbrin

def outcome(function, text):
    try:
        return {"result": function(text)}
    except BaseException as error:
        kind = type(error).__module__ + "." + type(error).__qualname__
        return {"type": kind, "args": list(error.args)}

inputs = json.load(sys.stdin)
print(json.dumps([[outcome(kerbrin.get_closing_string_for_partial_json, text),
                   outcome(kerbrin.complete_json, text)] for text in inputs]))
"""


def run_with_scanner(name, inputs):
    env = dict(os.environ, KERBRIN_SCANNER=name)
    env.pop("KERBRIN_BACKTRACE", None)
    child = subprocess.run(
        [sys.executable, "-c", CHILD],
        input=json.dumps(inputs),
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout), child.stderr


def expected(text):
    try:
        closing = reference_closing_string(text)
    except BaseException as error:  # noqa: B036 - the reference raises what kerbrin raises
        assert error.args == (MALFORMED,)
        malformed = {"type": "builtins.BaseException", "args": [MALFORMED]}
        return [malformed, malformed]
    return [{"result": closing}, {"result": text + closing}]


# The empty value is no choice: the dispatched scanner runs.
@pytest.mark.parametrize("name", [*HAS, ""])
def test_a_scanner_the_machine_has_gives_the_reference_results(name):
    results, stderr = run_with_scanner(name, INPUTS)
    assert stderr == ""
    for text, got in zip(INPUTS, results, strict=True):
        assert got == expected(text), f"{name}: {text[:40]!r}..."


def refused(name, message_start):
    results, stderr = run_with_scanner(name, ['{"a": [1', ""])
    messages = [outcome["args"] for pair in results for outcome in pair]
    for pair in results:
        for outcome in pair:
            assert outcome["type"] == "kerbrin_runtime.NativeFailure"
            assert len(outcome["args"]) == 1
    message = messages[0][0]
    assert message.startswith(message_start), message
    assert all(m == [message] for m in messages), "every call is refused alike"
    # A report per call, each where the choice was refused, and the note once.
    lines = stderr.splitlines()
    reports = [line for line in lines if line.startswith("thread '<unnamed>' panicked at ")]
    assert len(reports) == 4
    assert all(
        re.fullmatch(
            re.escape(f"thread '<unnamed>' panicked at '{message}', ")
            + r"core/src/scan/dispatch\.cpp:\d+:\d+",
            r,
        )
        for r in reports
    ), reports
    assert len(lines) == 5, stderr
    return message


@pytest.mark.skipif(not LACKS, reason="this machine runs every scanner of the build")
@pytest.mark.parametrize("name", LACKS)
def test_a_scanner_the_machine_lacks_is_refused(name):
    message = refused(name, f"KERBRIN_SCANNER={name}: this machine lacks ")
    assert message.endswith("; the scanners it can run: " + ", ".join(HAS))


@pytest.mark.parametrize("name", ["AVX2", "nope", "plain "])
def test_an_unknown_name_is_refused(name):
    message = refused(name, f"KERBRIN_SCANNER={name}: no such scanner; ")
    assert message.endswith("this build has: " + ", ".join(SCANNERS))


# --- kerbrin_stream, whose parser reads with the kernel of the chosen scanner ------------

STREAM_CHILD = r"""
import json, sys
import kerbrin_stream

texts = json.load(sys.stdin)
shown = []
for text in texts:
    whole = kerbrin_stream.Parser()
    whole.feed(text)
    one_by_one = kerbrin_stream.Parser()
    for i in range(len(text)):
        one_by_one.feed(text[i : i + 1])
    shown.append([whole.finish(), one_by_one.finish()])
print(json.dumps(shown))
"""

STREAM_TEXTS = [
    '{"name": "kerbrin", "tags": ["a", "b"], "n": [1, -2.5, 3e2], "ok": true, "no": null}',
    '["' + "plain text long enough for every kernel's blocks " * 8 + '", "\\u00e9\\ud83d\\ude00"]',
    '{"k\u00e9y": ["\u00fc\u20ac\U0001f600", "a\\n\\"b"], "  ": {}}',
]


@pytest.mark.parametrize("name", [*HAS, ""])
def test_the_stream_parser_reads_alike_on_every_scanner_the_machine_has(name):
    env = dict(os.environ, KERBRIN_SCANNER=name)
    child = subprocess.run(
        [sys.executable, "-c", STREAM_CHILD],
        input=json.dumps(STREAM_TEXTS),
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert child.returncode == 0 and child.stderr == "", child.stderr
    for text, (whole, one_by_one) in zip(STREAM_TEXTS, json.loads(child.stdout), strict=True):
        assert whole == one_by_one == json.loads(text)


@pytest.mark.parametrize("name", ["nope", *LACKS])
def test_a_refused_scanner_refuses_the_stream_module_at_import(name):
    env = dict(os.environ, KERBRIN_SCANNER=name)
    env.pop("KERBRIN_BACKTRACE", None)
    child = subprocess.run(
        [sys.executable, "-c", "import kerbrin_stream"],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert child.returncode == 1
    message = re.search(r"^ImportError: (.*)$", child.stderr, re.M).group(1)
    assert message.startswith(f"KERBRIN_SCANNER={name}: ")
    # The same words as kerbrin's refusal, and its report before them.
    assert (
        f"thread '<unnamed>' panicked at '{message}', core/src/scan/dispatch.cpp:" in child.stderr
    )
