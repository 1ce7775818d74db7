"""kerbrin_stream against re-parsing what has arrived, in one run.

Four workloads, each as ratios to a baseline measured in the same run. A
streaming loop, timed in rounds alternating with one json.loads, gives as its
ratio the median of the ratios of its rounds, each to the json.loads of the
same round (paired_ratio says why), and as its time its best round:

- Streaming: a document fed in 4-character chunks with the value read after
  each (kerbrin_stream also in 1-character chunks, and through feed_value,
  which feeds and returns the value in one call). kerbrin_stream is fed each
  chunk once; the other ways are given the
  whole prefix at every chunk, which is what they need (complete_json and a
  parser, jiter's partial mode, partial-json-parser). Ratios are to one
  json.loads of the whole document. The prefixes of the ways that re-read
  them are cut outside the timed calls, so that only the calls are timed.
  Where all of a way's prefixes would take longer than --budget seconds, an
  evenly spaced sample of them (every k-th) is timed and the total scaled up
  by the number of prefixes over the sample's; the table says so.
- One long string: a 10 MB string value fed in 4-character chunks with the
  value read after each, the caller keeping no reference to what it read:
  the time per chunk over the last tenth of the string against the first.
  And the same with the caller keeping every str it read until the next
  read, on a shorter string, where the cost is in proportion to the string.
- One whole document fed at once, then finish(), against json.loads, orjson
  and jiter, timed alternately round by round, so that all of them see the
  same phases of a shared machine.
- Peak memory: a document of about 256 MB, made by repeating the records of
  twitter.json in one array, read by each way in a fresh interpreter
  (benchmarks/stream_memory.py).

    PYTHONPATH=build/bench/benchmarks build/bench-venv/bin/python benchmarks/stream_bench.py

The standard documents are read from ../shared/corpus beside the
repository, or from the folder that KERBRIN_BENCH_CORPUS names.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pickle
import platform
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from typing import Any, Callable

import kerbrin

# The API-like document and the corpus are compare.py's, so that both
# benchmarks measure the same texts.
from compare import api_response, corpus_folder, shown

try:
    import jiter
    import orjson
    import partial_json_parser
except ImportError as missing:  # pragma: no cover - set-up problem
    sys.exit(f"{missing}: install benchmarks/requirements.txt (scripts/bench.sh does)")

try:
    import kerbrin_stream
except ImportError:
    # The baselines are worth a run without it; every row and target that
    # needs it says it was not measured.
    kerbrin_stream = None

try:
    # The core's parser alone, built beside the benchmarks by scripts/bench.sh.
    import kerbrin_parser_floor
except ImportError:
    kerbrin_parser_floor = None

HERE = os.path.dirname(os.path.abspath(__file__))
CHUNK = 4
NOT_INSTALLED = "kerbrin_stream is not installed"


# --- timing ----------------------------------------------------------------------


def calibrated(function: Callable[[], object], at_least: float) -> Callable[[], float]:
    """A workload of `function` called often enough to take `at_least`
    seconds; calling it returns the seconds per call of `function`."""
    start = time.perf_counter()
    function()
    once = max(time.perf_counter() - start, 1e-9)
    number = max(1, math.ceil(at_least / once))

    def run() -> float:
        start = time.perf_counter()
        for _ in range(number):
            function()
        return (time.perf_counter() - start) / number

    return run


def alternated_rounds(
    functions: list[Callable[[], object]], rounds: int, at_least: float = 0.02
) -> list[list[float]]:
    """The seconds per call of each function in each round, their loops
    alternating one of each per round: measured one after the other, two
    functions can land in different phases of a shared machine's speed."""
    workloads = [calibrated(function, at_least) for function in functions]
    times: list[list[float]] = [[] for _ in workloads]
    for _ in range(rounds):
        for i, workload in enumerate(workloads):
            times[i].append(workload())
    return times


def alternated(
    functions: list[Callable[[], object]], rounds: int, at_least: float = 0.02
) -> list[float]:
    """The best seconds per call of each function, alternated as
    alternated_rounds measures them."""
    return [min(times) for times in alternated_rounds(functions, rounds, at_least)]


def paired_ratio(times: list[float], base: list[float]) -> float:
    """The ratio of one function's time to another's, as the median of the
    ratios of the two loops of each round. This machine's speed moves by a
    half within seconds: the two bests of a run can come from different
    phases of it, so that their ratio moves from run to run by more than the
    differences measured, while the loops of one round, a fraction of a
    second apart, mostly see the same phase, and the median sets aside the
    rounds where they did not. The streaming loops' ratios are such
    medians; on the whole documents, whose rounds of ten ways with calls of
    up to 15 ms run longer, the median came out no steadier (it once put
    orjson.loads above json.loads), so those stay the ratios of the bests."""
    return statistics.median(t / b for t, b in zip(times, base, strict=True))


