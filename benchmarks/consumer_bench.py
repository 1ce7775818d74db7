"""What the code that consumes a kerbrin_stream pays for what it takes from
it, against the ways it would get the same without, in one run.

Three workloads, each as ratios to a baseline measured in the same run, the
loops alternated round by round as in benchmarks/stream_bench.py:

- Changes: a document fed in 4-character chunks, Parser(track_changes=True)
  and changes() (as Change tuples, and as JSON Patch) after each, against the
  same stream read through `value` after each chunk (stream_bench.py's
  loop), and against what a consumer without changes() does to get them: a
  copy.deepcopy of the value after each chunk and jsonpatch.make_patch of
  the previous copy and this one, as LangChain's diff mode does. That way
  copies the whole value at every chunk: where all of its chunks would take
  longer than --budget seconds, an evenly spaced sample of them (every k-th)
  is timed, each from the state the stream had reached, and the total
  scaled up by the number of chunks over the sample's; the table says so.
- Snapshots: snapshot() of a finished document's value, against one
  json.loads of its text and copy.deepcopy of the value.
- Several values: the statuses of twitter.json one per line (JSON Lines),
  repeated to --lines-size bytes, fed to Parser(multiple=True) in 64 KiB
  chunks, the values taken with take() after each chunk; against splitting
  the same chunks into lines and json.loads of each line (what a consumer of
  a chunked stream has to do), and json.loads of each line already split.
  The chunks are read into memory first, so that no way times the file.
  Peak memory: the same stream read from the file by a fresh interpreter
  (benchmarks/stream_memory.py), at the whole size and at an eighth of it.

    PYTHONPATH=build/bench/benchmarks build/bench-venv/bin/python benchmarks/consumer_bench.py

The standard documents are read from ../shared/corpus beside the
repository, or from the folder that KERBRIN_BENCH_CORPUS names.
"""

from __future__ import annotations

import argparse
import copy
import json
import math
import os
import subprocess
import sys
import time
from dataclasses import dataclass
from functools import partial
from typing import Any, Callable

from compare import api_response, corpus_folder, shown
from stream_bench import alternated, feed_all

try:
    import jsonpatch
except ImportError as missing:  # pragma: no cover - set-up problem
    sys.exit(f"{missing}: install benchmarks/requirements.txt (scripts/bench.sh does)")

import kerbrin_stream

HERE = os.path.dirname(os.path.abspath(__file__))
CHUNK = 4
LINES_CHUNK = 64 * 1024

CHANGES_TARGET = 1.5  # changes() after each chunk, x the stream read through `value`
SNAPSHOT_TARGET = 1 / 3  # snapshot(), x one json.loads of the text
SEVERAL_TARGET = 1.0  # multiple=True and take(), x splitting into lines and json.loads of each
FLAT_SHARE = 0.01  # peak growth allowed, as a share of the bytes the stream grows by


# --- changes ---------------------------------------------------------------------


def feed_taking_changes(chunks: list[str], json_patch: bool = False) -> None:
    """The loop of a consumer of the changes: feed, then take them. Like
    the loop that reads `value`, it drops what it takes (counted apart, in
    count_changes, so that the count is not timed)."""
    parser = kerbrin_stream.Parser(track_changes=True)
    feed = parser.feed
    changes = parser.changes
    if json_patch:
        for chunk in chunks:
            feed(chunk)
            changes(json_patch=True)
    else:
        for chunk in chunks:
            feed(chunk)
            changes()


def count_changes(chunks: list[str], json_patch: bool) -> int:
    parser = kerbrin_stream.Parser(track_changes=True)
    return sum(len(parser.feed(chunk) or parser.changes(json_patch=json_patch)) for chunk in chunks)


def patches_rebuild(chunks: list[str]) -> tuple[Any, Any]:
    """The JSON Patch operations of every chunk applied, in order, to an
    empty document; and the parser's final value."""
    parser = kerbrin_stream.Parser(track_changes=True)
    operations: list[dict[str, Any]] = []
    for chunk in chunks:
        parser.feed(chunk)
        operations += parser.changes(json_patch=True)
    final = parser.finish()
    operations += parser.changes(json_patch=True)
    return jsonpatch.apply_patch({}, operations, in_place=True), final


@dataclass
class sampled:
    seconds: float  # for all the chunks (measured or scaled up)
    operations: int  # JSON Patch operations of the chunks timed
    timed: int  # chunks timed
    stride: int  # one chunk in `stride` timed


