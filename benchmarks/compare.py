"""kerbrin side by side with its peers and with in-process anchors, in one run.

Every figure is the best of several repeats of a timed loop, so that a noisy
machine slows a figure down rather than speeding one up. The anchors say what
the hardware allows in this interpreter: `s.find('\\x01')` reads the whole
input once at memory speed, `s + '"]}'` makes one copy of it, `len(s)` is the
cheapest call there is, and the floor extension (benchmarks/floor.c, built
beside the benchmarks) is the least an extension with kerbrin's call shape
can do. Ratios against them are the figures that carry over between machines.
Beside each time, the page faults per call (the growth of ru_minflt over the
timed loops, divided by their calls) say whether a call reuses memory or
makes the system hand it out afresh.

    PYTHONPATH=build/bench/benchmarks build/bench-venv/bin/python benchmarks/compare.py

The standard documents twitter.json and citm_catalog.json, cut at two thirds,
are read from ../shared/corpus beside the repository, or from the folder that
KERBRIN_BENCH_CORPUS names; the run says so when they are absent.

Peers written in Python take minutes on the largest inputs; they are run
there once, left out when their time on the 64 KB document says they would
take longer than --peer-budget seconds, and stopped when they do. The streaming workload calls
them on every hundredth prefix only and scales the time up; the table says
so wherever it happens.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import random
import resource
import signal
import sys
import time
from dataclasses import dataclass
from typing import Callable

import kerbrin

try:
    import jiter
    import json_repair
    import partial_json_parser
except ImportError as missing:  # pragma: no cover - set-up problem
    sys.exit(f"{missing}: install benchmarks/requirements.txt (scripts/bench.sh does)")

try:
    import kerbrin_floor
except ImportError:  # pragma: no cover - set-up problem
    sys.exit("kerbrin_floor is missing: scripts/bench.sh builds it into build/bench/benchmarks")


# --- documents ---------------------------------------------------------------


def api_response(size: int) -> str:
    """A complete page of API records, a little over `size` characters: ids,
    names, numbers, literals, tags, nested objects and descriptions with
    escapes."""
    rng = random.Random(1)
    names = ["Ada Lovelace", "Alan Turing", "Grace Hopper", "Edsger Dijkstra", "Barbara Liskov"]
    words = ["fast", "partial", "stream", "token", "model", "reply", "chunk", "value", "close"]
    escapes = ['\\"quoted\\"', "line\\nbreak", "C:\\\\path"]
    parts = ['{"object": "list", "has_more": true, "data": [']
    length = len(parts[0])
    record = 0
    while length < size:
        description = " ".join(
            rng.choice(escapes) if rng.random() < 0.25 else rng.choice(words)
            for _ in range(rng.randint(4, 15))
        )
        tags = ", ".join(f'"{rng.choice(words)}"' for _ in range(rng.randint(0, 3)))
        item = (
            f'{", " if record else ""}{{"id": {100000 + record}, "name": "{rng.choice(names)}", '
            f'"score": {rng.randint(0, 9999)}.{rng.randint(0, 99)}, '
            f'"active": {"true" if rng.random() < 0.5 else "false"}, "tags": [{tags}], '
            f'"owner": {{"login": "user{rng.randint(0, 999)}", "site_admin": null}}, '
            f'"description": "{description}"}}'
        )
        parts.append(item)
        length += len(item)
        record += 1
    parts.append("]}")
    return "".join(parts)


def string_heavy(size: int) -> str:
    """A model's complete reply, a little over `size` characters: one long
    string in a small envelope."""
    rng = random.Random(2)
    words = ["the", "closing", "string", "of", "a", "partial", "text", "is", "what", "closes"]
    head = '{"choices": [{"message": {"role": "assistant", "content": "'
    parts = [head]
    length = len(head)
    while length < size:
        r = rng.randrange(40)
        piece = rng.choice(words) + ("\\n" if r == 0 else '\\"' if r == 1 else " ")
        parts.append(piece)
        length += len(piece)
    parts.append('"}}]}')
    return "".join(parts)


def non_ascii(size: int) -> str:
    """Complete records whose text is in several scripts, a little over
    `size` characters."""
    rng = random.Random(4)
    texts = [
        "Größe und Übermaß",
        "Ελληνικά",
        "Русский текст",
        "日本語のテキスト",
        "中文文本",
        "😀🎉🚀",
    ]
    parts = ["["]
    length = 1
    i = 0
    while length < size:
        separator = ", " if i else ""
        item = f'{separator}{{"lang": {i % 10}, "text": "{rng.choice(texts)} {rng.choice(texts)}"}}'
        parts.append(item)
        length += len(item)
        i += 1
    parts.append("]")
    return "".join(parts)


def corpus_folder() -> str:
    """KERBRIN_BENCH_CORPUS, or ../shared/corpus beside the repository."""
    chosen = os.environ.get("KERBRIN_BENCH_CORPUS")
    if chosen:
        return chosen
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(os.path.dirname(root), "shared", "corpus")


def standard_documents() -> list[tuple[str, str]]:
    """(name, complete text) of each standard document that can be read."""
    folder = corpus_folder()
    found = []
    for name in ("twitter.json", "citm_catalog.json"):
        path = os.path.join(folder, name)
        try:
            with open(path, encoding="utf-8") as file:
                found.append((name, file.read()))
        except OSError:
            print(
                f"\n**{name} not found in {folder}: left out** (KERBRIN_BENCH_CORPUS names its "
                "folder)"
            )
    return found


# --- the pure-Python reference -------------------------------------------------

# The tests' own reference: the rules one character at a time, in plain Python.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from fixtures import reference_closing_string as python_closing_string  # noqa: E402

# --- timing --------------------------------------------------------------------


def minor_faults() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


@dataclass
class timing:
    seconds: float  # per call, the best loop
    faults: float | None  # page faults per call over the timed loops; None for one cold call


def best_time(function: Callable[[], object], budget: float = 0.4, repeats: int = 5) -> timing:
    """Seconds per call: the best of `repeats` loops of about budget/repeats
    seconds each (at least one call each), after one call that warms up."""
    start = time.perf_counter()
    function()
    once = max(time.perf_counter() - start, 1e-9)
    if once >= budget:
        return timing(once, None)  # one call was all the budget allowed
    number = max(1, int(budget / repeats / once))
    best = float("inf")
    faults = minor_faults()
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(number):
            function()
        best = min(best, (time.perf_counter() - start) / number)
    return timing(best, (minor_faults() - faults) / (repeats * number))


class time_limit:
    """Raises TimeoutError in the Python code running when `seconds` have
    passed: the peers that may take that long are written in Python."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds

    def _expired(self, signum: int, frame: object) -> None:
        raise TimeoutError

    def __enter__(self) -> "time_limit":
        self.previous = signal.signal(signal.SIGALRM, self._expired)
        signal.setitimer(signal.ITIMER_REAL, self.seconds)
        return self

    def __exit__(self, *exc: object) -> None:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous)


