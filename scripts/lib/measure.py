"""Runs one step of the test run and notes its wall time and peak memory.

    python3 scripts/lib/measure.py SUMMARY NAME -- COMMAND...

The step's output passes through unchanged. One line, "NAME<TAB>seconds<TAB>MiB",
is appended to SUMMARY, the memory being the largest peak resident size of any
one process of the step (the kernel's ru_maxrss over the waited-for children),
not the sum of processes that ran side by side. The exit status is the step's.
"""

import resource
import subprocess
import sys
import time


def main() -> int:
    summary, name, separator, *command = sys.argv[1:]
    if separator != "--" or not command:
        sys.exit(__doc__)
    start = time.monotonic()
    status = subprocess.call(command)
    seconds = time.monotonic() - start
    peak_mib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    with open(summary, "a", encoding="utf-8") as out:
        out.write(f"{name}\t{seconds:.0f}\t{peak_mib:.0f}\t{'ok' if status == 0 else f'exit {status}'}\n")
    # A step killed by a signal reports it as a shell does.
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
