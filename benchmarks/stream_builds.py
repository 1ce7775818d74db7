"""kerbrin_stream of two builds side by side, in one process and one run: the
streaming loops (4-character chunks, `value` read after each, and
`feed_value` on each) and one whole feed + finish(), each build's loop
alternated with the other's and with one json.loads of the whole document,
round by round, each keeping its best.
For a change of the parser, whose before and after must be measured in the
same run on a shared machine; benchmarks/stream_bench.py measures one build
against the other ways of reading a stream.

    python benchmarks/stream_builds.py BEFORE.so AFTER.so [--rounds 15]

Each argument is a built kerbrin_stream extension (a build tree's
stream/kerbrin_stream.*.so). The API document is compare.py's; the standard
documents are read from ../shared/corpus beside the repository, or from the
folder that KERBRIN_BENCH_CORPUS names.
"""

from __future__ import annotations

import argparse
import ast
import importlib
import json
import math
import os
import random
import statistics
import sys
import time
from functools import partial
from types import ModuleType
from typing import Any, Callable

HERE = os.path.dirname(os.path.abspath(__file__))
CHUNK = 4


def load_build(path: str) -> ModuleType:
    """The extension at `path` as a module of its own: two builds of
    kerbrin_stream, each its own shared object, live side by side. Each is
    imported from its own folder, and taken out of sys.modules after, so
    that the next import initializes the next build."""
    sys.modules.pop("kerbrin_stream", None)
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    try:
        importlib.invalidate_caches()
        module = importlib.import_module("kerbrin_stream")
    finally:
        sys.path.pop(0)
        sys.modules.pop("kerbrin_stream", None)
    assert os.path.samefile(module.__file__, path), (module.__file__, path)
    return module


def from_compare(name: str) -> Callable[[int], str]:
    """One of compare.py's document makers, taken from its source: compare.py
    itself imports the peers it measures, which this comparison has no need
    of."""
    with open(os.path.join(HERE, "compare.py"), encoding="utf-8") as file:
        tree = ast.parse(file.read())
    (function,) = [
        node for node in tree.body if isinstance(node, ast.FunctionDef) and node.name == name
    ]
    namespace: dict[str, Any] = {"random": random}
    exec(compile(ast.Module([function], []), "compare.py", "exec"), namespace)  # noqa: S102
    return namespace[name]


def corpus_folder() -> str:
    chosen = os.environ.get("KERBRIN_BENCH_CORPUS")
    return chosen or os.path.join(HERE, os.pardir, os.pardir, "shared", "corpus")


def calibrated(function: Callable[[], object], at_least: float) -> Callable[[], float]:
    start = time.perf_counter()
    function()
    number = max(1, math.ceil(at_least / max(time.perf_counter() - start, 1e-9)))

    def run() -> float:
        start = time.perf_counter()
        for _ in range(number):
            function()
        return (time.perf_counter() - start) / number

    return run


def alternated(
    functions: list[Callable[[], object]], rounds: int
) -> tuple[list[float], list[float]]:
    """The best seconds per call of each function, and the median over the
    rounds of each one's time over the first's in the same round."""
    workloads = [calibrated(function, 0.05) for function in functions]
    best = [math.inf] * len(workloads)
    ratios: list[list[float]] = [[] for _ in workloads]
    for _ in range(rounds):
        times = [workload() for workload in workloads]
        for i, seconds in enumerate(times):
            best[i] = min(best[i], seconds)
            ratios[i].append(seconds / times[0])
    return best, [statistics.median(r) for r in ratios]


def shown(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    builds = [("before", load_build(args.before)), ("after", load_build(args.after))]

    # The API document, and compare.py's text beyond ASCII, where most short
    # chunks lie inside strings the short-chunk test fails on.
    documents = [
        ("the API document, 20 KB", from_compare("api_response")(20_000)),
        ("non-ASCII text, 20 KB", from_compare("non_ascii")(20_000)),
    ]
    for name in ("twitter.json", "citm_catalog.json"):
        with open(os.path.join(corpus_folder(), name), encoding="utf-8") as file:
            documents.append((name, file.read()))

    def streamed(module: ModuleType, chunks: list[Any]) -> Callable[[], object]:
        def run() -> object:
            p = module.Parser()
            feed = p.feed
            for chunk in chunks:
                feed(chunk)
                _ = p.value
            return p.finish()

        return run

    def fed_values(module: ModuleType, chunks: list[Any]) -> Callable[[], object]:
        def run() -> object:
            p = module.Parser()
            feed_value = p.feed_value
            for chunk in chunks:
                feed_value(chunk)
            return p.finish()

        return run

    def whole(module: ModuleType, text: Any) -> Callable[[], object]:
        def run() -> object:
            p = module.Parser()
            p.feed(text)
            return p.finish()

        return run

    print(
        f"{args.rounds} rounds, each build's loop and one json.loads alternated in each; per call, "
        "the best round; the last column is the median over the rounds of after's time over "
        "before's in the same round.\n"
    )
    print(
        "| workload | document | json.loads | before | after | after / before (median of rounds) |"
    )
    print("|---|---|---|---|---|---|")
    for title, doc in documents:
        encoded = doc.encode()
        expected = json.loads(doc)
        workloads: list[tuple[str, Callable[[ModuleType], Callable[[], object]]]] = []
        if len(doc) < 700_000:
            chars = [doc[i : i + CHUNK] for i in range(0, len(doc), CHUNK)]
            workloads.append(("streaming, 4-character chunks", lambda m, c=chars: streamed(m, c)))
            workloads.append(
                (
                    "streaming through feed_value, 4-character chunks",
                    lambda m, c=chars: fed_values(m, c),
                )
            )
        workloads.append(("one whole feed (str)", lambda m, t=doc: whole(m, t)))
        workloads.append(("one whole feed (bytes)", lambda m, t=encoded: whole(m, t)))
        for name, make in workloads:
            calls = [make(module) for _, module in builds]
            for call in calls:
                assert call() == expected, f"{name}: a value other than json.loads's on {title}"
            best, medians = alternated([calls[0], calls[1], partial(json.loads, doc)], args.rounds)
            print(
                f"| {name} | {title} | {shown(best[2])} | {shown(best[0])} "
                f"({best[0] / best[2]:.2f}x) | {shown(best[1])} ({best[1] / best[2]:.2f}x) | "
                f"{medians[1]:.3f} |"
            )


if __name__ == "__main__":
    main()
