"""One way of reading a large JSON file, in a fresh interpreter, for the
peak-memory table of benchmarks/stream_bench.py, which starts it:

    python benchmarks/stream_memory.py json.loads|stream-bytes|stream-str PATH
    python benchmarks/stream_memory.py lines-stream|lines-split PATH LIMIT

The second form, for benchmarks/consumer_bench.py, reads the first LIMIT
bytes of a JSON Lines file in 64 KiB chunks, with Parser(multiple=True) and
take() after each chunk, or split into lines and json.loads of each, and
drops every value once it has it.

Prints one JSON object: the peak resident memory and the resident memory at
the end, both less what was resident once the interpreter had made its
imports, in KiB; the seconds from opening the file to the finished value; the
number of top-level items; for json.loads also the size of the text as a str,
the peak once it is read, and the peak of json.loads alone given the text
(counted from the moment the text is in memory, the text included).

The peak is the kernel's high-water mark of this process's resident memory
(VmHWM), started again from what is resident when counting begins. It is
what ru_maxrss reports, but for one thing: ru_maxrss is also raised to the
parent's peak when the child execs, and the parent here holds documents of
its own.
"""

from __future__ import annotations

import gc
import json
import sys
import time

CHUNK = 64 * 1024


def status_kb(field: str) -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def restart_peak() -> int:
    """Starts the peak again from what is resident now; returns that, in KiB."""
    with open("/proc/self/clear_refs", "w", encoding="ascii") as clear_refs:
        clear_refs.write("5")
    return status_kb("VmRSS")


def several(way: str, path: str, limit: int, parser_type: type | None) -> int:
    """The values of the first `limit` bytes of a JSON Lines file, each
    dropped once it is had; returns how many."""
    count = 0
    with open(path, "rb") as file:
        if way == "lines-stream":
            parser = parser_type(multiple=True)
            while limit > 0 and (chunk := file.read(min(CHUNK, limit))):
                limit -= len(chunk)
                parser.feed(chunk)
                count += len(parser.take())
            return count + len(parser.finish())
        pending = b""
        while limit > 0 and (chunk := file.read(min(CHUNK, limit))):
            limit -= len(chunk)
            lines = (pending + chunk).split(b"\n")
            pending = lines.pop()
            for line in lines:
                if line:
                    json.loads(line)
                    count += 1
        if pending:
            json.loads(pending)
            count += 1
    return count


def main() -> None:
    way, path, *limit = sys.argv[1:]
    parser_type = None
    if way not in ("json.loads", "lines-split"):
        import kerbrin_stream

        parser_type = kerbrin_stream.Parser
    gc.collect()
    baseline = restart_peak()
    figures: dict[str, object] = {}
    start = time.perf_counter()
    if way.startswith("lines-"):
        items = several(way, path, int(limit[0]), parser_type)
        figures["seconds"] = time.perf_counter() - start
        figures["peak_kb"] = status_kb("VmHWM") - baseline
        figures["end_kb"] = status_kb("VmRSS") - baseline
        figures["items"] = items
        print(json.dumps(figures))
        return
    if way == "json.loads":
        with open(path, encoding="utf-8") as file:
            text = file.read()
        figures["reading_peak_kb"] = status_kb("VmHWM") - baseline
        figures["text_bytes"] = sys.getsizeof(text)
        figures["text_width"] = (sys.getsizeof(text) - sys.getsizeof("")) // max(1, len(text))
        # The peak of json.loads alone, given the text: counted again from
        # what is resident now, the text and the interpreter.
        restart_peak()
        value = json.loads(text)
        figures["given_text_peak_kb"] = status_kb("VmHWM") - baseline
        del text
    else:
        parser = parser_type()
        file = open(path, "rb") if way == "stream-bytes" else open(path, encoding="utf-8")
        with file:
            while chunk := file.read(CHUNK):
                parser.feed(chunk)
        value = parser.finish()
    figures["seconds"] = time.perf_counter() - start
    figures["peak_kb"] = max(status_kb("VmHWM") - baseline, int(figures.get("reading_peak_kb", 0)))
    figures["end_kb"] = status_kb("VmRSS") - baseline
    figures["items"] = len(value)
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
