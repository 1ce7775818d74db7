"""One way of reading a large JSON file, in a fresh interpreter, for the
peak-memory table of benchmarks/stream_bench.py, which starts it:

    python benchmarks/stream_memory.py json.loads|stream-bytes|stream-str PATH

Prints one JSON object: the peak resident memory (ru_maxrss) and the
resident memory at the end, both less the interpreter's own after its
imports, in KiB; the seconds from opening the file to the finished value; the
number of top-level items; for json.loads also the size of the text as a
str, the peak once it is read, and the peak of json.loads alone given the
text (counted from the moment the text is in memory, the text included).
"""

from __future__ import annotations

import gc
import json
import os
import resource
import sys
import time

CHUNK = 64 * 1024


def peak_kb() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux


def resident_kb() -> int:
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def main() -> None:
    way, path = sys.argv[1:]
    if way != "json.loads":
        import kerbrin_stream
    gc.collect()
    baseline = peak_kb()
    figures: dict[str, object] = {}
    start = time.perf_counter()
    if way == "json.loads":
        with open(path, encoding="utf-8") as file:
            text = file.read()
        figures["reading_peak_kb"] = peak_kb() - baseline
        figures["text_bytes"] = sys.getsizeof(text)
        figures["text_width"] = (sys.getsizeof(text) - sys.getsizeof("")) // max(1, len(text))
        # The peak of json.loads alone, given the text: the kernel starts the
        # peak again from what is resident now, the text and the interpreter.
        with open("/proc/self/clear_refs", "w", encoding="ascii") as clear_refs:
            clear_refs.write("5")
        value = json.loads(text)
        figures["given_text_peak_kb"] = peak_kb() - baseline
        del text
    else:
        parser = kerbrin_stream.Parser()
        file = open(path, "rb") if way == "stream-bytes" else open(path, encoding="utf-8")
        with file:
            while chunk := file.read(CHUNK):
                parser.feed(chunk)
        value = parser.finish()
    figures["seconds"] = time.perf_counter() - start
    figures["peak_kb"] = max(peak_kb() - baseline, int(figures.get("reading_peak_kb", 0)))
    figures["end_kb"] = resident_kb() - baseline
    figures["items"] = len(value)
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