def call_time(statement: str, namespace: dict, budget: float = 0.4, repeats: int = 7) -> timing:
    """Like best_time for a statement short enough that a Python-level
    closure would dominate it: the statement is compiled into the loop."""
    import timeit

    timer = timeit.Timer(statement, globals=namespace)
    number, _ = timer.autorange()
    number = max(1, int(number * budget / repeats / 0.2))
    faults = minor_faults()
    best = min(timer.repeat(repeats, number)) / number
    return timing(best, (minor_faults() - faults) / (repeats * number))


def paired_call_times(
    statements: list[str], namespace: dict, budget: float = 1.6, repeats: int = 15
) -> list[timing]:
    """call_time for statements whose ratios are what matters: their loops
    alternate, one loop of each per round, and each keeps its best. The
    speed of a shared machine can change by half within seconds; measured
    one after the other, two statements can land in different phases, and
    alternated they see the same ones."""
    import timeit

    timers = [timeit.Timer(statement, globals=namespace) for statement in statements]
    number = min(timer.autorange()[0] for timer in timers)
    number = max(1, int(number * budget / repeats / len(timers) / 0.2))
    best = [float("inf")] * len(timers)
    faults = [0] * len(timers)
    for _ in range(repeats):
        for i, timer in enumerate(timers):
            before = minor_faults()
            best[i] = min(best[i], timer.timeit(number) / number)
            faults[i] += minor_faults() - before
    return [timing(b, f / (repeats * number)) for b, f in zip(best, faults, strict=True)]


def shown(seconds: float | None) -> str:
    if seconds is None:
        return "not run"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def shown_faults(faults: float | None) -> str:
    if faults is None:
        return "one cold call"
    return f"{faults:.2f}" if faults < 100 else f"{faults:,.0f}"


@dataclass
class row:
    name: str
    measured: timing | None
    note: str = ""

    @property
    def seconds(self) -> float | None:
        return None if self.measured is None else self.measured.seconds