# --- streaming -------------------------------------------------------------------


@dataclass
class way:
    """A way to get a value from every prefix by re-reading it whole."""

    name: str
    call: Callable[[Any], object]
    reads_bytes: bool  # given the UTF-8 prefix, else the str prefix
    gives_values: bool = True  # False: a text, not a value (nothing to count)


def rereading_ways() -> list[way]:
    complete = kerbrin.complete_json
    return [
        way(
            "kerbrin closing string alone",
            kerbrin.get_closing_string_for_partial_json,
            False,
            False,
        ),
        way("complete_json + json.loads", lambda s: json.loads(complete(s)), False),
        way("complete_json + orjson.loads", lambda s: orjson.loads(complete(s)), False),
        way(
            "jiter, partial_mode='trailing-strings'",
            lambda b: jiter.from_json(b, partial_mode="trailing-strings"),
            True,
        ),
        way("partial-json-parser (loads)", partial_json_parser.loads, False),
    ]


@dataclass
class stream_row:
    name: str
    seconds: float | None  # for all the prefixes (measured or scaled up)
    values: str  # the prefixes that give a value
    note: str = ""
    stride: int = 1  # one prefix in `stride` timed, the time scaled up
    share: float | None = None  # of the timed prefixes, those that give a value
    # For a loop timed in rounds with one json.loads: paired_ratio's ratio
    # to it; for the other ways, timed once per prefix, none.
    ratio: float | None = None

    def times_one_loads(self, one_loads: float) -> float | None:
        if self.seconds is None:
            return None
        return self.ratio if self.ratio is not None else self.seconds / one_loads


def cut_ends(length: int) -> list[int]:
    """The end of each prefix: one per chunk of CHUNK characters."""
    return [min(start + CHUNK, length) for start in range(0, length, CHUNK)]