def time_deepcopy_patch(chunks: list[str], budget: float) -> sampled:
    """feed, copy.deepcopy of the value and jsonpatch.make_patch of the
    previous copy and this one, per chunk; for an evenly spaced sample of the
    chunks when all would take longer than `budget` seconds. The previous
    copy of a timed chunk is made untimed from the value the stream had
    before it, so that each timed chunk costs what it would in the whole
    loop."""
    deepcopy = copy.deepcopy
    make_patch = jsonpatch.make_patch
    clock = time.perf_counter
    # A chunk costs about its share of the whole value: all of them about
    # half of the last one each.
    last = math.inf
    for _ in range(3):
        parser = kerbrin_stream.Parser()
        for chunk in chunks[:-1]:
            parser.feed(chunk)
        previous = deepcopy(parser.value)
        start = clock()
        parser.feed(chunks[-1])
        make_patch(previous, deepcopy(parser.value))
        last = min(last, clock() - start)
    stride = max(1, math.ceil(len(chunks) * last / 2 / budget))
    picked = set(range(stride // 2, len(chunks), stride))
    parser = kerbrin_stream.Parser()
    seconds = 0.0
    operations = 0
    for n, chunk in enumerate(chunks):
        if n not in picked:
            parser.feed(chunk)
            continue
        previous = deepcopy(parser.value)
        start = clock()
        parser.feed(chunk)
        current = deepcopy(parser.value)
        patch = make_patch(previous, current)
        seconds += clock() - start
        operations += len(patch.patch)
    return sampled(seconds * len(chunks) / len(picked), operations, len(picked), stride)


def run_changes(title: str, doc: str, budget: float, rounds: int, results: dict[str, Any]) -> None:
    chunks = [doc[start : start + CHUNK] for start in range(0, len(doc), CHUNK)]
    expected = json.loads(doc)
    notes = []
    rebuilt, final = patches_rebuild(chunks)
    if final != expected:
        notes.append("**the final value of Parser(track_changes=True) differs from json.loads's**")
    if rebuilt != expected:
        notes.append("**its JSON Patch operations, applied in order, do not rebuild the document**")

    # The three chunk loops alternate, round by round, once before the
    # deepcopy way and once after it; each keeps its best of both.
    loops: list[Callable[[], object]] = [
        lambda: feed_all(chunks),
        lambda: feed_taking_changes(chunks),
        lambda: feed_taking_changes(chunks, True),
    ]
    before = alternated(loops, rounds)
    copied = time_deepcopy_patch(chunks, budget)
    best = [min(pair) for pair in zip(before, alternated(loops, rounds), strict=True)]
    base = best[0]
    given_changes = count_changes(chunks, False)
    given_patches = count_changes(chunks, True)

    print(f"\n### Changes: {title}\n")
    print(
        f"{len(doc):,} characters in {len(chunks):,} chunks of {CHUNK} characters, one call after "
        f"each chunk. The kerbrin_stream loops: a fresh parser each, the best of {2 * rounds} "
        "rounds, alternated, half before the deepcopy way and half after it. The deepcopy way is "
        "kerbrin_stream's Parser() fed the same chunks, then `current = "
        "copy.deepcopy(parser.value)` and `jsonpatch.make_patch(previous, current)`, the feed "
        "timed with them"
        + (
            ""
            if copied.stride == 1
            else f"; one chunk in {copied.stride:,} timed ({copied.timed:,} of {len(chunks):,}, "
            "evenly spaced, each from the stream's state before it), the time "
            f"x{len(chunks) / copied.timed:,.1f}"
        )
        + ". The changes() loops' final value and their JSON Patch operations, applied in order "
        "with jsonpatch.apply_patch, were checked against json.loads of the document.\n"
    )
    print("| way | total | per chunk | x feed + value | given |")
    print("|---|---|---|---|---|")
    rows = [
        ("Parser(), feed + `value` after each chunk (the baseline)", base, "the live value"),
        (
            "Parser(track_changes=True), feed + `changes()` after each chunk",
            best[1],
            f"{given_changes:,} Change tuples",
        ),
        (
            "Parser(track_changes=True), feed + `changes(json_patch=True)` after each chunk",
            best[2],
            f"{given_patches:,} JSON Patch operations",
        ),
    ]
    for name, seconds, given in rows:
        print(
            f"| {name} | {shown(seconds)} | {shown(seconds / len(chunks))} | {seconds / base:.2f}x "
            f"| {given} |"
        )
    timed = "" if copied.stride == 1 else f" (one chunk in {copied.stride:,} timed, scaled up)"
    given = f"{copied.operations:,} JSON Patch operations" + (
        "" if copied.stride == 1 else f" in the {copied.timed:,} chunks timed"
    )
    print(
        "| Parser(), feed + `copy.deepcopy(value)` + `jsonpatch.make_patch(previous, copy)` after "
        f"each chunk{timed} | {shown(copied.seconds)} | {shown(copied.seconds / len(chunks))} | "
        f"{copied.seconds / base:,.0f}x | {given} |"
    )
    print(
        f"\nThe deepcopy way takes {copied.seconds / best[2]:,.0f}x `changes(json_patch=True)`'s "
        f"time and {copied.seconds / best[1]:,.0f}x `changes()`'s."
    )
    for note in notes:
        print(f"\n{note}")
    results["changes"][title] = {
        "base": base,
        "changes": best[1],
        "patches": best[2],
        "deepcopy": copied.seconds,
        "ok": not notes,
    }


# --- snapshots -------------------------------------------------------------------


def run_snapshots(documents: list[tuple[str, str]], rounds: int, results: dict[str, Any]) -> None:
    print("\n### Snapshots of a finished value\n")
    print(
        "The parser fed the whole text at once; snapshot() of its value (state COMPLETE, before "
        "finish()), against one json.loads of the text (str) and copy.deepcopy of the value. Per "
        f"call, the best of {rounds} rounds, the three loops alternated in each; ratios to "
        "json.loads. Each snapshot was checked equal to json.loads's value.\n"
    )
    print("| document | json.loads | snapshot() | copy.deepcopy(value) | deepcopy x snapshot |")
    print("|---|---|---|---|---|")
    for title, doc in documents:
        parser = kerbrin_stream.Parser()
        parser.feed(doc)
        value = parser.value
        wrong = (
            parser.state is not kerbrin_stream.State.COMPLETE
            or parser.snapshot() != json.loads(doc)
        )
        best = alternated(
            [partial(json.loads, doc), parser.snapshot, partial(copy.deepcopy, value)], rounds
        )
        loads, snapshot, deep = best
        print(
            f"| {title} ({len(doc.encode()):,} bytes) | {shown(loads)} | {shown(snapshot)} "
            f"({snapshot / loads:.2f}x) | {shown(deep)} ({deep / loads:.2f}x) | "
            f"{deep / snapshot:.1f}x |"
        )
        if wrong:
            print(
                f"\n**{title}: the parser is not COMPLETE or its snapshot differs from "
                "json.loads's value**\n"
            )
        results["snapshots"][title] = {
            "loads": loads,
            "snapshot": snapshot,
            "deepcopy": deep,
            "ok": not wrong,
        }


# --- several values --------------------------------------------------------------


def write_lines(path: str, size: int) -> tuple[int, int]:
    """The statuses of twitter.json one per line, repeated until the file
    holds at least `size` bytes; returns (bytes, lines)."""
    with open(os.path.join(corpus_folder(), "twitter.json"), encoding="utf-8") as file:
        statuses = json.load(file)["statuses"]
    lines = [json.dumps(status, ensure_ascii=False).encode() + b"\n" for status in statuses]
    written = 0
    count = 0
    with open(path, "wb") as out:
        while written < size:
            line = lines[count % len(lines)]
            out.write(line)
            written += len(line)
            count += 1
    return written, count


def take_several(chunks: list[bytes]) -> None:
    """The loop of a consumer of several values: feed, then take those done.
    Both loops drop the values they get; count_several counts them, untimed."""
    parser = kerbrin_stream.Parser(multiple=True)
    feed = parser.feed
    take = parser.take
    for chunk in chunks:
        feed(chunk)
        take()
    parser.finish()


def split_and_load(chunks: list[bytes]) -> None:
    """The same without it: the chunks cut at line ends, the line cut off at
    a chunk's end kept for the next, json.loads of each line."""
    loads = json.loads
    pending = b""
    for chunk in chunks:
        lines = (pending + chunk).split(b"\n")
        pending = lines.pop()
        for line in lines:
            if line:
                loads(line)
    if pending:
        loads(pending)


def load_split(lines: list[bytes]) -> None:
    loads = json.loads
    for line in lines:
        loads(line)


def count_several(chunks: list[bytes]) -> tuple[int, int]:
    """The values that take() gives, and the lines that the splitting gives."""
    parser = kerbrin_stream.Parser(multiple=True)
    taken = sum(len(parser.feed(chunk) or parser.take()) for chunk in chunks) + len(parser.finish())
    pending = b""
    lines = 0
    for chunk in chunks:
        pieces = (pending + chunk).split(b"\n")
        pending = pieces.pop()
        lines += sum(1 for piece in pieces if piece)
    return taken, lines + (1 if pending else 0)


def memory_child(way: str, path: str, limit: int) -> dict[str, Any] | str:
    child = subprocess.run(
        [sys.executable, os.path.join(HERE, "stream_memory.py"), way, path, str(limit)],
        capture_output=True,
        text=True,
    )
    if child.returncode != 0:
        return f"exit status {child.returncode}: {child.stderr.strip().splitlines()[-1:]}"
    return json.loads(child.stdout)


def run_several(work: str, size: int, rounds: int, results: dict[str, Any]) -> None:
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "consumers.jsonl")
    start = time.perf_counter()
    written, count = write_lines(path, size)
    made = time.perf_counter() - start
    with open(path, "rb") as file:
        data = file.read()
    chunks = [data[at : at + LINES_CHUNK] for at in range(0, len(data), LINES_CHUNK)]
    lines = data.split(b"\n")[:-1]
    # An eighth of the stream for the peak-memory runs, to the end of a line.
    eighth = data.index(b"\n", written // 8) + 1
    del data
    counts = {*count_several(chunks), len(lines)}
    # Bound to the lists themselves, not to the names, which are deleted
    # once timed to free their memory for the peak-memory runs.
    best = alternated(
        [
            partial(take_several, chunks),
            partial(split_and_load, chunks),
            partial(load_split, lines),
        ],
        rounds,
    )
    del chunks, lines
    stream, split, presplit = best

    print("\n### Several values: JSON Lines\n")
    print(
        f"{written:,} bytes ({written / 2**20:,.0f} MiB): the 100 statuses of twitter.json one per "
        f"line, {count:,} lines, written to {path} in {made:.1f} s, read into memory and cut into "
        f"{math.ceil(written / LINES_CHUNK):,} chunks of 64 KiB before timing. Each way gets the "
        f"chunks and drops every value once it has it. The best of {rounds} rounds, the three "
        "loops alternated in each; ratios to splitting and json.loads. "
        + (
            "All three ways found every line."
            if counts == {count}
            else f"**The ways disagree on the number of values: {sorted(counts)} against {count:,} "
            "lines.**"
        )
        + "\n"
    )
    print("| way | time | per line | MB/s | x split + json.loads |")
    print("|---|---|---|---|---|")
    for name, seconds in (
        ("Parser(multiple=True), feed + `take()` after each chunk, `finish()`", stream),
        (
            "`(pending + chunk).split(b'\\n')`, the last piece kept for the next chunk, "
            "`json.loads` of each line (the baseline)",
            split,
        ),
        ("`json.loads` of each line, the lines split beforehand (untimed)", presplit),
    ):
        print(
            f"| {name} | {shown(seconds)} | {shown(seconds / count)} | "
            f"{written / seconds / 1e6:,.0f} | {seconds / split:.2f}x |"
        )

    # Peak memory, each in a fresh interpreter reading the file: flat means
    # that it does not grow with the stream.
    print(
        "\nPeak memory, each way in a fresh interpreter (benchmarks/stream_memory.py) reading the "
        "file in 64 KiB chunks, at an eighth of it and at all of it: the kernel's high-water mark "
        "of the process's resident memory (VmHWM, started again once the interpreter has made its "
        "imports; ru_maxrss reports the same peak but is raised to the parent's at exec), less "
        "what was resident then. Every value is dropped once taken.\n"
    )
    print(
        f"| way | peak, first {eighth / 2**20:,.0f} MiB (to a line's end) | peak, all "
        f"{written / 2**20:,.0f} MiB | growth / bytes added | time (all) | values (all) |"
    )
    print("|---|---|---|---|---|---|")
    memory: dict[str, Any] = {}
    for way, name in (
        ("lines-stream", "Parser(multiple=True) + take()"),
        ("lines-split", "split into lines + json.loads"),
    ):
        small, large = memory_child(way, path, eighth), memory_child(way, path, written)
        if isinstance(small, str) or isinstance(large, str):
            print(f"| {name} | failed | | | | {small if isinstance(small, str) else large} |")
            continue
        growth = (large["peak_kb"] - small["peak_kb"]) * 1024 / (written - eighth)
        print(
            f"| {name} | {small['peak_kb'] / 1024:,.1f} MiB | {large['peak_kb'] / 1024:,.1f} MiB "
            f"| {growth:.2%} | {large['seconds']:.2f} s | {large['items']:,} |"
        )
        memory[way] = {"small": small["peak_kb"], "large": large["peak_kb"], "growth": growth}
    os.remove(path)
    results["several"] = {
        "stream": stream,
        "split": split,
        "presplit": presplit,
        "ok": counts == {count},
        "bytes": written,
        "memory": memory,
    }


# --- targets ---------------------------------------------------------------------


def print_targets(results: dict[str, Any]) -> None:
    print("\n### Targets\n")
    print("| target | measured in this run | reached |")
    print("|---|---|---|")

    def verdict(ok: bool) -> str:
        return "yes" if ok else "**no**"

    for title, f in results["changes"].items():
        ratio = f["changes"] / f["base"]
        print(
            f"| {title}: `changes()` after each 4-character chunk at most {CHANGES_TARGET}x the "
            f"stream read through `value` | {ratio:.2f}x ({shown(f['changes'])} against "
            f"{shown(f['base'])}); `changes(json_patch=True)` {f['patches'] / f['base']:.2f}x; "
            f"deepcopy + jsonpatch {f['deepcopy'] / f['base']:,.0f}x | "
            f"{verdict(ratio <= CHANGES_TARGET and f['ok'])} |"
        )
    for title, f in results["snapshots"].items():
        if title != "twitter.json":
            continue
        ratio = f["snapshot"] / f["loads"]
        print(
            f"| {title}: `snapshot()` at most a third of one `json.loads` of the text | "
            f"{ratio:.2f}x ({shown(f['snapshot'])} against {shown(f['loads'])}); copy.deepcopy "
            f"{f['deepcopy'] / f['loads']:.2f}x | {verdict(ratio <= SNAPSHOT_TARGET and f['ok'])} |"
        )
    several = results.get("several")
    if several:
        ratio = several["stream"] / several["split"]
        print(
            f"| JSON Lines of {several['bytes'] / 2**20:,.0f} MiB in 64 KiB chunks: "
            "`multiple=True` + `take()` no slower than splitting into lines + `json.loads` of "
            f"each | {ratio:.2f}x ({shown(several['stream'])} against {shown(several['split'])}); "
            f"{several['stream'] / several['presplit']:.2f}x `json.loads` of lines split "
            f"beforehand | {verdict(ratio <= SEVERAL_TARGET and several['ok'])} |"
        )
        stream = several["memory"].get("lines-stream")
        if stream is None:
            print("| the same stream's peak memory flat | not measured | **no** |")
        else:
            print(
                "| the same stream's peak memory flat: from an eighth of the stream to all of it, "
                f"growth at most {FLAT_SHARE:.0%} of the bytes added | "
                f"{stream['small'] / 1024:,.1f} MiB, then {stream['large'] / 1024:,.1f} MiB: "
                f"{stream['growth']:.2%} | {verdict(stream['growth'] <= FLAT_SHARE)} |"
            )


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--budget",
        type=float,
        default=4.0,
        help="changes: seconds the deepcopy + jsonpatch way may take on one document",
    )
    parser.add_argument("--rounds", type=int, default=9, help="rounds of the alternated loops")
    parser.add_argument(
        "--lines-size",
        type=int,
        default=128 * 2**20,
        help="bytes of the JSON Lines stream (0: leave that benchmark out)",
    )
    parser.add_argument(
        "--lines-rounds", type=int, default=3, help="rounds of the JSON Lines loops"
    )
    parser.add_argument(
        "--work",
        default=os.path.join(HERE, os.pardir, "build", "bench"),
        help="folder for the JSON Lines file (removed again after the run)",
    )
    args = parser.parse_args()

    began = time.perf_counter()
    from importlib.metadata import version

    print(
        f"- load average at start: {os.getloadavg()[0]:.2f}; jsonpatch {version('jsonpatch')}; "
        f"kerbrin_stream: {kerbrin_stream.__file__}"
    )
    documents = [("the API document, 20 KB", api_response(20_000))]
    path = os.path.join(corpus_folder(), "twitter.json")
    try:
        with open(path, encoding="utf-8") as file:
            documents.append(("twitter.json", file.read()))
    except OSError:
        print(
            f"\n**twitter.json not found in {corpus_folder()}: left out** (KERBRIN_BENCH_CORPUS "
            "names its folder)"
        )
    results: dict[str, Any] = {"changes": {}, "snapshots": {}}
    for title, doc in documents:
        run_changes(title, doc, args.budget, args.rounds, results)
    run_snapshots(documents, args.rounds, results)
    if args.lines_size and len(documents) > 1:
        run_several(os.path.abspath(args.work), args.lines_size, args.lines_rounds, results)
    print_targets(results)
    print(f"\nThe consumer benchmark took {time.perf_counter() - began:.0f} s.")


if __name__ == "__main__":
    main()