def print_table(
    title: str, rows: list[row], anchors: dict[str, float], kerbrin_seconds: float
) -> None:
    print(f"\n### {title}\n")
    anchor_names = list(anchors)
    header = ["function", "time", "faults per call"] + [f"/ {a}" for a in anchor_names]
    header += ["kerbrin faster by", "note"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for r in rows:
        cells = [
            r.name,
            shown(r.seconds),
            "" if r.measured is None else shown_faults(r.measured.faults),
        ]
        for a in anchor_names:
            cells.append("" if r.seconds is None else f"{r.seconds / anchors[a]:.2f}x")
        cells.append("" if r.seconds is None else f"{r.seconds / kerbrin_seconds:.3g}x")
        cells.append(r.note)
        print("| " + " | ".join(cells) + " |")


# --- the runs ------------------------------------------------------------------

CLOSING = kerbrin.get_closing_string_for_partial_json
COMPLETE = kerbrin.complete_json
FLOOR = kerbrin_floor.get_closing_string_for_partial_json

# What the summary at the end shows of each document: title -> row name -> row.
summary: dict[str, dict[str, row]] = {}
SUMMARY_ROWS = [
    "kerbrin closing string",
    "kerbrin complete_json",
    "partial_json_parser.ensure_json",
    "jiter.from_json trailing-strings",
    "json.loads of the complete text",
]


def run_document(
    title: str, complete: str, size: int, peer_budget: float, peer_estimates: dict[str, float]
) -> dict[str, float]:
    """Times everything on `complete` cut to `size` characters; json.loads
    gets the complete text, which it can parse."""
    s = complete[:size]
    b = s.encode()
    assert CLOSING(s) == python_closing_string(s), "kerbrin and the Python reference disagree"
    assert FLOOR(s) == CLOSING(s), "the floor extension and kerbrin disagree"
    ns = {
        "CLOSING": CLOSING,
        "COMPLETE": COMPLETE,
        "FLOOR": FLOOR,
        "s": s,
        "nul": "\x01",
        "tail": '"]}',
    }
    measured = {
        "s.find": call_time("s.find(nul)", ns),
        "s + tail": call_time("s + tail", ns),
    }
    short = len(s) <= 64
    if short:
        measured["len(s)"] = call_time("len(s)", ns)
        # On a short input the floor is the anchor of the call path, and the
        # empty input, which leaves the core nothing to do, shows the call
        # path between the interpreter and the core alone; kerbrin and the
        # floor are timed alternately, on both inputs.
        ns["empty"] = ""
        floor, closing, closing_empty, floor_empty = paired_call_times(
            ["FLOOR(s)", "CLOSING(s)", "CLOSING(empty)", "FLOOR(empty)"], ns
        )
        measured["floor"] = floor
    else:
        floor = call_time("FLOOR(s)", ns)
        closing = call_time("CLOSING(s)", ns)
    anchors = {name: t.seconds for name, t in measured.items()}
    rows = [
        row("kerbrin closing string", closing),
        row("kerbrin complete_json", call_time("COMPLETE(s)", ns)),
    ]
    if short:
        rows.append(row("kerbrin closing string of ''", closing_empty, "the call path alone"))
        rows.append(row("floor extension of ''", floor_empty, "the least call path"))

    def peer(name: str, function: Callable[[], object]) -> None:
        # A peer whose time per character, measured on a smaller document,
        # says it would take longer than the budget is not run here.
        per_char = peer_estimates.get(name)
        if per_char is not None and per_char * len(s) > peer_budget:
            rows.append(row(name, None, f"estimated {per_char * len(s):.0f} s from the 64 KB run"))
            return
        try:
            with time_limit(peer_budget):
                result = best_time(function, budget=min(2.0, peer_budget))
        except TimeoutError:
            rows.append(row(name, None, f"stopped after {peer_budget:.0f} s"))
            return
        if len(s) >= 64 * 1024:
            peer_estimates.setdefault(name, result.seconds / len(s))
        rows.append(row(name, result))

    peer("pure-Python reference", lambda: python_closing_string(s))
    peer("partial_json_parser.ensure_json", lambda: partial_json_parser.ensure_json(s))
    peer("json_repair.repair_json", lambda: json_repair.repair_json(s))
    peer(
        "jiter.from_json trailing-strings",
        lambda: jiter.from_json(b, partial_mode="trailing-strings"),
    )
    json.loads(complete)
    peer("json.loads of the complete text", lambda: json.loads(complete))
    if not short:
        rows.append(row("floor extension closing string", floor, "a plain C loop"))
    for name, t in measured.items():
        rows.append(row(f"anchor {name}" if name != "floor" else "anchor floor extension", t))
    print_table(
        f"{title} ({len(s):,} characters, {len(b):,} bytes)", rows, anchors, closing.seconds
    )
    summary[title] = {r.name: r for r in rows}
    return anchors


def size_row(size: int) -> str:
    """One row of the table of run_sizes, measured in this process."""
    s = api_response(size)[:size]
    ns = {"CLOSING": CLOSING, "COMPLETE": COMPLETE, "s": s, "tail": '"]}'}
    closing = call_time("CLOSING(s)", ns)
    complete = call_time("COMPLETE(s)", ns)
    copy = call_time("s + tail", ns)
    return (
        f"| {size // 1024:,} KB | {shown(closing.seconds)} | {shown(complete.seconds)} | "
        f"{shown(copy.seconds)} | {complete.seconds / closing.seconds:.2f}x | "
        f"{complete.seconds / copy.seconds:.2f}x | {shown_faults(closing.faults)} | "
        f"{shown_faults(complete.faults)} | {shown_faults(copy.faults)} |"
    )


def run_sizes(sizes: list[int]) -> None:
    """complete_json, the closing string and `s + tail` on the API document
    at each size: times, their ratios and the page faults per call. Each size
    is measured in a fresh interpreter, so that what the heap keeps between
    calls depends on that size alone and not on the documents before it."""
    import subprocess

    print("\n### The API document by size: completion, closing string and one copy\n")
    print(
        "Each size in a fresh interpreter; faults per call in the steady state after warm-up "
        "calls.\n"
    )
    print(
        "| size | closing string | complete_json | s + tail | complete / closing | complete / (s "
        "+ tail) | faults per call: closing | complete_json | s + tail |"
    )
    print("|---|---|---|---|---|---|---|---|---|")
    for size in sizes:
        measured = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--size-row", str(size)],
            check=True,
            capture_output=True,
            text=True,
        )
        print(measured.stdout.strip())