def time_rereading(w: way, doc: str, ends: list[int], budget: float) -> stream_row:
    """All of `w`'s prefixes, or an evenly spaced sample of them when all
    would take longer than `budget` seconds; each call timed alone."""
    # A prefix costs about its share of the whole: all of them about half of
    # a call on the whole each. Each call is given a new object, as a growing
    # buffer would be: kerbrin reads a str through its cached UTF-8 form,
    # which the same object would keep from one call to the next.
    per_whole = math.inf
    for _ in range(3):
        whole = doc[:-1].encode() if w.reads_bytes else doc[:-1]
        start = time.perf_counter()
        try:
            w.call(whole)
        except Exception:  # noqa: BLE001 - each way has its own error types
            pass
        per_whole = min(per_whole, time.perf_counter() - start)
    estimate = len(ends) * per_whole / 2
    stride = max(1, math.ceil(estimate / budget))
    # At least one prefix, however small the budget.
    picked = ends[min(stride // 2, len(ends) - 1) :: stride]
    seconds = 0.0
    values = 0
    clock = time.perf_counter
    for end in picked:
        prefix = doc[:end].encode() if w.reads_bytes else doc[:end]
        start = clock()
        try:
            w.call(prefix)
        except Exception:  # noqa: BLE001 - each way has its own error types
            seconds += clock() - start
            continue
        seconds += clock() - start
        values += 1
    if not w.gives_values:
        counted = "(text only)"
    elif stride == 1:
        counted = f"{values:,} of {len(ends):,}"
    else:
        counted = f"{values:,} of {len(picked):,} timed ({values / len(picked):.0%})"
    share = values / len(picked) if w.gives_values else None
    if stride == 1:
        return stream_row(w.name, seconds, counted, share=share)
    scale = len(ends) / len(picked)
    note = f"one prefix in {stride:,} timed ({len(picked):,} of {len(ends):,}), time x{scale:,.1f}"
    return stream_row(w.name, seconds * scale, counted, note, stride, share)


def feed_all(chunks: list[Any]) -> Any:
    """The streaming loop of a kerbrin_stream user: feed, then read value."""
    parser = kerbrin_stream.Parser()
    feed = parser.feed
    for chunk in chunks:
        feed(chunk)
        _ = parser.value
    return parser


def feed_value_all(chunks: list[Any]) -> Any:
    """The same loop through feed_value: one call a chunk."""
    parser = kerbrin_stream.Parser()
    feed_value = parser.feed_value
    for chunk in chunks:
        feed_value(chunk)
    return parser


# kerbrin_stream's loops: (row name, chunk size, chunks as bytes, the loop).
STREAM_LOOPS = [
    ("kerbrin_stream, 4-character chunks", CHUNK, False, "feed"),
    ("kerbrin_stream, 4-byte chunks of the UTF-8", CHUNK, True, "feed"),
    ("kerbrin_stream feed_value, 4-character chunks", CHUNK, False, "feed_value"),
    ("kerbrin_stream feed_value, 4-byte chunks of the UTF-8", CHUNK, True, "feed_value"),
    ("kerbrin_stream, 1-character chunks", 1, False, "feed"),
    ("kerbrin_stream feed_value, 1-character chunks", 1, False, "feed_value"),
    ("kerbrin_stream feed_value, 1-byte chunks of the UTF-8", 1, True, "feed_value"),
]


def count_stream_values(chunks: list[Any]) -> int:
    """The chunks after which the parser shows a value: not before anything
    but white space, nor while the top-level value shows nothing yet."""
    parser = kerbrin_stream.Parser()
    partial = kerbrin_stream.State.PARTIAL
    empty = kerbrin_stream.State.EMPTY
    given = 0
    for chunk in chunks:
        parser.feed(chunk)
        state = parser.state
        if state is not empty and not (state is partial and parser.value is None):
            given += 1
    return given


def run_streaming(
    title: str, doc: str, budget: float, rounds: int, results: dict[str, Any]
) -> None:
    ends = cut_ends(len(doc))
    encoded = doc.encode()
    chars = [doc[start : start + CHUNK] for start in range(0, len(doc), CHUNK)]
    octets = [encoded[start : start + CHUNK] for start in range(0, len(encoded), CHUNK)]
    expected = json.loads(doc)
    chunked = {
        (size, as_bytes): [text[start : start + size] for start in range(0, len(text), size)]
        for size in (CHUNK, 1)
        for as_bytes, text in ((False, doc), (True, encoded))
    }
    loop_of = {"feed": feed_all, "feed_value": feed_value_all}

    # The chunk loops and their baseline alternate, round by round, once
    # before the ways that re-read every prefix and once after them; each
    # keeps its best of both, so that a slow phase of a shared machine at
    # one end of the run moves no ratio of this table.
    loops: list[Callable[[], object]] = [lambda: json.loads(doc)]
    if kerbrin_stream is not None:
        loops += [
            lambda c=chunked[size, as_bytes], f=loop_of[how]: f(c)
            for _, size, as_bytes, how in STREAM_LOOPS
        ]
    before = alternated_rounds(loops, rounds)
    rereading = [time_rereading(w, doc, ends, budget) for w in rereading_ways()]
    timed = [b + a for b, a in zip(before, alternated_rounds(loops, rounds), strict=True)]
    best = [min(times) for times in timed]
    one_loads = best[0]
    rows: list[stream_row] = []
    if kerbrin_stream is None:
        rows.append(stream_row("kerbrin_stream, 4-character chunks", None, "", NOT_INSTALLED))
    else:
        for (name, size, as_bytes, how), seconds, rounds_timed in zip(
            STREAM_LOOPS, best[1:], timed[1:], strict=True
        ):
            chunks = chunked[size, as_bytes]
            final = loop_of[how](chunks).finish()
            notes = [f"best against best: {seconds / one_loads:.2f}x"]
            if final != expected:
                notes.append("**its final value differs from json.loads's**")
            given = count_stream_values(chunks)
            rows.append(
                stream_row(
                    name,
                    seconds,
                    f"{given:,} of {len(chunks):,}",
                    "; ".join(notes),
                    share=given / len(chunks),
                    ratio=paired_ratio(rounds_timed, timed[0]),
                )
            )
    rows += rereading

    print(f"\n### Streaming: {title}\n")
    print(
        f"{len(doc):,} characters ({len(encoded):,} bytes) in {len(chars):,} chunks of {CHUNK} "
        f"characters ({len(octets):,} chunks of {CHUNK} bytes); value read after each chunk. One "
        f"json.loads of the whole document: {shown(one_loads)}. It and the kerbrin_stream loops: "
        f"{2 * rounds} rounds, alternated, half before the other ways and half after them; each "
        "loop's total is its best round, and its ratio the median of its rounds' ratios to the "
        "json.loads of the same round (the ratio of the two bests in its note). The other ways: "
        "each prefix timed once, against the best json.loads.\n"
    )
    print("| way | total | x one json.loads | prefixes that give a value | note |")
    print("|---|---|---|---|---|")
    for r in rows:
        total = shown(r.seconds) if r.seconds is not None else "not run"
        multiple = r.times_one_loads(one_loads)
        ratio = "" if multiple is None else f"{multiple:,.{2 if r.ratio else 1}f}x"
        print(f"| {r.name} | {total} | {ratio} | {r.values} | {r.note} |")
    results["streaming"][title] = {"one_loads": one_loads, "rows": {r.name: r for r in rows}}


# --- one long string -------------------------------------------------------------


LONG_STRING = 10_000_000
HELD_STRING = 200_000
WINDOWS = 10


def long_text(characters: int) -> str:
    """A JSON text of one string value of about `characters` characters:
    English words, now and then an accented one, as a language model's long
    answer is."""
    words = "the parser shows a value of every chunk as it arrives café".split()
    out, size, n = ['"'], 1, 0
    while size < characters:
        word = words[n % len(words)] + " "
        out.append(word)
        size += len(word)
        n += 1
    return "".join(out)


def per_window(chunks: list[str], keep: bool, rounds: int) -> list[float]:
    """Seconds per chunk in each tenth of the stream (the best of the
    rounds): a fresh parser fed every chunk by feed_value; with `keep`, the
    caller holds the str of the value until the next read."""
    size = len(chunks) // WINDOWS
    best = [math.inf] * WINDOWS
    clock = time.perf_counter
    for _ in range(rounds):
        parser = kerbrin_stream.Parser()
        feed_value = parser.feed_value
        held = None
        for w in range(WINDOWS):
            part = chunks[w * size : (w + 1) * size]
            start = clock()
            if keep:
                for chunk in part:
                    held = feed_value(chunk)  # noqa: F841 - held until the next read
            else:
                for chunk in part:
                    feed_value(chunk)
            best[w] = min(best[w], (clock() - start) / len(part))
        del held
    return best


def run_long_string(rounds: int, results: dict[str, Any]) -> None:
    print("\n### One long string, read after every chunk\n")
    if kerbrin_stream is None:
        print(f"{NOT_INSTALLED}: not measured.")
        return
    rows = []
    for title, characters, keep, repeats in (
        ("10 MB string, the caller keeping nothing", LONG_STRING, False, max(2, rounds // 3)),
        (
            f"{HELD_STRING // 1000} KB string, the caller keeping each str until the next read",
            HELD_STRING,
            True,
            1,
        ),
    ):
        text = long_text(characters)
        chunks = [text[start : start + CHUNK] for start in range(0, len(text), CHUNK)]
        windows = per_window(chunks, keep, repeats)
        rows.append((title, len(text), len(chunks), windows))
        results["long"][title] = windows
    print(
        "A string value (English words, now and then an accented one) in 4-character str chunks, "
        "feed_value after each; the time per chunk in each tenth of the stream, the best of the "
        "rounds, and the last tenth's against the first's.\n"
    )
    print(
        "| workload | characters | chunks | first tenth, per chunk | last tenth, per chunk "
        "| last / first |"
    )
    print("|---|---|---|---|---|---|")
    for title, characters, count, windows in rows:
        print(
            f"| {title} | {characters:,} | {count:,} | {shown(windows[0])} | {shown(windows[-1])} "
            f"| {windows[-1] / windows[0]:.2f}x |"
        )


# --- one whole feed --------------------------------------------------------------


def fresh_copy(text: str) -> str:
    """A new str of `text`, with no UTF-8 form cached in it."""
    return (text + " ")[:-1]


def orjson_fresh(text: str) -> object:
    return orjson.loads(fresh_copy(text))


def run_whole(documents: list[tuple[str, str]], rounds: int, results: dict[str, Any]) -> None:
    print("\n### One whole document: one feed, then finish()\n")
    print(
        "Per call, the best of the rounds; each way's loop alternates with the others', round by "
        "round. Ratios to json.loads of the str.\n"
    )
    ways: list[tuple[str, bool, Callable[[Any], object]]] = [
        ("json.loads (str)", False, json.loads),
        ("orjson.loads (bytes)", True, orjson.loads),
        ("jiter.from_json (bytes)", True, jiter.from_json),
    ]
    if kerbrin_stream is not None:
        parser_type = kerbrin_stream.Parser

        def whole_feed(text: Any) -> object:
            parser = parser_type()
            parser.feed(text)
            return parser.finish()

        ways += [
            ("kerbrin_stream feed + finish (str)", False, whole_feed),
            ("kerbrin_stream feed + finish (bytes)", True, whole_feed),
        ]
    # orjson.loads of a str reads the UTF-8 form that the str caches at its
    # first encoding, so given the same str every round it encodes it once,
    # which a str that a stream has just delivered never offers. Both str
    # ways are given a new copy at each call, the copy inside the time of
    # both, which keeps their order.
    ways.insert(2, ("orjson.loads (str, a new copy each call)", False, orjson_fresh))
    if kerbrin_stream is not None:
        ways.append(
            (
                "kerbrin_stream feed + finish (str, a new copy each call)",
                False,
                lambda text: whole_feed(fresh_copy(text)),
            )
        )
    names = [name for name, _, _ in ways]
    # What bounds a builder on the interpreter: the same objects made from a
    # form with nothing to parse (pickle's, whose memo makes a repeated key
    # one str, as the key caches of json.loads, orjson and kerbrin_stream do),
    # and kerbrin_stream's parser with nothing built. Timed in the same rounds.
    anchors: list[tuple[str, Callable[[Any], object]]] = [
        ("the objects alone: pickle.loads of the value", pickle.loads)
    ]
    if kerbrin_parser_floor is not None:
        anchors.append(("the core parser alone (bytes, nothing built)", kerbrin_parser_floor.parse))
    print("| document | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    bounds = []
    for title, doc in documents:
        encoded = doc.encode()
        inputs = [encoded if reads_bytes else doc for _, reads_bytes, _ in ways]
        expected = json.loads(doc)
        wrong = [
            name
            for (name, _, call), text in zip(ways, inputs, strict=True)
            if call(text) != expected
        ]
        pickled = pickle.dumps(expected, protocol=pickle.HIGHEST_PROTOCOL)
        anchor_inputs = [pickled, encoded][: len(anchors)]
        calls = [
            lambda c=call, t=text: c(t) for (_, _, call), text in zip(ways, inputs, strict=True)
        ]
        calls += [
            lambda c=call, t=text: c(t)
            for (_, call), text in zip(anchors, anchor_inputs, strict=True)
        ]
        timed = alternated(calls, rounds)
        best, anchored = timed[: len(ways)], timed[len(ways) :]
        cells = [f"{shown(seconds)} ({seconds / best[0]:.2f}x)" for seconds in best]
        print(f"| {title} ({len(encoded):,} bytes) | " + " | ".join(cells) + " |")
        if wrong:
            print(f"\n**{', '.join(wrong)}: a value other than json.loads's on {title}**\n")
        results["whole"][title] = dict(zip(names, best, strict=True))
        bounds.append((title, dict(zip(names, best, strict=True)), anchored))
    if kerbrin_stream is None:
        print(f"\n{NOT_INSTALLED}: its columns are not measured.")
        return
    print(
        "\nWhat bounds kerbrin_stream's time on a whole document, as ratios to orjson.loads "
        "of the bytes in the same rounds: the objects alone and the parser alone; their sum "
        "is the least a builder between the two could take, and the rest of kerbrin_stream's "
        "time is its builder's own.\n"
    )
    print(
        "| document | "
        + " | ".join(name for name, _ in anchors)
        + (" | the two together" if len(anchors) == 2 else "")
        + " | kerbrin_stream feed + finish (bytes) |"
    )
    print("|---|" + "---|" * (len(anchors) + (len(anchors) == 2) + 1))
    for title, figures, anchored in bounds:
        base = figures["orjson.loads (bytes)"]
        cells = [f"{shown(seconds)} ({seconds / base:.2f}x)" for seconds in anchored]
        if len(anchored) == 2:
            cells.append(f"{sum(anchored) / base:.2f}x")
        mine = figures["kerbrin_stream feed + finish (bytes)"]
        cells.append(f"{shown(mine)} ({mine / base:.2f}x)")
        print(f"| {title} | " + " | ".join(cells) + " |")
    if kerbrin_parser_floor is None:
        print("\nkerbrin_parser_floor is not built (scripts/bench.sh builds it): no parser column.")


# --- peak memory -----------------------------------------------------------------


def write_large_document(path: str, size: int) -> tuple[int, int]:
    """The records of twitter.json repeated into one array until the file
    holds at least `size` bytes; returns (bytes, records)."""
    with open(os.path.join(corpus_folder(), "twitter.json"), encoding="utf-8") as file:
        statuses = json.load(file)["statuses"]
    records = [json.dumps(status, ensure_ascii=False).encode() for status in statuses]
    written = 0
    count = 0
    with open(path, "wb") as out:
        out.write(b"[")
        written += 1
        while written < size:
            record = records[count % len(records)]
            if count:
                out.write(b",\n")
                written += 2
            out.write(record)
            written += len(record)
            count += 1
        out.write(b"]\n")
        written += 2
    return written, count


MEMORY_WAYS = [
    ("json.loads", "json.loads of the whole text, read with open(path, encoding='utf-8').read()"),
    ("stream-bytes", "kerbrin_stream fed 64 KiB byte chunks read from the file (open(path, 'rb'))"),
    (
        "stream-str",
        "kerbrin_stream fed 65,536-character str chunks read from the file in text mode",
    ),
]


def run_memory(work: str, size: int, results: dict[str, Any]) -> None:
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "stream-memory.json")
    start = time.perf_counter()
    written, records = write_large_document(path, size)
    made = time.perf_counter() - start
    print("\n### Peak memory: one large document\n")
    print(
        f"{written:,} bytes ({written / 2**20:,.0f} MiB): the 100 records of twitter.json repeated "
        f"{records:,} times in one array, written to {path} in {made:.1f} s. Each way runs in a "
        "fresh interpreter (benchmarks/stream_memory.py); every figure is resident memory less "
        "what was resident once the interpreter had made its imports, before the file is opened. "
        "**Peak** is the kernel's high-water mark of the process's resident memory (VmHWM, "
        "started again at that moment; ru_maxrss reports the same peak, raised to the parent's at "
        "exec) from the opening of the file to the finished value: for json.loads the whole text "
        "(the bytes read and the str decoded from them) and the value; for kerbrin_stream one "
        "chunk, the parser and the value. **json.loads alone** is the peak of the json.loads call "
        "given the text already in memory (the kernel's peak started again once the text is "
        "read), the text itself counted. **At the end** is the resident memory once the value is "
        "built, with the text let go (json.loads) or the file closed (kerbrin_stream): the value "
        "and what the heap keeps.\n"
    )
    print(
        "| way | peak | json.loads alone, given the text | at the end | text in memory | time | "
        "top-level items |"
    )
    print("|---|---|---|---|---|---|---|")
    measured: dict[str, dict[str, Any]] = {}
    for key, description in MEMORY_WAYS:
        if key != "json.loads" and kerbrin_stream is None:
            print(f"| {description} | not run | | | | | {NOT_INSTALLED} |")
            continue
        child = subprocess.run(
            [sys.executable, os.path.join(HERE, "stream_memory.py"), key, path],
            capture_output=True,
            text=True,
        )
        if child.returncode != 0:
            print(
                f"| {description} | failed | | | | | exit status {child.returncode}: "
                f"{child.stderr.strip().splitlines()[-1:]} |"
            )
            continue
        figures = json.loads(child.stdout)
        measured[key] = figures
        text = figures.get("text_bytes")
        text_cell = (
            ""
            if text is None
            else (
                f"a str of {text / 2**20:,.0f} MiB ({figures['text_width']} bytes a character); "
                f"peak once read: {figures['reading_peak_kb'] / 1024:,.0f} MiB"
            )
        )
        alone = figures.get("given_text_peak_kb")
        alone_cell = "" if alone is None else f"{alone / 1024:,.0f} MiB"
        print(
            f"| {description} | {figures['peak_kb'] / 1024:,.0f} MiB | {alone_cell} | "
            f"{figures['end_kb'] / 1024:,.0f} MiB | {text_cell} | {figures['seconds']:.1f} s | "
            f"{figures['items']:,} |"
        )
    items = {figures["items"] for figures in measured.values()}
    if len(items) > 1:
        print("\n**The ways disagree on the number of top-level items.**")
    results["memory"] = measured
    os.remove(path)


# --- targets ---------------------------------------------------------------------


def print_targets(
    results: dict[str, Any], stream_titles: list[str], whole_titles: list[str]
) -> None:
    print("\n### Targets\n")
    print("| target | measured in this run | reached |")
    print("|---|---|---|")

    def verdict(ok: bool | None) -> str:
        return "not measured" if ok is None else ("yes" if ok else "**no**")

    for title in stream_titles:
        figures = results["streaming"].get(title)
        r = figures["rows"].get("kerbrin_stream, 4-character chunks") if figures else None
        if r is None or r.seconds is None:
            print(
                f"| streaming {title} at most 20x one json.loads | {NOT_INSTALLED} | not measured |"
            )
            continue
        ratio = r.times_one_loads(figures["one_loads"])
        print(
            f"| streaming {title} in 4-character chunks at most 20x one json.loads | {ratio:.1f}x "
            f"({shown(r.seconds)} against {shown(figures['one_loads'])}) | {verdict(ratio <= 20)} |"
        )
    stream_targets = [
        ("the API document, 20 KB", "kerbrin_stream, 4-character chunks", 2.5),
        ("the API document, 20 KB", "kerbrin_stream feed_value, 4-character chunks", 2.5),
        ("twitter.json", "kerbrin_stream, 4-character chunks", 4.0),
        ("twitter.json", "kerbrin_stream feed_value, 4-character chunks", 4.0),
        ("the API document, 20 KB", "kerbrin_stream, 1-character chunks", 8.0),
        ("the API document, 20 KB", "kerbrin_stream feed_value, 1-character chunks", 8.0),
    ]
    for title, name, most in stream_targets:
        figures = results["streaming"].get(title)
        r = figures["rows"].get(name) if figures else None
        target = f"{title}: {name}, value after each, at most {most}x one json.loads"
        if r is None or r.seconds is None:
            print(f"| {target} | not measured | not measured |")
            continue
        ratio = r.times_one_loads(figures["one_loads"])
        print(f"| {target} | {ratio:.2f}x | {verdict(ratio <= most)} |")
    long_figures = results["long"].get("10 MB string, the caller keeping nothing")
    target = (
        "10 MB string in 4-character chunks, value after each: "
        "per chunk at the end within 2x the start"
    )
    if long_figures is None:
        print(f"| {target} | not measured | not measured |")
    else:
        ratio = long_figures[-1] / long_figures[0]
        print(
            f"| {target} | {ratio:.2f}x "
            f"({shown(long_figures[-1])} against {shown(long_figures[0])}) "
            f"| {verdict(ratio <= 2)} |"
        )
    for title in whole_titles:
        figures = results["whole"].get(title, {})
        base = figures.get("json.loads (str)")
        for kind in ("str", "bytes"):
            seconds = figures.get(f"kerbrin_stream feed + finish ({kind})")
            if seconds is None or base is None:
                print(
                    f"| one whole feed + finish ({kind}) of {title} no slower than json.loads "
                    f"| {NOT_INSTALLED} | not measured |"
                )
                continue
            print(
                f"| one whole feed + finish ({kind}) of {title} no slower than json.loads | "
                f"{seconds / base:.2f}x ({shown(seconds)} against {shown(base)}) | "
                f"{verdict(seconds <= base)} |"
            )
        for kind, against in (
            ("bytes", "bytes"),
            ("str, a new copy each call", "str, a new copy each call"),
        ):
            seconds = figures.get(f"kerbrin_stream feed + finish ({kind})")
            base = figures.get(f"orjson.loads ({against})")
            if seconds is None or base is None:
                continue
            print(
                f"| one whole feed + finish ({kind}) of {title} no slower than orjson.loads "
                f"({against}) | {seconds / base:.2f}x ({shown(seconds)} against {shown(base)}) | "
                f"{verdict(seconds <= base)} |"
            )
    memory = results["memory"]
    base = memory.get("json.loads")
    for key, label in (("stream-bytes", "byte chunks"), ("stream-str", "str chunks")):
        figures = memory.get(key)
        target = f"peak memory of the large document in 64 KiB {label} no more than json.loads's"
        if figures is None or base is None:
            print(f"| {target} | not measured | not measured |")
            continue
        peak = figures["peak_kb"]
        print(
            f"| {target} | {peak / 1024:,.0f} MiB against {base['peak_kb'] / 1024:,.0f} MiB from "
            f"the file ({peak / base['peak_kb']:.2f}x) and "
            f"{base['given_text_peak_kb'] / 1024:,.0f} MiB for json.loads alone given the text "
            f"({peak / base['given_text_peak_kb']:.2f}x) | {verdict(peak <= base['peak_kb'])} from "
            f"the file, {verdict(peak <= base['given_text_peak_kb'])} against json.loads alone |"
        )


# --- the summary tables of benchmarks/RESULTS.md ------------------------------


def long_time(seconds: float) -> str:
    return f"{seconds / 3600:.1f} hours" if seconds >= 3600 else shown(seconds)


def times(ratio: float) -> str:
    if ratio >= 1e6:
        return f"{ratio / 1e6:.1f} million x"
    return f"{ratio:,.0f}x" if ratio >= 100 else f"{ratio:.1f}x"


def print_summary(results: dict[str, dict[str, Any]]) -> None:
    """The tables above, shaped as benchmarks/RESULTS.md's summary shows them:
    the streamed documents side by side."""
    print("\n### Summary (the tables of benchmarks/RESULTS.md's summary)\n")
    streamed = results["streaming"]
    header = ["way"]
    for title in streamed:
        header += [f"{title}: total", "x one json.loads", "prefixes that give a value"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    names = list(next(iter(streamed.values()))["rows"]) if streamed else []
    for name in names:
        cells = [name]
        for figures in streamed.values():
            r = figures["rows"][name]
            if r.seconds is None:
                cells += ["not run", "", ""]
                continue
            total = long_time(r.seconds)
            if r.stride > 1:
                total += f" (one prefix in {r.stride:,} timed)"
            if r.share is None:
                given = "(text only)"
            elif r.stride == 1:
                given = r.values
            else:
                given = f"{r.share:.0%} of those timed"
            cells += [total, times(r.times_one_loads(figures["one_loads"])), given]
        print("| " + " | ".join(cells) + " |")
    whole = results["whole"]
    if whole:
        names = list(next(iter(whole.values())))
        print()
        print("| document | " + " | ".join(names) + " |")
        print("|---|" + "---|" * len(names))
        for title, figures in whole.items():
            base = figures[names[0]]
            cells = [shown(base)] + [
                f"{shown(figures[n])} ({figures[n] / base:.2f}x)" for n in names[1:]
            ]
            print(f"| {title} | " + " | ".join(cells) + " |")
    memory = results["memory"]
    if memory:
        print()
        print("| way | peak | resident at the end (the value) | time |")
        print("|---|---|---|---|")
        for key, description in MEMORY_WAYS:
            figures = memory.get(key)
            if figures is None:
                continue
            peak = f"{figures['peak_kb'] / 1024:,.0f} MiB"
            if "given_text_peak_kb" in figures:
                peak += f" ({figures['given_text_peak_kb'] / 1024:,.0f} MiB for the call alone)"
            print(
                f"| {description} | {peak} | {figures['end_kb'] / 1024:,.0f} MiB | "
                f"{figures['seconds']:.1f} s |"
            )


def machine() -> None:
    model = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    from importlib.metadata import PackageNotFoundError, version

    def installed(package: str) -> str:
        try:
            return f"{package} {version(package)}"
        except PackageNotFoundError:
            return f"{package} not installed"

    print("### Machine\n")
    print(
        f"- CPU: {model}, {os.cpu_count()} logical CPUs ({len(os.sched_getaffinity(0))} usable "
        f"here), {memory:.0f} GiB memory"
    )
    print(
        f"- Python: {sys.version.split()[0]} ({platform.python_implementation()}), "
        f"{platform.platform()}"
    )
    print(f"- load average at start: {os.getloadavg()[0]:.2f}")
    where = NOT_INSTALLED if kerbrin_stream is None else kerbrin_stream.__file__
    print(f"- kerbrin_stream: {where}")
    print(f"- peers: {', '.join(installed(p) for p in ('orjson', 'jiter', 'partial-json-parser'))}")


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--budget",
        type=float,
        default=4.0,
        help="streaming: seconds a way that re-reads every prefix may take on one document",
    )
    parser.add_argument("--rounds", type=int, default=9, help="rounds of the alternated loops")
    parser.add_argument(
        "--memory-size",
        type=int,
        default=256 * 2**20,
        help="bytes of the peak-memory document (0: leave that benchmark out)",
    )
    parser.add_argument(
        "--work",
        default=os.path.join(HERE, os.pardir, "build", "bench"),
        help="folder for the peak-memory document (removed again after the run)",
    )
    args = parser.parse_args()

    began = time.perf_counter()
    machine()
    api = api_response(20_000)
    documents = [("the API document, 20 KB", api)]
    standard = []
    for name in ("twitter.json", "citm_catalog.json"):
        path = os.path.join(corpus_folder(), name)
        try:
            with open(path, encoding="utf-8") as file:
                standard.append((name, file.read()))
        except OSError:
            print(
                f"\n**{name} not found in {corpus_folder()}: left out** (KERBRIN_BENCH_CORPUS "
                "names its folder)"
            )
    results: dict[str, dict[str, Any]] = {"streaming": {}, "whole": {}, "memory": {}, "long": {}}
    streamed = documents + [(name, text) for name, text in standard if name == "twitter.json"]
    for title, doc in streamed:
        run_streaming(title, doc, args.budget, args.rounds, results)
    run_long_string(args.rounds, results)
    run_whole(documents + standard, args.rounds, results)
    if args.memory_size:
        run_memory(os.path.abspath(args.work), args.memory_size, results)
    print_targets(
        results, [title for title, _ in streamed], [title for title, _ in documents + standard]
    )
    print_summary(results)
    print(f"\nThe streaming benchmark took {time.perf_counter() - began:.0f} s.")


if __name__ == "__main__":
    main()
