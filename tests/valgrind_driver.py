"""Makes every call shape of kerbrin's functions a few times, and some large
calls, then exits: run under valgrind's memcheck by scripts/test.d/70-valgrind.sh,
which fails on any definite leak or memory error in kerbrin's code."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from call_shapes import SHAPES, function  # noqa: E402
from fixtures import FUNCTIONS  # noqa: E402

REPEATS = 20


def main():
    for name in FUNCTIONS:
        kerbrin_function = function(name)
        for shape in SHAPES:
            outcomes = {shape.run(kerbrin_function) for _ in range(REPEATS)}
            wanted = str if shape.raises is None else shape.raises
            got = {outcome if isinstance(outcome, type) else type(outcome) for outcome in outcomes}
            if got != {wanted}:
                sys.exit(f"{name}, {shape.name}: gave {got}, not {wanted}")
        # The stack and the result texts past their first growth.
        deep = "[{" * 50_000 + '"x'
        if len(kerbrin_function(deep)) < 100_000:
            sys.exit(f"{name}: the closing string of deep nesting is short")
        if len(kerbrin_function('{"k": "v"}, ' * 20_000 + "[")) < 1:
            sys.exit(f"{name}: no result for a long text")
    print(f"valgrind driver: {len(SHAPES)} call shapes x {len(FUNCTIONS)} functions x {REPEATS}")


if __name__ == "__main__":
    main()
