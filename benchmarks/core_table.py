"""The core benchmark's table in GB/s, from Google Benchmark's JSON output.

    python benchmarks/core_table.py build/bench/core.json

One row per document: the anchors (memchr, memcpy), every scanner's closing
string, the dispatched scanner's completion, then the dispatched scanner's
time over memchr's and over the fastest scanner's on that document. Then
the incremental parser's table: each kernel fed the document whole and in
4-byte chunks, in MB/s.
"""

from __future__ import annotations

import json
import sys


def main() -> None:
    with open(sys.argv[1], encoding="utf-8") as file:
        report = json.load(file)
    # name -> {document -> GB/s}; a benchmark's name is kind/[scanner/]document.
    rates: dict[str, dict[str, float]] = {}
    documents: list[str] = []
    seconds: dict[tuple[str, str], float] = {}
    for bench in report["benchmarks"]:
        if bench.get("run_type") == "aggregate":
            continue
        parts = bench["name"].split("/")
        column, document = "/".join(parts[:-1]), parts[-1]
        if document not in documents:
            documents.append(document)
        rates.setdefault(column, {})[document] = bench["bytes_per_second"] / 1e9
        seconds[(column, document)] = bench["real_time"]
    completions = [c for c in rates if c.startswith("complete_json/")]
    active = completions[0].split("/", 1)[1] if completions else None
    scanners = [c for c in rates if c.startswith("closing_string/")]
    columns = ["memchr", "memcpy"] + scanners + completions
    header = ["document"] + columns
    if active:
        header += [
            f"{active} time / memchr time",
            f"{active} time / fastest scanner's",
            "fastest scanner",
        ]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for document in documents:
        cells = [document] + [
            f"{rates[c][document]:.2f}" if document in rates[c] else "" for c in columns
        ]
        if active:
            mine = seconds[(f"closing_string/{active}", document)]
            fastest = min(scanners, key=lambda c: seconds.get((c, document), float("inf")))
            cells.append(f"{mine / seconds[('memchr', document)]:.2f}x")
            cells.append(f"{mine / seconds[(fastest, document)]:.3f}x")
            cells.append(fastest.split("/", 1)[1])
        print("| " + " | ".join(cells) + " |")
    parsers = [c for c in rates if c.startswith("json_parser")]
    if parsers:
        print()
        print("| document | " + " | ".join(f"{c} (MB/s)" for c in parsers) + " |")
        print("|" + "---|" * (len(parsers) + 1))
        for document in documents:
            if not any(document in rates[c] for c in parsers):
                continue
            cells = [
                f"{rates[c][document] * 1000:.0f}" if document in rates[c] else "" for c in parsers
            ]
            print(f"| {document} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
