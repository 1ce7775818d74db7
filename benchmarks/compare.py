"""kerbrin side by side with its peers and with in-process anchors, in one run.

Every figure is the best of several repeats of a timed loop, so that a noisy
machine slows a figure down rather than speeding one up. The anchors say what
the hardware allows in this interpreter: `s.find('\\x01')` reads the whole
input once at memory speed, `s + '"]}'` makes one copy of it, `len(s)` is the
cheapest call there is. Ratios against them are the figures that carry over
between machines.

    PYTHONPATH=build/bench/module build/bench-venv/bin/python benchmarks/compare.py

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
    texts = ["Größe und Übermaß", "Ελληνικά", "Русский текст", "日本語のテキスト", "中文文本", "😀🎉🚀"]
    parts = ["["]
    length = 1
    i = 0
    while length < size:
        item = f'{", " if i else ""}{{"lang": {i % 10}, "text": "{rng.choice(texts)} {rng.choice(texts)}"}}'
        parts.append(item)
        length += len(item)
        i += 1
    parts.append("]")
    return "".join(parts)


# --- the pure-Python reference -------------------------------------------------

# The tests' own reference: the rules one character at a time, in plain Python.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from fixtures import reference_closing_string as python_closing_string  # noqa: E402


# --- timing --------------------------------------------------------------------


def best_time(function: Callable[[], object], budget: float = 0.4, repeats: int = 5) -> float:
    """Seconds per call: the best of `repeats` loops of about budget/repeats
    seconds each (at least one call each)."""
    start = time.perf_counter()
    function()
    once = max(time.perf_counter() - start, 1e-9)
    if once >= budget:
        return once  # one call was all the budget allowed
    number = max(1, int(budget / repeats / once))
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(number):
            function()
        best = min(best, (time.perf_counter() - start) / number)
    return best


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


def call_time(statement: str, namespace: dict, budget: float = 0.4, repeats: int = 7) -> float:
    """Like best_time for a statement short enough that a Python-level
    closure would dominate it: the statement is compiled into the loop."""
    import timeit

    timer = timeit.Timer(statement, globals=namespace)
    number, _ = timer.autorange()
    number = max(1, int(number * budget / repeats / 0.2))
    return min(timer.repeat(repeats, number)) / number


def shown(seconds: float | None) -> str:
    if seconds is None:
        return "not run"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


@dataclass
class row:
    name: str
    seconds: float | None
    note: str = ""


def print_table(title: str, rows: list[row], anchors: dict[str, float], kerbrin_seconds: float) -> None:
    print(f"\n### {title}\n")
    anchor_names = list(anchors)
    header = ["function", "time"] + [f"/ {a}" for a in anchor_names] + ["kerbrin faster by", "note"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for r in rows:
        cells = [r.name, shown(r.seconds)]
        for a in anchor_names:
            cells.append("" if r.seconds is None else f"{r.seconds / anchors[a]:.2f}x")
        cells.append("" if r.seconds is None else f"{r.seconds / kerbrin_seconds:.3g}x")
        cells.append(r.note)
        print("| " + " | ".join(cells) + " |")


# --- the runs ------------------------------------------------------------------

CLOSING = kerbrin.get_closing_string_for_partial_json
COMPLETE = kerbrin.complete_json


def run_document(
    title: str, complete: str, size: int, peer_budget: float, peer_estimates: dict[str, float]
) -> dict[str, float]:
    """Times everything on `complete` cut to `size` characters; json.loads
    gets the complete text, which it can parse."""
    s = complete[:size]
    b = s.encode()
    assert CLOSING(s) == python_closing_string(s), "kerbrin and the Python reference disagree"
    ns = {"CLOSING": CLOSING, "COMPLETE": COMPLETE, "s": s, "nul": "\x01", "tail": '"]}'}
    anchors = {
        "s.find": call_time("s.find(nul)", ns),
        "s + tail": call_time("s + tail", ns),
    }
    if len(s) <= 64:
        anchors["len(s)"] = call_time("len(s)", ns)
    closing = call_time("CLOSING(s)", ns)
    rows = [
        row("kerbrin closing string", closing),
        row("kerbrin complete_json", call_time("COMPLETE(s)", ns)),
    ]
    if len(s) <= 64:
        # The empty input leaves the core nothing to do: what remains is the
        # call path between the interpreter and the core.
        ns["empty"] = ""
        rows.append(row("kerbrin closing string of ''", call_time("CLOSING(empty)", ns), "the call path alone"))

    def peer(name: str, function: Callable[[], object]) -> None:
        # A peer whose time per character, measured on a smaller document,
        # says it would take longer than the budget is not run here.
        per_char = peer_estimates.get(name)
        if per_char is not None and per_char * len(s) > peer_budget:
            rows.append(row(name, None, f"estimated {per_char * len(s):.0f} s from the 64 KB run"))
            return
        try:
            with time_limit(peer_budget):
                seconds = best_time(function, budget=min(2.0, peer_budget))
        except TimeoutError:
            rows.append(row(name, None, f"stopped after {peer_budget:.0f} s"))
            return
        if len(s) >= 64 * 1024:
            peer_estimates.setdefault(name, seconds / len(s))
        rows.append(row(name, seconds))

    peer("pure-Python reference", lambda: python_closing_string(s))
    peer("partial_json_parser.ensure_json", lambda: partial_json_parser.ensure_json(s))
    peer("json_repair.repair_json", lambda: json_repair.repair_json(s))
    peer("jiter.from_json trailing-strings", lambda: jiter.from_json(b, partial_mode="trailing-strings"))
    json.loads(complete)
    peer("json.loads of the complete text", lambda: json.loads(complete))
    for name, seconds in anchors.items():
        rows.append(row(f"anchor {name}", seconds))
    print_table(f"{title} ({len(s):,} characters, {len(b):,} bytes)", rows, anchors, closing)
    return anchors


def run_streaming(peer_sample: int) -> None:
    doc = api_response(100 * 1024)
    cuts = range(4, 100 * 1024 + 1, 4)
    prefixes = [doc[:i] for i in cuts]
    sampled = prefixes[::peer_sample]

    def loop(function: Callable[[str], object], items: list[str]) -> float:
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            for p in items:
                function(p)
            best = min(best, time.perf_counter() - start)
        return best

    scale = len(prefixes) / len(sampled)
    closing = loop(CLOSING, prefixes)
    anchors = {
        "s.find": loop(lambda p: p.find("\x01"), prefixes),
        "s + tail": loop(lambda p: p + '"]}', prefixes),
    }
    rows = [
        row("kerbrin closing string", closing),
        row("kerbrin complete_json", loop(COMPLETE, prefixes)),
    ]

    def once(function: Callable[[str], object], items: list[str]) -> float:
        return _timed(lambda: [function(p) for p in items])

    note = f"every {peer_sample}th prefix, time x{scale:.0f}"
    rows.append(row("pure-Python reference", once(python_closing_string, sampled) * scale, note))
    rows.append(row("partial_json_parser.ensure_json", once(partial_json_parser.ensure_json, sampled) * scale, note))
    rows.append(row("json_repair.repair_json", once(json_repair.repair_json, sampled) * scale, note))
    encoded = [p.encode() for p in prefixes]
    rows.append(
        row("jiter.from_json trailing-strings", loop(lambda p: jiter.from_json(p, partial_mode="trailing-strings"), encoded))
    )
    # json.loads cannot read most completions (a cut number, a key without
    # a value); it parses the complete document once per prefix instead.
    whole = [doc] * len(prefixes)
    rows.append(row("json.loads of the complete text", loop(json.loads, whole), "whole document each time"))
    for name, seconds in anchors.items():
        rows.append(row(f"anchor {name}", seconds))
    print_table(
        f"streaming: every prefix of a {len(doc) // 1024} KB document at 4-character steps "
        f"({len(prefixes):,} calls, time for all of them)",
        rows,
        anchors,
        closing,
    )


def _timed(function: Callable[[], object]) -> float:
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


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
    print("## Machine\n")
    print(f"- CPU: {model}, {os.cpu_count()} logical CPUs, {memory:.0f} GiB memory")
    print(f"- OS: {platform.platform()}")
    print(f"- Python: {sys.version.split()[0]} ({platform.python_implementation()})")
    print(f"- kerbrin scanner in use: {active_scanner}")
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
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--active-scanner", default="unknown", help="printed in the machine description")
    parser.add_argument("--peer-budget", type=float, default=60.0, help="seconds a peer may take on one input")
    parser.add_argument("--peer-sample", type=int, default=100, help="streaming: slow peers get every Nth prefix")
    parser.add_argument("--quick", action="store_true", help="small documents only (a smoke run)")
    args = parser.parse_args()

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
        return
    run_document("API response, 64 MB", api_response(64 * MB), 64 * MB, args.peer_budget, estimates)
    estimates.clear()
    run_document("string-heavy, 64 KB", string_heavy(64 * KB), 64 * KB, args.peer_budget, estimates)
    run_document("string-heavy, 64 MB", string_heavy(64 * MB), 64 * MB, args.peer_budget, estimates)
    estimates.clear()
    run_document("non-ASCII text, 64 KB", non_ascii(64 * KB), 64 * KB, args.peer_budget, estimates)
    run_streaming(args.peer_sample)


if __name__ == "__main__":
    main()