def run_streaming(peer_sample: int) -> None:
    doc = api_response(100 * 1024)
    cuts = range(4, 100 * 1024 + 1, 4)
    prefixes = [doc[:i] for i in cuts]
    sampled = prefixes[::peer_sample]

    def loop(function: Callable[[str], object], items: list[str]) -> timing:
        best = float("inf")
        faults = minor_faults()
        for _ in range(3):
            start = time.perf_counter()
            for p in items:
                function(p)
            best = min(best, time.perf_counter() - start)
        return timing(best, (minor_faults() - faults) / (3 * len(items)))

    scale = len(prefixes) / len(sampled)
    closing = loop(CLOSING, prefixes)
    measured = {
        "s.find": loop(lambda p: p.find("\x01"), prefixes),
        "s + tail": loop(lambda p: p + '"]}', prefixes),
    }
    rows = [
        row("kerbrin closing string", closing),
        row("kerbrin complete_json", loop(COMPLETE, prefixes)),
    ]

    def once(function: Callable[[str], object], items: list[str]) -> timing:
        faults = minor_faults()
        start = time.perf_counter()
        for p in items:
            function(p)
        seconds = time.perf_counter() - start
        return timing(seconds * scale, (minor_faults() - faults) / len(items))

    note = f"every {peer_sample}th prefix, time x{scale:.0f}"
    rows.append(row("pure-Python reference", once(python_closing_string, sampled), note))
    rows.append(
        row("partial_json_parser.ensure_json", once(partial_json_parser.ensure_json, sampled), note)
    )
    rows.append(row("json_repair.repair_json", once(json_repair.repair_json, sampled), note))
    encoded = [p.encode() for p in prefixes]
    rows.append(
        row(
            "jiter.from_json trailing-strings",
            loop(lambda p: jiter.from_json(p, partial_mode="trailing-strings"), encoded),
        )
    )
    # json.loads cannot read most completions (a cut number, a key without
    # a value); it parses the complete document once per prefix instead.
    whole = [doc] * len(prefixes)
    rows.append(
        row("json.loads of the complete text", loop(json.loads, whole), "whole document each time")
    )
    rows.append(row("floor extension closing string", loop(FLOOR, prefixes), "a plain C loop"))
    for name, t in measured.items():
        rows.append(row(f"anchor {name}", t))
    title = "streaming: every prefix of 100 KB at 4-character steps"
    print_table(
        f"streaming: every prefix of a {len(doc) // 1024} KB document at 4-character steps "
        f"({len(prefixes):,} calls, time for all of them)",
        rows,
        {name: t.seconds for name, t in measured.items()},
        closing.seconds,
    )
    summary[title] = {r.name: r for r in rows}


