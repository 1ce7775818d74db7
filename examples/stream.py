"""Watch a JSON document arrive token by token, as from a language model.

After each token, two ways to a value are shown side by side. kerbrin_stream
is fed the token alone and keeps its value up to date: the same dict from the
first brace on, filled in as members arrive, with nothing invented (a member
appears once its value has begun, a number once a character after it ends
it). Beside it, the old way: the text so far is completed with kerbrin and
handed to json.loads. Where that parses, the value is shown: a consumer can use
it at once, long before the document is finished. Where it does not, the
reason is shown: kerbrin closes what is open (strings, arrays and objects) and
invents nothing, so a text that stops where JSON still expects a value (after a
colon, after a comma, inside true or a number) completes to a text json.loads
rejects, and the consumer waits for the next token.

    python examples/stream.py            # all at once
    python examples/stream.py --delay 0.2  # at a model's pace
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pprint
import sys
import textwrap
import time

try:
    import kerbrin
    import kerbrin_stream
except ImportError:
    sys.exit("kerbrin is not installed: `bash scripts/install.sh` installs it into build/venv")

# What a model might send for "Describe Paris as JSON", cut where a tokenizer
# could cut it. The splits fall in the places that matter: inside keys and
# strings, after colons and commas, inside a number, a literal and an escape.
TOKENS = [
    '{"',
    "city",
    '":',
    ' "Par',
    "is",
    '",',
    ' "population',
    '":',
    " 210",
    "2650",
    ",",
    ' "area_km2": 105',
    ".",
    "4",
    ",",
    ' "landmarks":',
    ' ["',
    "Eiffel",
    " Tower",
    '",',
    ' "Louvre',
    '"]',
    ",",
    ' "nickname":',
    ' "la ',
    "\\",
    '"Ville',
    " Lumiere",
    '\\"',
    '",',
    ' "capital": tr',
    "ue",
    "}",
]

# Why a completed prefix does not parse: a short label, and the explanation
# printed the first time the case comes up.
REASONS = {
    "colon": (
        "ends after a colon",
        "The text ends after a colon, so the member's value has not arrived yet."
        " kerbrin closes what is open but never invents a value, and JSON has no"
        ' member without one: {"city":} is not JSON.',
    ),
    "comma": (
        "ends after a comma",
        "The text ends after a comma, which promises another element or member."
        ' JSON allows no trailing comma, so neither ["a",] nor {"a":1,} parses;'
        " the next token brings what follows the comma.",
    ),
    "key": (
        "a key without its value",
        "The text stops in or just after an object key. kerbrin closes the key's"
        ' string and the object, but a key needs a colon and a value: {"city"}'
        " is not JSON.",
    ),
    "literal": (
        "true, false or null cut short",
        "The text stops inside a literal. kerbrin passes literals over without"
        " looking at them, so a cut-off tr stays tr, which is not JSON.",
    ),
    "number": (
        "a number cut short",
        "The text stops inside a number where it is not a number yet (-, 1. or"
        " 1e). kerbrin passes numbers over as they are.",
    ),
    "backslash": (
        "a backslash at the end of a string",
        "The text stops right after a backslash inside a string. kerbrin adds the"
        ' closing " all the same, but the backslash escapes it, so in JSON the'
        " string is still open. The next token finishes the escape.",
    ),
    "other": ("json.loads rejects it", "See json.loads's message above."),
}


def reason_for(prefix: str, closing: str) -> str:
    """Which of REASONS explains why `prefix` completed does not parse."""
    if closing.startswith('"'):
        # The text stops inside a string. An odd run of backslashes at the end
        # means the last one is unescaped, and escapes the quote kerbrin adds.
        trailing = len(prefix) - len(prefix.rstrip("\\"))
        if trailing % 2 == 1:
            return "backslash"
        # An open string value parses once closed; an open key does not.
        return "key" if closing[1:2] == "}" else "other"
    last = prefix.rstrip()[-1:]
    if last == ":":
        return "colon"
    if last == ",":
        return "comma"
    if last == '"':
        return "key"
    if last.isalpha() and last not in "eE":
        return "literal"
    if last.isdigit() or last in "-+.eE":
        return "number"
    return "other"


# The document outgrows a terminal line: show the latest part of it.
WIDTH = 62
TOKEN_COLUMN = max(len(repr(token)) for token in TOKENS) + 2


def brief_text(text: str) -> str:
    return text if len(text) <= WIDTH else "..." + text[-(WIDTH - 3) :]


def brief_value(value: object) -> str:
    """The value, or the object's newest member alone once it is long."""
    shown = repr(value)
    if len(shown) <= WIDTH or not isinstance(value, dict) or not value:
        return shown
    key, member = list(value.items())[-1]
    return "{..., " + f"{key!r}: {member!r}" + "}"


