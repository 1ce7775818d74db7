"""Runs one step of the test run and notes its wall time, peak memory and skips.

    python3 scripts/lib/measure.py SUMMARY NAME -- COMMAND...

The step's output passes through as it comes (its standard error joined to its
standard output). One line, "NAME<TAB>seconds<TAB>MiB<TAB>status<TAB>skips<TAB>CPU seconds", is
appended to SUMMARY, the memory being the largest peak resident size of any
one process of the step (the kernel's ru_maxrss over the waited-for children),
not the sum of processes that ran side by side, and the CPU seconds the
user and system time of all of them, which says what the step costs a
machine with fewer cores than this one. The skips are read from the
output: pytest's short summary of skips (scripts/test.sh asks for it with
-rs), its count of deselected tests, and the tests that ctest did not run,
whose GoogleTest skip messages ctest keeps in its LastTest.log; each is given
a one-word reason. The exit status is the step's.
"""

import collections
import os
import re
import resource
import subprocess
import sys
import time

# A skip reason's word: the first rule whose text the reason holds.
REASON_WORDS = [
    ("huge", "huge"),
    ("sanitizer", "sanitizer"),
    ("PYTHONMALLOC", "allocator"),
    ("scanner", "cpu"),
    ("3.1", "interpreter"),
    ("corpus", "corpus"),
]

PYTEST_SKIP = re.compile(r"^SKIPPED \[(\d+)\] [^:]+(?::\d+)?: (.*)$")
PYTEST_DESELECTED = re.compile(r"\b(\d+) deselected\b")
CTEST_NOT_RUN = re.compile(r"^\s*\d+ - .* \((Skipped|Disabled|Not Run)\)$")
CTEST_PROJECT = re.compile(r"^Test project (/.+)$")
GTEST_SKIPPED = re.compile(r":\d+: Skipped$")


def gtest_skip_reasons(test_dir: str) -> list[str]:
    """The messages of the GoogleTest skips in the last ctest run of a tree:
    each is the line after "file:line: Skipped" in the output ctest logged."""
    try:
        with open(
            os.path.join(test_dir, "Testing", "Temporary", "LastTest.log"), errors="replace"
        ) as log:
            lines = log.read().splitlines()
    except OSError:
        return []
    return [
        lines[i + 1] if i + 1 < len(lines) else ""
        for i, line in enumerate(lines)
        if GTEST_SKIPPED.search(line)
    ]


def reason_word(reason: str) -> str:
    for needle, word in REASON_WORDS:
        if needle in reason:
            return word
    words = re.findall(r"[A-Za-z][\w.-]*", reason)
    return words[0].lower() if words else "unsaid"


def skips(lines: list[str]) -> str:
    """ "N: word n, word n" for the skips the output shows; "" for none."""
    words: collections.Counter[str] = collections.Counter()
    ctest_dirs, not_run = [], 0
    for line in lines:
        if found := PYTEST_SKIP.match(line):
            words[reason_word(found.group(2))] += int(found.group(1))
        elif found := CTEST_PROJECT.match(line):
            ctest_dirs.append(found.group(1).strip())
        elif CTEST_NOT_RUN.match(line):
            not_run += 1
        elif line.startswith("=") or line[:1].isdigit():
            # pytest's last line, e.g. "412 passed, 2 deselected in 30.1s"
            if found := PYTEST_DESELECTED.search(line):
                words["deselected"] += int(found.group(1))
    reasons = [
        reason for test_dir in dict.fromkeys(ctest_dirs) for reason in gtest_skip_reasons(test_dir)
    ]
    for reason in reasons[:not_run]:
        words[reason_word(reason)] += 1
    if not_run > len(reasons):
        words["unsaid"] += not_run - len(reasons)
    if not words:
        return ""
    return f"{sum(words.values())}: " + ", ".join(f"{w} {n}" for w, n in sorted(words.items()))


def main() -> int:
    summary, name, separator, *command = sys.argv[1:]
    if separator != "--" or not command:
        sys.exit(__doc__)
    start = time.monotonic()
    lines = []
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT) as step:
        assert step.stdout is not None
        for raw in step.stdout:
            sys.stdout.buffer.write(raw)
            sys.stdout.buffer.flush()
            lines.append(raw.decode("utf-8", errors="replace").rstrip("\r\n"))
    status = step.returncode
    seconds = time.monotonic() - start
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    peak_mib = usage.ru_maxrss / 1024
    cpu_seconds = usage.ru_utime + usage.ru_stime
    with open(summary, "a", encoding="utf-8") as out:
        state = "ok" if status == 0 else f"exit {status}"
        out.write(
            f"{name}\t{seconds:.0f}\t{peak_mib:.0f}\t{state}\t{skips(lines)}\t{cpu_seconds:.0f}\n"
        )
    # A step killed by a signal reports it as a shell does.
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