def print_summary() -> None:
    """The summary table of benchmarks/RESULTS.md: kerbrin and the main peers on
    every document, with kerbrin's ratios to the anchors that bound it."""
    print("\n### Summary (the table of benchmarks/RESULTS.md's summary)\n")
    print(
        "| input | kerbrin closing string | kerbrin `complete_json` | partial-json-parser "
        "| jiter (trailing strings) | `json.loads` of the complete text |"
    )
    print("|---|---|---|---|---|---|")
    for title, rows in summary.items():
        cells = [title]
        closing = rows["kerbrin closing string"].seconds
        complete = rows["kerbrin complete_json"].seconds
        for name in SUMMARY_ROWS:
            r = rows.get(name)
            if r is None:
                cells.append("")
                continue
            cell = shown(r.seconds) if r.seconds is not None else r.note
            if name == "kerbrin closing string" and "anchor floor extension" in rows:
                cell += f" ({closing / rows['anchor floor extension'].seconds:.2f}x floor)"
            elif name == "kerbrin closing string" and "anchor s.find" in rows:
                cell += f" ({closing / rows['anchor s.find'].seconds:.2f}x `s.find`)"
            elif (
                name == "kerbrin complete_json"
                and "anchor s + tail" in rows
                and complete is not None
            ):
                cell += f" ({complete / rows['anchor s + tail'].seconds:.2f}x `s + tail`)"
            cells.append(cell)
        print("| " + " | ".join(cells) + " |")


def machine(active_scanner: str) -> None:
    model = platform.processor() or "unknown CPU"
    try:
        for line in open("/proc/cpuinfo", encoding="utf-8"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    except (ValueError, OSError):
        memory = float("nan")
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print("### Machine\n")
    print(f"- CPU: {model}, {os.cpu_count()} logical CPUs, {memory:.0f} GiB memory")
    print(f"- OS: {platform.platform()}")
    print(f"- Python: {sys.version.split()[0]} ({platform.python_implementation()})")
    print(f"- kerbrin scanner in use: {active_scanner}; module {kerbrin.__file__}")
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled", encoding="ascii") as file:
            huge_pages = file.read().strip()
    except OSError:
        huge_pages = "not offered"
    print(f"- transparent huge pages: {huge_pages}")
    print(f"- load average at start: {load:.2f}")
    versions = []
    for package in ("partial-json-parser", "json-repair", "jiter"):
        try:
            from importlib.metadata import version

            versions.append(f"{package} {version(package)}")
        except Exception:  # noqa: BLE001 - version lookup only
            versions.append(f"{package} ?")
    print(f"- peers: {', '.join(versions)}")


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--active-scanner", default="unknown", help="printed in the machine description"
    )
    parser.add_argument(
        "--peer-budget", type=float, default=60.0, help="seconds a peer may take on one input"
    )
    parser.add_argument(
        "--peer-sample", type=int, default=100, help="streaming: slow peers get every Nth prefix"
    )
    parser.add_argument("--quick", action="store_true", help="small documents only (a smoke run)")
    parser.add_argument("--size-row", type=int, help=argparse.SUPPRESS)  # one row of run_sizes
    args = parser.parse_args()
    if args.size_row:
        print(size_row(args.size_row))
        return

    machine(args.active_scanner)
    print("\nEach time is per call (streaming: for the whole workload); `/ anchor` is the time")
    print("over the anchor's time on the same input; `kerbrin faster by` is the time over")
    print("kerbrin's closing-string time.")
    estimates: dict[str, float] = {}
    KB, MB = 1024, 1024 * 1024
    run_document("8-character input", '{"a": [1, 2]}', 8, args.peer_budget, estimates)
    run_document("API response, 1 KB", api_response(KB), KB, args.peer_budget, estimates)
    run_document("API response, 64 KB", api_response(64 * KB), 64 * KB, args.peer_budget, estimates)
    if args.quick:
        run_sizes([64 * KB, MB])
        print_summary()
        return
    run_document("API response, 4 MB", api_response(4 * MB), 4 * MB, args.peer_budget, estimates)
    run_document("API response, 64 MB", api_response(64 * MB), 64 * MB, args.peer_budget, estimates)
    estimates.clear()
    run_document("string-heavy, 64 KB", string_heavy(64 * KB), 64 * KB, args.peer_budget, estimates)
    run_document("string-heavy, 64 MB", string_heavy(64 * MB), 64 * MB, args.peer_budget, estimates)
    estimates.clear()
    run_document("non-ASCII text, 64 KB", non_ascii(64 * KB), 64 * KB, args.peer_budget, estimates)
    for name, text in standard_documents():
        estimates.clear()
        run_document(f"{name}, two thirds", text, len(text) * 2 // 3, args.peer_budget, estimates)
    run_streaming(args.peer_sample)
    run_sizes([64 * KB, MB, 4 * MB, 16 * MB, 64 * MB])
    print_summary()


if __name__ == "__main__":
    main()
