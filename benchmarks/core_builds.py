"""The core benchmark of several builds side by side, in one run: each
benchmark is run by every build's core_benchmark one right after the other,
pinned to one CPU, the order rotated round by round, so that the builds of
one benchmark see the same phase of a shared machine. For a change of the
core, whose before and after must be measured in the same run.

    python benchmarks/core_builds.py before=OLD/core_benchmark,after=NEW/core_benchmark \\
        'json_parser/.*/api_64KB$' [--rounds 5] [--min-time 0.2] [--cpu 5] [--together]

With --together each build runs all the benchmarks of the filter in one
process per round (the builds still alternate round by round): the core
benchmark makes its documents, 64 MB ones among them, on every start, which
otherwise costs more than the benchmarks of a short filter.

Prints a table: per benchmark the best time of each build, and the median
over the rounds of each build's time over the first build's in the same
round. The standard documents are read from KERBRIN_BENCH_CORPUS, or from
../shared/corpus beside the repository.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import re
import statistics
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("builds", help="label=path,label=path,...: the first is the baseline")
    parser.add_argument("filter", help="a regular expression over the benchmarks' names")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--min-time", default="0.2", help="Google Benchmark's --benchmark_min_time")
    parser.add_argument("--cpu", default="5", help="the CPU every run is pinned to (taskset)")
    parser.add_argument(
        "--together", action="store_true", help="one process per build and round for all"
    )
    args = parser.parse_args()
    builds = [entry.split("=", 1) for entry in args.builds.split(",")]
    env = dict(os.environ)
    env.setdefault(
        "KERBRIN_BENCH_CORPUS", os.path.join(HERE, os.pardir, os.pardir, "shared", "corpus")
    )

    listed = subprocess.run(
        [builds[0][1], "--benchmark_list_tests"],
        capture_output=True,
        text=True,
        env=env,
        check=True,
    ).stdout.split()
    names = [name for name in listed if re.search(args.filter, name)]
    times: dict[str, dict[str, list[float]]] = collections.defaultdict(
        lambda: collections.defaultdict(list)
    )

    def run(binary: str, pattern: str) -> dict[str, float]:
        out = subprocess.run(
            [
                "taskset",
                "-c",
                args.cpu,
                binary,
                f"--benchmark_filter={pattern}",
                f"--benchmark_min_time={args.min_time}",
                "--benchmark_format=json",
            ],
            capture_output=True,
            text=True,
            check=True,
            env=env,
        ).stdout
        return {b["name"]: b["real_time"] for b in json.loads(out)["benchmarks"]}

    for r in range(args.rounds):
        order = builds[r % len(builds) :] + builds[: r % len(builds)]
        if args.together:
            for label, binary in order:
                measured = run(binary, args.filter)
                for name in names:
                    times[label][name].append(measured[name])
            continue
        for name in names:
            for label, binary in order:
                times[label][name].append(run(binary, f"^{re.escape(name)}$")[name])

    labels = [label for label, _ in builds]
    base = labels[0]
    print(
        "| benchmark | "
        + " | ".join(f"{label} (best, µs)" for label in labels)
        + " | "
        + " | ".join(f"{label} / {base} (median of {args.rounds} rounds)" for label in labels[1:])
        + " |"
    )
    print("|---|" + "---|" * (2 * len(labels) - 1))
    for name in names:
        best = [f"{min(times[label][name]) / 1000:,.2f}" for label in labels]
        ratios = []
        for label in labels[1:]:
            pairs = zip(times[label][name], times[base][name], strict=True)
            ratios.append(f"{statistics.median(a / b for a, b in pairs):.3f}")
        print(f"| {name} | " + " | ".join(best) + " | " + " | ".join(ratios) + " |")


if __name__ == "__main__":
    main()