def show(label: str, text: str) -> None:
    print(f"      {label:<11}{text}")


def explain(text: str) -> None:
    for line in textwrap.wrap(text, width=WIDTH):
        print(f"      {'':<11}{line}")


LONGEST_DELAY = 3600.0


def delay(text: str) -> float:
    """--delay's value: a finite number of seconds, zero or more."""
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    # time.sleep refuses a negative, infinite or NaN pause with a traceback
    # after the first token; refused here, the user gets a usage message.
    if not math.isfinite(seconds):
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    if seconds < 0:
        raise argparse.ArgumentTypeError(f"a pause cannot be negative: {text!r}")
    # time.sleep also refuses what the system's clock cannot count to.
    if seconds > LONGEST_DELAY:
        raise argparse.ArgumentTypeError(f"a pause of at most {LONGEST_DELAY:g} seconds: {text!r}")
    return seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--delay",
        type=delay,
        default=0.0,
        metavar="SECONDS",
        help="pause after each token (default: none)",
    )
    args = parser.parse_args()

    print("A JSON document arrives token by token. After each token: kerbrin's")
    print("closing string and kerbrin_stream's live value, then the text so far")
    print("plus the closing string and what json.loads makes of it (a long text")
    print("shows its end only).")

    stream = kerbrin_stream.Parser()
    live = 0
    held_back = False
    text = ""
    parsed = 0
    explained: set[str] = set()
    counts: dict[str, int] = {}
    for number, token in enumerate(TOKENS, start=1):
        text += token
        closing = kerbrin.get_closing_string_for_partial_json(text)
        completed = kerbrin.complete_json(text)
        assert completed == text + closing
        stream.feed(token)
        # The parser reads each token once, and knows the same closing string.
        assert stream.closing == closing

        closing_note = f"closing string {closing!r}" if closing else "nothing left open"
        # As a Python literal (a lone backslash is '\\'), in a column as wide
        # as the longest token's with two spaces to spare, so that it never
        # runs into the next one.
        print(f"\n{number:>4}  + {token!r:<{TOKEN_COLUMN}}{closing_note}")
        if stream.state is kerbrin_stream.State.EMPTY:
            show("live value", "none yet (nothing but white space)")
        else:
            live += 1
            show("live value", brief_value(stream.value))
        show("completed", brief_text(completed))
        try:
            value = json.loads(completed)
        except json.JSONDecodeError as error:
            reason = reason_for(text, closing)
            counts[reason] = counts.get(reason, 0) + 1
            label, explanation = REASONS[reason]
            show("no value", f"json.loads: {error.msg} (char {error.pos})")
            show("why", label)
            if reason not in explained:
                explained.add(reason)
                explain(explanation)
        else:
            parsed += 1
            show("value", brief_value(value))
            if text[-1].isdigit() and closing:
                explain("(parses, though the next token may still add digits)")
                if not held_back:
                    held_back = True
                    explain(
                        "The live value holds the number back until a character"
                        " after it shows that it is whole."
                    )
        sys.stdout.flush()
        time.sleep(args.delay)

    print("\nThe whole document, as json.loads reads it:")
    print(textwrap.indent(pprint.pformat(value, width=72, sort_dicts=False), "  "))
    print(
        f"\nkerbrin_stream showed a live value after {live} of {len(TOKENS)} tokens,"
        " each token read once."
    )
    print(f"{parsed} of {len(TOKENS)} prefixes gave a value; the others:")
    for reason, count in sorted(counts.items(), key=lambda item: -item[1]):
        print(f"  {count:>3}  {REASONS[reason][0]}")
    # The document is whole now: completing it must change nothing, and the
    # live value is the one json.loads reads.
    assert kerbrin.get_closing_string_for_partial_json(text) == ""
    assert json.loads(text) == value
    assert stream.state is kerbrin_stream.State.COMPLETE
    assert stream.finish() == value
    return 0


if __name__ == "__main__":
    try:
        status = main()
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, as a filter does.
        # Standard output goes to /dev/null so that the interpreter's own
        # flush at exit does not complain about the closed pipe either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 1
    sys.exit(status)
