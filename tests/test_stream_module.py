"""kerbrin_stream as a module: what it exports, the types and their errors,
the chunks a parser takes and refuses, a failed parser, a parser reached
again while it runs, threads and sub-interpreters, what a caller may do to
the value, and that nothing a parse makes outlives it. What the value holds
for each text is test_stream_values.py's, against its reference model."""

import array
import codecs
import collections
import copy
import enum
import gc
import json
import os
import pickle
import random
import subprocess
import sys
import textwrap
import threading
import traceback

import kerbrin
import kerbrin_stream
import pytest
from fixtures import run_in_fresh_interpreter
from kerbrin_stream import MalformedJSON, Parser, State
from stream_model import model_for
from test_stream_values import exact

DOC = (
    '{"name": "kerbrin", "tags": ["json", "stream"], "size": [1, 2.5, -3e2], '
    '"ok": true, "none": null}'
)

RUNNING = "the parser is already running"
AFTER_FINISH = "feed() after finish()"


def fed(chunks, **options):
    parser = Parser(**options)
    for chunk in chunks:
        parser.feed(chunk)
    return parser


def pieces(text, size):
    return [text[i : i + size] for i in range(0, len(text), size)]


def raised(call, *args):
    try:
        call(*args)
    except BaseException as error:  # noqa: B036 - whatever it is, the test compares it
        return error
    raise AssertionError(f"{call} raised nothing")


def error_fields(error):
    fields = (type(error), error.args)
    if isinstance(error, json.JSONDecodeError):
        fields += (error.msg, error.doc, error.pos, error.lineno, error.colno)
    return fields


# --- the module and its types ----------------------------------------------------------


def test_exports():
    assert kerbrin_stream.__all__ == [
        "Change",
        "MalformedJSON",
        "Parser",
        "State",
        "avalues",
        "values",
    ]
    for name in kerbrin_stream.__all__:
        exported = getattr(kerbrin_stream, name)
        assert isinstance(exported, type) == name[0].isupper()
        assert (exported.__module__, exported.__qualname__) == ("kerbrin_stream", name)


def test_state_is_an_enum_with_three_members():
    assert issubclass(State, enum.Enum)
    members = [(member.name, member.value) for member in State]
    assert members == [("EMPTY", 1), ("PARTIAL", 2), ("COMPLETE", 3)]
    # A member pickles by its module and name, so it must come back as itself.
    assert all(pickle.loads(pickle.dumps(member)) is member for member in State)


def test_parser_is_final_and_not_picklable():
    with pytest.raises(TypeError):

        class Derived(Parser):
            pass

    parser = fed(['["a'])
    for copier in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match="cannot pickle"):
            copier(parser)


@pytest.mark.parametrize(
    "arguments, keywords",
    [
        pytest.param((True,), {}, id="partial_strings is keyword-only"),
        pytest.param((), {"partial": True}, id="no other keyword"),
        pytest.param((), {"partial_strings": True, "x": 1}, id="nothing beside it"),
    ],
)
def test_parser_arguments_refused(arguments, keywords):
    with pytest.raises(TypeError):
        Parser(*arguments, **keywords)


@pytest.mark.parametrize(
    "flag, partial",
    [
        pytest.param(True, True, id="True"),
        pytest.param(False, False, id="False"),
        pytest.param(1, True, id="a non-zero int"),
        pytest.param(0, False, id="zero"),
        pytest.param("no", True, id="a non-empty str is true"),
        pytest.param([], False, id="an empty list is false"),
    ],
)
def test_partial_strings_takes_any_truth_value(flag, partial):
    assert fed(['["abc'], partial_strings=flag).value == (["abc"] if partial else [])


def test_kerbrin_is_unchanged_and_does_not_import_the_companion():
    assert kerbrin.__all__ == ["complete_json", "get_closing_string_for_partial_json"]
    assert not hasattr(kerbrin, "Parser")
    code = "import json, sys, kerbrin\nprint(json.dumps('kerbrin_stream' in sys.modules))"
    assert run_in_fresh_interpreter(code) is False


# --- MalformedJSON ---------------------------------------------------------------------


def test_malformed_json_is_a_json_decode_error():
    assert issubclass(MalformedJSON, json.JSONDecodeError)
    assert issubclass(MalformedJSON, ValueError)
    error = MalformedJSON("Expecting value", 7, 2, 4)
    assert (error.msg, error.doc, error.pos, error.lineno, error.colno) == (
        "Expecting value",
        "",
        7,
        2,
        4,
    )
    # The same text json.JSONDecodeError words from the same place.
    assert str(error) == "Expecting value: line 2 column 4 (char 7)"
    assert error.args == (str(error),)


@pytest.mark.parametrize(
    "copier",
    [
        *(
            pytest.param(lambda e, p=p: pickle.loads(pickle.dumps(e, protocol=p)), id=f"pickle {p}")
            for p in range(pickle.HIGHEST_PROTOCOL + 1)
        ),
        pytest.param(copy.copy, id="copy"),
        pytest.param(copy.deepcopy, id="deepcopy"),
    ],
)
def test_malformed_json_round_trips(copier):
    error = raised(fed, ['{"a":\n  [1,\n   ]'])
    assert type(error) is MalformedJSON
    again = copier(error)
    assert again is not error
    assert error_fields(again) == error_fields(error)


@pytest.mark.parametrize(
    "arguments",
    [
        pytest.param(("Expecting value", 1, 1), id="too few"),
        pytest.param((b"Expecting value", 1, 1, 2), id="msg must be str"),
        pytest.param(("Expecting value", "1", 1, 2), id="pos must be int"),
    ],
)
def test_malformed_json_arguments_refused(arguments):
    with pytest.raises(TypeError):
        MalformedJSON(*arguments)


def decode_error_at(text, pos):
    """json.JSONDecodeError's own line and column arithmetic for `pos`."""
    error = json.JSONDecodeError("x", text, pos)
    return error.lineno, error.colno


# (chunks, msg, pos): the text is the chunks joined; str chunks count
# characters, bytes chunks bytes.
PARSE_ERRORS = [
    pytest.param(["[1,]"], "Expecting value", 3, id="value after a comma"),
    pytest.param(['{"a" 1}'], "Expecting ':' delimiter", 5, id="colon"),
    pytest.param(['{"a":1,}'], "Expecting property name enclosed in double quotes", 7, id="key"),
    pytest.param(["[1 2]"], "Expecting ',' delimiter", 3, id="comma"),
    pytest.param(["[tx"], "Invalid literal", 2, id="literal"),
    pytest.param(["[-a"], "Invalid number", 2, id="number"),
    pytest.param(['"a\\x"'], "Invalid \\escape", 3, id="escape"),
    pytest.param(['"\\u12g4"'], "Invalid \\uXXXX escape", 5, id="unicode escape"),
    pytest.param(['"a\x01"'], "Invalid control character at", 2, id="control character"),
    pytest.param(["1 2"], "Extra data", 2, id="extra data"),
    pytest.param(["[1,\n", " 2,\n", "  ]"], "Expecting value", 10, id="third line, across chunks"),
    pytest.param(
        ["\n\n", "[1\r\n, x]"], "Expecting value", 8, id="lines counted by line feeds alone"
    ),
    pytest.param(['["é€😀", x]'], "Expecting value", 8, id="characters of a str, not bytes"),
    pytest.param(['["é€😀", x]'.encode()], "Expecting value", 14, id="bytes of a bytes chunk"),
    pytest.param([b'["\xc3\x28"]'], "Invalid UTF-8", 3, id="bad UTF-8"),
]


@pytest.mark.parametrize("chunks, msg, pos", PARSE_ERRORS)
def test_parse_error(chunks, msg, pos):
    error = raised(fed, chunks)
    assert type(error) is MalformedJSON
    # For bytes, one character a byte: the arithmetic counts bytes.
    text = "".join(chunks) if isinstance(chunks[0], str) else b"".join(chunks).decode("latin-1")
    assert (error.msg, error.pos, (error.lineno, error.colno)) == (
        msg,
        pos,
        decode_error_at(text, pos),
    )
    assert error.doc == ""
    assert str(error) == str(json.JSONDecodeError(msg, text, pos))
    # The handlers that json.loads's callers wrote catch it.
    for handler in (ValueError, json.JSONDecodeError):
        with pytest.raises(handler):
            fed(chunks)


@pytest.mark.parametrize(
    "text, pos",
    [
        pytest.param("", 0, id="nothing fed"),
        pytest.param("  \n ", 4, id="white space only"),
        pytest.param('{"a": [1,', 9, id="an open container"),
        pytest.param('"abc', 4, id="an open string"),
        pytest.param("-", 1, id="a number that cannot end"),
    ],
)
def test_finish_before_the_end(text, pos):
    parser = Parser()
    if text:
        parser.feed(text)
    error = raised(parser.finish)
    assert (type(error), error.msg, error.pos) == (MalformedJSON, "Unexpected end of data", pos)
    assert (error.lineno, error.colno) == decode_error_at(text, pos)


# --- chunks ----------------------------------------------------------------------------


class Text(str):
    """A str subclass whose methods a parser must not call."""

    def __str__(self):
        raise AssertionError("__str__ called")

    def encode(self, *args, **kwargs):
        raise AssertionError("encode called")


# Each kind of chunk a parser takes, made from a piece of the text: a str
# piece for the str kinds, the UTF-8 bytes of the text cut anywhere for the
# others.
ACCEPTED = [
    pytest.param(("text", str), id="str"),
    pytest.param(("text", Text), id="str subclass"),
    pytest.param(("bytes", bytes), id="bytes"),
    pytest.param(("bytes", bytearray), id="bytearray"),
    pytest.param(("bytes", memoryview), id="memoryview"),
    pytest.param(
        ("bytes", lambda data: memoryview(b"<<" + data + b">>")[2:-2]), id="memoryview slice"
    ),
    pytest.param(("bytes", lambda data: array.array("B", data)), id="array of bytes"),
]

# One of each width of str: ASCII, Latin-1, two-byte and four-byte characters,
# each read from a str as its UTF-8 form.
TEXTS = [
    pytest.param(DOC, id="ASCII"),
    pytest.param('{"café": "crème brûlée", "n": [1]}', id="Latin-1"),
    pytest.param('["€ and ĳ", {"Ω": "ok"}]', id="two-byte"),
    pytest.param('{"emoji": ["😀", "a😀b"], "€": 1}', id="four-byte"),
]


@pytest.mark.parametrize("text", TEXTS)
@pytest.mark.parametrize("kind", ACCEPTED)
@pytest.mark.parametrize("size", [1, 5, 1000])
def test_accepted_chunks(kind, text, size):
    reads, make = kind
    whole = text if reads == "text" else text.encode()
    parser = fed([make(piece) for piece in pieces(whole, size)])
    assert parser.closing == ""
    assert parser.state is State.COMPLETE
    assert parser.finish() == json.loads(text)


@pytest.mark.parametrize(
    "text",
    [
        pytest.param('["\ud800"]', id="lone high surrogate"),
        pytest.param('{"\udc00k": "a\udfffb"}', id="lone low surrogates, key and value"),
        pytest.param('["\udbff\udfff"]', id="a pair in a str stays two characters"),
    ],
)
def test_lone_surrogates_in_str_chunks(text):
    for size in (1, 2, len(text)):
        assert fed(pieces(text, size)).finish() == json.loads(text)


@pytest.mark.parametrize(
    "chunk",
    [
        pytest.param(1, id="int"),
        pytest.param(1.5, id="float"),
        pytest.param(None, id="None"),
        pytest.param(["["], id="list"),
        pytest.param({"[": 1}, id="dict"),
        pytest.param(object(), id="object"),
        pytest.param(str, id="the str type itself"),
        pytest.param(collections.OrderedDict(), id="a type's __name__, not its dotted name"),
        pytest.param(iter("["), id="an iterator of str"),
    ],
)
def test_refused_chunk_types(chunk):
    parser = fed(['{"a": ["b'])
    before = (parser.value, parser.state, parser.closing)
    error = raised(parser.feed, chunk)
    assert (type(error), str(error)) == (
        TypeError,
        f"chunk must be str or a bytes-like object, not '{type(chunk).__name__}'",
    )
    # A type error fails nothing: the parser goes on.
    assert (parser.value, parser.state, parser.closing) == before
    parser.feed('c"]}')
    assert parser.finish() == {"a": ["bc"]}


# feed_value is feed followed by a read of value: the same value object after
# every chunk, for every kind of chunk and every option.
FEED_VALUE_OPTIONS = [
    pytest.param({}, id="default"),
    pytest.param({"partial_strings": False}, id="partial_strings=False"),
    pytest.param({"track_changes": True}, id="track_changes"),
    pytest.param({"multiple": True}, id="multiple"),
]


@pytest.mark.parametrize("options", FEED_VALUE_OPTIONS)
@pytest.mark.parametrize("text", TEXTS)
@pytest.mark.parametrize("kind", ACCEPTED)
@pytest.mark.parametrize("size", [1, 5])
def test_feed_value_is_feed_then_value(kind, text, size, options):
    reads, make = kind
    whole = text if reads == "text" else text.encode()
    fed_alone, in_one = Parser(**options), Parser(**options)
    for piece in pieces(whole, size):
        fed_alone.feed(make(piece))
        given = in_one.feed_value(make(piece))
        assert given is in_one.value
        assert exact(given) == exact(fed_alone.value)
        assert (in_one.state, in_one.closing) == (fed_alone.state, fed_alone.closing)
        if options.get("track_changes"):
            assert in_one.changes() == fed_alone.changes()
    if options.get("multiple"):
        assert in_one.take() == fed_alone.take()
    assert in_one.finish() == fed_alone.finish()


# feed_value refuses what feed refuses, with the same error, and leaves the
# parser as feed does.
FEED_VALUE_REFUSALS = [
    pytest.param(["[1"], 5, id="a chunk of no kind"),
    pytest.param(["[1"], b"]", id="bytes after str"),
    pytest.param(["[1"], "}", id="malformed"),
    pytest.param(["[1", "}"], "]", id="after a failure"),
    pytest.param(["[1]"], "finish", id="after finish"),
]


@pytest.mark.parametrize("before, chunk", FEED_VALUE_REFUSALS)
def test_feed_value_refuses_what_feed_refuses(before, chunk):
    def made():
        parser = Parser()
        for piece in before:
            try:
                parser.feed(piece)
            except MalformedJSON:
                pass
        if chunk == "finish":
            parser.finish()
        return parser

    by_feed, by_feed_value = made(), made()
    refused = "]" if chunk == "finish" else chunk
    assert error_fields(raised(by_feed_value.feed_value, refused)) == error_fields(
        raised(by_feed.feed, refused)
    )
    assert exact(by_feed_value.value) == exact(by_feed.value)
    assert by_feed_value.closing == by_feed.closing


@pytest.mark.parametrize(
    "first, second, message, rest",
    [
        pytest.param(
            "[", b"1]", "this parser reads str; the chunk is 'bytes'", "1]", id="str, then bytes"
        ),
        pytest.param(
            "[",
            bytearray(b"1]"),
            "this parser reads str; the chunk is 'bytearray'",
            "1]",
            id="str, then bytearray",
        ),
        pytest.param(
            "[",
            memoryview(b"1]"),
            "this parser reads str; the chunk is 'memoryview'",
            "1]",
            id="str, then memoryview",
        ),
        pytest.param(
            b"[",
            "1]",
            "this parser reads bytes-like objects; the chunk is 'str'",
            b"1]",
            id="bytes, then str",
        ),
        pytest.param(
            bytearray(b"["),
            Text("1]"),
            "this parser reads bytes-like objects; the chunk is 'Text'",
            b"1]",
            id="bytearray, then a str subclass",
        ),
        pytest.param(
            "",
            b"[1]",
            "this parser reads str; the chunk is 'bytes'",
            "[1]",
            id="an empty str fixes the kind",
        ),
        pytest.param(
            b"",
            "[1]",
            "this parser reads bytes-like objects; the chunk is 'str'",
            b"[1]",
            id="empty bytes fix the kind",
        ),
    ],
)
def test_one_kind_of_chunk_for_life(first, second, message, rest):
    parser = fed([first])
    error = raised(parser.feed, second)
    assert (type(error), str(error)) == (TypeError, message)
    parser.feed(rest)
    assert parser.finish() == [1]


def test_non_contiguous_buffer_is_refused_and_fixes_nothing():
    parser = Parser()
    with pytest.raises(BufferError):
        parser.feed(memoryview(b"[ 1 ]")[::2])
    assert (parser.value, parser.state, parser.closing) == (None, State.EMPTY, "")
    # Nothing was read: the parser may still take either kind.
    parser.feed("[1]")
    assert parser.finish() == [1]


def test_a_bytearray_changed_between_feeds():
    # The parser reads each chunk during its feed only.
    chunk = bytearray(b'["ab')
    parser = fed([chunk])
    chunk[:] = b"XXXX"
    parser.feed(b'c"]')
    assert parser.finish() == ["abc"]


@pytest.mark.parametrize("size", [1, 3, 1000])
def test_a_repeated_key_is_one_str(size):
    # As json.loads's memo makes it: the rows of a long stream share their keys.
    text = json.dumps([{"identifier": i, "é-name": "x"} for i in range(20)])
    rows = fed(pieces(text, size)).finish()
    for name in ("identifier", "é-name"):
        keys = {id(next(key for key in row if key == name)) for row in rows}
        assert len(keys) == 1, name


# --- finishing, failing ----------------------------------------------------------------


def test_feed_after_finish():
    parser = fed(['{"a": [1, 2]}'])
    value = parser.finish()
    before = (parser.state, parser.closing)
    for chunk in (" ", "", b"1", 7):
        error = raised(parser.feed, chunk)
        assert (type(error), str(error)) == (RuntimeError, AFTER_FINISH)
    assert (parser.state, parser.closing) == before
    # finish() again gives the same value, the same object.
    assert parser.finish() is value and parser.value is value


def test_finish_ends_a_top_level_number():
    parser = fed(["-12.5e1"])
    assert (parser.value, parser.state) == (None, State.PARTIAL)
    assert parser.finish() == -125.0
    assert parser.state is State.COMPLETE


INVALID_TAILS = [
    pytest.param('{"a": [1, "x"', ", ]}", id="malformed in a second chunk"),
    pytest.param('{"a": "b\\', "q", id="bad escape"),
    pytest.param('{"a": ["bc', 'de"] ]', id="an open string, then a mismatched bracket"),
    pytest.param("[1, 2", "] ]", id="complete, then extra data"),
]


@pytest.mark.parametrize("head, tail", INVALID_TAILS)
def test_failed_parser_stays_failed(head, tail):
    parser = fed([head])
    first = raised(parser.feed, tail)
    assert type(first) is MalformedJSON
    # It shows what the text before the offending character shows.
    accepted = fed([(head + tail)[: first.pos]])
    shown = (accepted.value, accepted.state, accepted.closing)
    # Its closing string is that text's, as kerbrin gives it.
    assert parser.closing == kerbrin.get_closing_string_for_partial_json((head + tail)[: first.pos])
    assert (parser.value, parser.state, parser.closing) == shown
    for call, argument in [
        (parser.feed, "]"),
        (parser.feed, b"]"),
        (parser.feed, 1),
        (parser.finish, None),
    ]:
        again = raised(call) if argument is None else raised(call, argument)
        assert again is not first
        assert error_fields(again) == error_fields(first)
    assert (parser.value, parser.state, parser.closing) == shown


def digits_error(text):
    error = raised(json.loads, text)
    assert type(error) is ValueError
    return error


@pytest.mark.parametrize(
    "chunks",
    [
        pytest.param(["[" + "7" * 5000 + "]"], id="in an array, one chunk"),
        pytest.param(["[-", "7" * 2500, "7" * 2500, "]"], id="negative, across chunks"),
        pytest.param(["7" * 5000], id="top level, ended by finish()"),
    ],
)
def test_int_above_the_digit_limit(chunks):
    text = "".join(chunks)
    wanted = digits_error(text)
    parser = Parser()
    try:
        for chunk in chunks:
            parser.feed(chunk)
        parser.finish()
    except ValueError as error:
        first = error
    else:
        raise AssertionError("no ValueError")
    assert (type(first), first.args) == (type(wanted), wanted.args)
    for call in (lambda: parser.feed("]"), parser.finish):
        assert error_fields(raised(call)) == error_fields(wanted)


class NeedsDetail(Exception):
    # An exception that its arguments alone cannot make again.
    def __init__(self, code, *, detail):
        super().__init__(code)
        self.detail = detail


class KeyThatRaises(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise NeedsDetail(7, detail="x")


def test_an_exception_of_the_builder_is_raised_again_as_itself():
    parser = Parser()
    parser.feed('{"k": 1, ')
    # The caller's key whose comparison raises; the parser's next member with
    # an equal hash compares with it.
    parser.value[KeyThatRaises("k")] = parser.value.pop("k")
    first = raised(parser.feed, '"k": 2}')
    assert type(first) is NeedsDetail and first.detail == "x"
    depths = []
    for call in (lambda: parser.feed("]"), parser.finish, parser.finish, parser.finish):
        again = raised(call)
        assert again is first
        # Raised from where it was recorded, not from every raise before.
        frames = traceback.extract_tb(again.__traceback__)
        assert frames[-1].name == "__eq__"
        depths.append(len(frames))
    assert depths[1] == depths[2] == depths[3]


@pytest.fixture
def int_digit_limit():
    before = sys.get_int_max_str_digits()
    yield sys.set_int_max_str_digits
    sys.set_int_max_str_digits(before)


def test_the_digit_limit_is_the_interpreters(int_digit_limit):
    text = "[" + "3" * 6000 + "]"
    int_digit_limit(7000)
    assert fed([text]).finish() == json.loads(text)
    int_digit_limit(5000)
    assert error_fields(raised(fed, [text])) == error_fields(digits_error(text))


MEMORY_ERROR_CHILD = r"""
import sys
import kerbrin_faults, kerbrin_stream

text = "q" * 5000
parser = kerbrin_stream.Parser()
parser.feed('{"a": [1, "')
kerbrin_faults.fail_next(sys.getsizeof(text))
try:
    parser.feed(text + '"]}')
except MemoryError:
    print("memory error")
# The string the failure stopped at still shows what had arrived of it.
assert parser.value == {"a": [1, text]}, parser.value
for call in (lambda: parser.feed("]"), parser.finish):
    try:
        call()
    except MemoryError:
        print("memory error again")
"""


def test_memory_error_while_building_fails_the_parser(fault_injector):
    environment = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join([str(fault_injector), os.path.dirname(kerbrin_stream.__file__)]),
    )
    child = subprocess.run(
        [sys.executable, "-c", MEMORY_ERROR_CHILD],
        capture_output=True,
        text=True,
        env=environment,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.split("\n") == [
        "memory error",
        "memory error again",
        "memory error again",
        "",
    ]


# Native memory refused: the C library's malloc fails from some call on, in a
# thread of its own each time, whose first use of the module's thread-local
# storage (a C++ throw would be one) needs malloc too. Every outcome is a
# MemoryError or success, never the end of the process; a chunk whose bytes
# could not be had (its encoding's buffer, the core parser's state) is not
# consumed and the parser goes on, while one refused while the value is built
# fails the parser for good, with MemoryError again on every later call.
NATIVE_EXHAUSTION_CHILD = r"""
import ctypes, json, sys, threading
import kerbrin_stream

faults = ctypes.CDLL(None)
faults.malloc_faults_arm.argtypes = [ctypes.c_long, ctypes.c_long]
faults.malloc_faults_disarm.restype = ctypes.c_long

head, *chunks = json.loads(sys.argv[1])
text = head + "".join(chunks)
outcomes = []

def attempt(skip):
    parser = kerbrin_stream.Parser()
    if head:
        parser.feed(head)
    faults.malloc_faults_arm(skip, -1)
    try:
        for chunk in chunks:
            parser.feed(chunk)
        parser.value
        outcome = "ok"
    except MemoryError:
        outcome = "MemoryError"
    refused = faults.malloc_faults_disarm()
    # Nothing refused any more: the parser is usable or failed for good.
    try:
        for chunk in chunks if outcome == "MemoryError" else ():
            parser.feed(chunk)
        after = "right" if parser.finish() == json.loads(text) else "wrong"
    except MemoryError:
        after = "failed"
    outcomes.append([outcome, refused, after])

skip = 0
while True:
    thread = threading.Thread(target=attempt, args=(skip,))
    thread.start()
    thread.join()
    if outcomes[-1][1] == 0 or skip > 3000:
        break
    skip += 1
print(json.dumps(outcomes))
"""

NATIVE_EXHAUSTION = [
    pytest.param("", ['{"a": [1, "b"]}'], "right", id="the first chunk: the core parser's state"),
    pytest.param("", ['["\u00e9t\u00e9"]'], "right", id="the first chunk, not ASCII: its encoding"),
    pytest.param(
        '{"k": [',
        ['1, {"k\u00e9": "long str', "ing \u00e9", 'value"}, [[[]]], 2.5e3]}'],
        "right",
        id="later chunks: the value built",
    ),
    # Read where they lie, ASCII chunks need no memory for their bytes: the
    # first refusal is that of the open string's and number's text, kept
    # past the chunk.
    pytest.param(
        '{"k": [',
        ['1, "an open str', 'ing", 12', '34, "x"]}'],
        "failed",
        id="later ASCII chunks that end inside a string and a number",
    ),
]


@pytest.mark.parametrize("head, chunks, first_after", NATIVE_EXHAUSTION)
def test_native_memory_refused(malloc_fault_injector, head, chunks, first_after):
    environment = dict(os.environ, LD_PRELOAD=str(malloc_fault_injector))
    child = subprocess.run(
        [sys.executable, "-c", NATIVE_EXHAUSTION_CHILD, json.dumps([head, *chunks])],
        capture_output=True,
        text=True,
        env=environment,
        timeout=600,
    )
    assert child.returncode == 0, child.stderr[-3000:]
    outcomes = json.loads(child.stdout)
    assert outcomes[-1] == ["ok", 0, "right"], "the last attempt had every allocation it asked for"
    for outcome, _refused, after in outcomes:
        assert (outcome, after) in {
            ("ok", "right"),
            ("MemoryError", "right"),
            ("MemoryError", "failed"),
        }
    # The first refusal of all: a chunk whose bytes could not be had is not
    # consumed, and the parser goes on; one refused while its open text is
    # kept fails the parser.
    assert outcomes[0][0] == "MemoryError" and outcomes[0][2] == first_after


# --- a parser reached again while it runs ----------------------------------------------


class Reentry:
    """Calls back into `parser` and records what each call did."""

    def __init__(self, parser):
        self.parser = parser
        self.outcomes = []

    def __call__(self, *_):
        for call in (
            lambda: self.parser.feed("1"),
            lambda: self.parser.feed(b"1"),
            self.parser.finish,
        ):
            try:
                call()
                self.outcomes.append("returned")
            except RuntimeError as error:
                self.outcomes.append(str(error))
        # The properties are readable while it runs.
        _ = self.parser.value, self.parser.state, self.parser.closing


@pytest.fixture
def collect_on_every_allocation():
    thresholds = gc.get_threshold()
    gc.set_threshold(1, 1, 1)
    yield
    gc.set_threshold(*thresholds)


@pytest.mark.skipif(
    sys.version_info >= (3, 12),
    reason="from 3.12 a collection runs between bytecodes, never inside a call of native code",
)
def test_reentry_from_a_gc_callback(collect_on_every_allocation):
    parser = Parser()
    reentry = Reentry(parser)
    text = json.dumps([{"k": [i, {"x": [i]}]} for i in range(50)])
    chunks = pieces(text, 7)

    def during_feeds(phase, info):
        # Collections happen between feeds too; only those inside one count.
        if reentry.armed and phase == "start":
            reentry()

    reentry.armed = False
    gc.callbacks.append(during_feeds)
    try:
        for chunk in chunks:
            reentry.armed = True
            parser.feed(chunk)
            reentry.armed = False
    finally:
        gc.callbacks.remove(during_feeds)
    assert reentry.outcomes and set(reentry.outcomes) == {RUNNING}
    # The calls refused changed nothing.
    assert parser.finish() == json.loads(text)


def test_reentry_from_a_finalizer_that_the_parser_runs():
    parser = fed(['{"a": 1, "a": ['])
    reentry = Reentry(parser)

    class Finalized:
        def __del__(self):
            reentry()

    # The caller puts an object in the value; the next member with the same
    # key replaces it, and its finalizer runs inside the feed.
    parser.value["a"] = Finalized()
    parser.feed('2], "a": 3, "b": "x"}')
    assert reentry.outcomes == [RUNNING] * 3
    assert parser.finish() == {"a": 3, "b": "x"}


def test_reentry_from_a_finalizer_that_reading_the_value_runs():
    parser = fed(['{"a": "x'])
    reentry = Reentry(parser)
    parser.value["a"] = OnRelease(reentry)
    # The open string has grown: reading the value puts the new str at its
    # key, in place of the caller's object, whose finalizer runs inside the read.
    parser.feed("y")
    assert parser.value == {"a": "xy"}
    assert reentry.outcomes == [RUNNING] * 3
    parser.feed('"}')
    assert parser.finish() == {"a": "xy"}


needs_buffer_protocol = pytest.mark.skipif(
    sys.version_info < (3, 12), reason="a class of Python code exports a buffer from 3.12"
)


class ReachingChunk:
    """A bytes-like chunk whose export and release call back into a parser."""

    def __init__(self, data, on_export=None, on_release=None):
        self.data = data
        self.on_export = on_export
        self.on_release = on_release

    def __buffer__(self, flags):
        if self.on_export:
            self.on_export()
        return memoryview(self.data)

    def __release_buffer__(self, view):
        view.release()
        if self.on_release:
            self.on_release()


@needs_buffer_protocol
@pytest.mark.parametrize("call", ["feed", "feed_value", "finish"])
def test_reentry_from_a_chunks_export(call):
    parser = Parser()
    outcomes = []

    def reach():
        try:
            parser.finish() if call == "finish" else getattr(parser, call)("[")
            outcomes.append("returned")
        except RuntimeError as error:
            outcomes.append(str(error))

    # A first chunk: the call that got through would have made a str parser
    # of it, or finished it, before the outer feed read its bytes.
    parser.feed(ReachingChunk(b'["\xc3\xa9', on_export=reach))
    assert outcomes == [RUNNING]
    parser.feed(b'"]')
    assert parser.finish() == ["\u00e9"]
    assert error_fields(raised(fed, [ReachingChunk(b'["\xff"]', on_export=reach)])) == error_fields(
        raised(fed, [b'["\xff"]'])
    )


@needs_buffer_protocol
def test_reentry_from_a_chunks_release_after_a_failure(int_digit_limit):
    int_digit_limit(5000)
    parser = Parser()
    outcomes = []

    def reach():
        try:
            parser.feed(b"]")
            outcomes.append("returned")
        except RuntimeError as error:
            outcomes.append(str(error))

    text = b"[" + b"7" * 5001 + b"]"
    first = raised(parser.feed, ReachingChunk(text, on_release=reach))
    assert error_fields(first) == error_fields(digits_error(text.decode()))
    assert outcomes == [RUNNING]
    assert raised(parser.finish) is first


def test_a_thread_reaching_a_running_parser():
    parser = fed(['{"a": 1, "a": ['])
    inside, tried = threading.Event(), threading.Event()
    outcomes = []

    class Pausing:
        # Finalized inside the next feed, it lets the other thread run there.
        def __del__(self):
            inside.set()
            tried.wait(timeout=30)

    def other():
        inside.wait(timeout=30)
        for call in (lambda: parser.feed("1"), parser.finish):
            try:
                call()
                outcomes.append("returned")
            except RuntimeError as error:
                outcomes.append(str(error))
        tried.set()

    thread = threading.Thread(target=other)
    thread.start()
    parser.value["a"] = Pausing()
    try:
        parser.feed('2], "a": 3}')
    finally:
        tried.set()
        thread.join()
    assert outcomes == [RUNNING, RUNNING]
    assert parser.finish() == {"a": 3}


def test_parsers_in_threads_are_independent():
    texts = [
        json.dumps({"thread": n, "items": [{"i": i, "s": "x" * (i % 7)} for i in range(300)]})
        for n in range(4)
    ]
    results = [None] * len(texts)

    def run(index):
        parser = Parser()
        for chunk in pieces(texts[index], 3 + index):
            parser.feed(chunk)
            _ = parser.value
        results[index] = parser.finish()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(texts))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [json.loads(text) for text in texts]


# --- sub-interpreters and module objects -----------------------------------------------

SUBINTERPRETERS = r'''
import json, os, sys

USE = """
import json, kerbrin_stream
parser = kerbrin_stream.Parser()
parser.feed('{"a": ["b", 1]}')
outcome = [parser.finish() == {"a": ["b", 1]}, parser.state is kerbrin_stream.State.COMPLETE]
try:
    kerbrin_stream.Parser().feed("[1,]")
except json.JSONDecodeError as error:
    outcome.append(type(error) is kerbrin_stream.MalformedJSON and error.pos == 3)
outcome = "ok" if all(outcome) and len(outcome) == 3 else repr(outcome)
"""

def main():
    namespace = {}
    exec(USE, namespace)
    return namespace["outcome"]

def legacy():
    import _testcapi
    read_end, write_end = os.pipe()
    code = USE + f"\nimport os\nos.write({write_end}, outcome.encode())"
    status = _testcapi.run_in_subinterp(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        written = pipe.read().decode()
    return written if status == 0 else f"status {status}"

def isolated():
    """An interpreter with its own GIL, where the interpreter has them."""
    read_end, write_end = os.pipe()
    code = USE + f"\nimport os\nos.write({write_end}, outcome.encode())"
    if sys.version_info >= (3, 13):
        import _interpreters
        interpreter = _interpreters.create()
        error = _interpreters.run_string(interpreter, code)
        _interpreters.destroy(interpreter)
    elif sys.version_info >= (3, 12):
        import _xxsubinterpreters
        interpreter = _xxsubinterpreters.create(isolated=True)
        try:
            _xxsubinterpreters.run_string(interpreter, code)
            error = None
        except _xxsubinterpreters.RunFailedError as failed:
            error = failed
        _xxsubinterpreters.destroy(interpreter)
    else:
        os.close(write_end)
        os.close(read_end)
        return "ok"  # 3.11 has legacy sub-interpreters only
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        written = pipe.read().decode()
    return written if error is None else str(error)

print(json.dumps([globals()[step]() for step in STEPS]))
'''


@pytest.mark.parametrize(
    "steps",
    [
        pytest.param(["main", "legacy"], id="main, then a legacy sub-interpreter"),
        pytest.param(["legacy", "main"], id="a legacy sub-interpreter first"),
        pytest.param(["legacy", "legacy", "main"], id="two legacy sub-interpreters"),
        pytest.param(["main", "isolated"], id="main, then an isolated sub-interpreter"),
        pytest.param(["isolated", "isolated", "main"], id="isolated sub-interpreters first"),
    ],
)
def test_sub_interpreters(steps):
    code = f"STEPS = {steps!r}\n" + SUBINTERPRETERS
    assert run_in_fresh_interpreter(code) == ["ok"] * len(steps)


def test_each_module_object_has_its_own_types():
    code = """
    import json, sys
    import kerbrin_stream as first
    # An import that finds no module in sys.modules runs the module's
    # initialization again, which for this module makes a new module object.
    del sys.modules["kerbrin_stream"]
    import kerbrin_stream as second
    sys.modules["kerbrin_stream"] = first
    outcome = [second.Parser is not first.Parser, second.MalformedJSON is not first.MalformedJSON,
               second.State is not first.State]
    # A parser of the first module raises the first module's error.
    parser = first.Parser()
    try:
        parser.feed("[}")
    except first.MalformedJSON as error:
        outcome.append(not isinstance(error, second.MalformedJSON))
    outcome.append(second.Parser().state is second.State.EMPTY)
    del first, sys.modules["kerbrin_stream"]
    outcome.append(parser.state.name == "PARTIAL" and parser.closing == "]")
    print(json.dumps(outcome))
    """
    assert run_in_fresh_interpreter(textwrap.dedent(code)) == [True] * 6


# --- what the caller may do to the value -----------------------------------------------

# Each mutation is made between two feeds; the parser goes on without a fault,
# though what it then adds to a changed container is left open.
MUTATIONS = [
    pytest.param(lambda v: v.clear(), id="top object cleared"),
    pytest.param(lambda v: v["list"].clear(), id="the open list cleared"),
    pytest.param(
        lambda v: v["list"].insert(0, "in front"), id="an item put before the open string"
    ),
    pytest.param(lambda v: v["list"].__setitem__(-1, None), id="the open string replaced"),
    pytest.param(lambda v: v["list"].pop(), id="the open string removed"),
    pytest.param(lambda v: v.pop("list"), id="the open list taken out of the value"),
    pytest.param(lambda v: v.__setitem__("list", {}), id="the open list's key given a dict"),
    pytest.param(lambda v: v["list"].extend(range(1000)), id="the open list grown"),
    pytest.param(lambda v: v.update({str(i): i for i in range(100)}), id="the object grown"),
]


@pytest.mark.parametrize("mutate", MUTATIONS)
def test_caller_changes_the_value_between_feeds(mutate):
    head = '{"a": 1, "list": [1, {"k": "v"}, "open str'
    tail = 'ing", 2, [3], "again"], "b": {"c": "d"}, "list": ["dup'
    parser = fed([head])
    mutate(parser.value)
    for chunk in pieces(tail, 3):
        parser.feed(chunk)
        _ = parser.value
    parser.feed('"]}')
    assert type(parser.finish()) is dict
    assert parser.state is State.COMPLETE


def test_random_changes_between_random_chunks():
    rng = random.Random(1234)
    text = json.dumps(
        {
            "rows": [
                {"id": i, "name": "n" * (i % 9), "tags": ["t", {"deep": [i]}]} for i in range(60)
            ]
        }
    )
    for _ in range(30):
        parser = Parser()
        position = 0
        while position < len(text):
            size = rng.randint(1, 12)
            parser.feed(text[position : position + size])
            position += size
            containers = collect_containers(parser.value)
            if containers and rng.random() < 0.5:
                mutate_at_random(rng, rng.choice(containers))
        assert parser.finish() is parser.value
        assert parser.state is State.COMPLETE


def collect_containers(value, found=None):
    found = [] if found is None else found
    if isinstance(value, (list, dict)) and len(found) < 200:
        found.append(value)
        for item in list(value.values() if isinstance(value, dict) else value):
            collect_containers(item, found)
    return found


def mutate_at_random(rng, container):
    if isinstance(container, list):
        choice = rng.randrange(4)
        if choice == 0:
            container.clear()
        elif choice == 1 and container:
            del container[rng.randrange(len(container))]
        elif choice == 2:
            container.insert(rng.randrange(len(container) + 1), rng.choice([None, "x", [], {}]))
        elif container:
            container[rng.randrange(len(container))] = rng.choice([0, "y", [1]])
    else:
        keys = list(container)
        if keys and rng.random() < 0.5:
            del container[rng.choice(keys)]
        else:
            container[rng.choice(keys + ["new"])] = rng.choice([None, "z", {}])


# --- finalizers that change the value while the parser builds it ----------------------
#
# A repeated key replaces the caller's object at that key, whose finalizer then
# runs inside the feed and may drop what the parser has just put there. The
# parser must go on with objects it holds itself: one it only borrowed would be
# freed, its memory taken by the caller's next object, and the parser's members
# written into that. The caller's own lists, made after each drop, show it.


class OnRelease:
    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()


def caller_lists(count=64):
    # Many, and of the lengths the parser's containers have, so that a freed
    # list's memory is the next one's.
    return [["mine", n] for n in range(count)]


# The value the caller is left with: a container the finalizer dropped is the
# parser's alone from then on, while an open string goes on at its key.
FINALIZER_DROPS = [
    pytest.param('"a": [', "1, 2]}", {}, {"a": [1, 2]}, id="a new array"),
    pytest.param('"a": {', '"k": [3]}}', {}, {"a": {"k": [3]}}, id="a new object"),
    pytest.param('"a": [[', "4]]}", {}, {"a": [[4]]}, id="a new array inside a new array"),
    pytest.param('"a": "op', 'en"}', {"a": "open"}, {"a": "open"}, id="an open string"),
    pytest.param('"a": 5', "}", {}, {"a": 5}, id="a number"),
]


# In a fresh interpreter, whose allocations after the drop are the child's
# alone: the first list the caller makes next takes the dropped one's memory.
FINALIZER_DROP_CHILD = """
import json, sys
import kerbrin_stream

replacing, rest = sys.argv[1:]

class OnRelease:
    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()

parser = kerbrin_stream.Parser()
parser.feed('{"a": 0, ')
value = parser.value
value["a"] = OnRelease(value.clear)
parser.feed(replacing)
made = lambda: ({"mine": 0}, ["mine", 1], {"mine": 2}, ["mine", 3], [{"mine": n} for n in range(9)])
mine = made()
parser.feed(rest)
parser.value
junk = [bytearray(64) for _ in range(100)]
print(json.dumps([mine == made(), parser.finish() is value, value]))
"""


@pytest.mark.parametrize("replacing, rest, left, alone", FINALIZER_DROPS)
def test_a_finalizer_that_drops_the_parsers_new_member(replacing, rest, left, alone):
    child = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", FINALIZER_DROP_CHILD, replacing, rest],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr
    unchanged, finished, value = json.loads(child.stdout)
    assert unchanged, "the parser wrote into the caller's objects"
    assert finished and value == left
    assert fed(['{"a": 0, ', replacing, rest]).finish() == alone


# The container that a repeated key's member goes into, dropped from the value
# by the finalizer that the replacement runs, while the insertion is still
# under way: the parser fills it on from its own reference, and the caller's
# lists made meanwhile keep what they hold.
DROPPED_WHILE_FILLED = [
    pytest.param('{"o": {"a": 0, ', lambda v: v.clear(), {}, id="an object in an object"),
    pytest.param('[{"a": 0, ', lambda v: v.pop(), [], id="an object in an array"),
    pytest.param('{"o": [{"a": 0, ', lambda v: v["o"].clear(), {"o": []}, id="two levels down"),
]


@pytest.mark.parametrize("opening, drop, left", DROPPED_WHILE_FILLED)
def test_a_finalizer_that_drops_the_container_being_filled(opening, drop, left):
    parser = fed([opening])
    value = parser.value
    inner = value["o"] if isinstance(value, dict) else value[0]
    inner = inner[0] if isinstance(inner, list) else inner
    inner["a"] = OnRelease(lambda: drop(value))
    del inner
    parser.feed('"a": 5, ')
    mine = caller_lists()
    parser.feed('"b": [6], "c": {"d": 7}}')
    assert mine == caller_lists(), "the parser wrote into the caller's objects"
    parser.feed(parser.closing)
    assert parser.finish() is value and value == left


def test_the_open_string_replaced_by_an_equal_str_at_the_same_place():
    parser = fed(['["ab'])
    shown = parser.value
    shown[0] = None  # the parser's str goes
    mine = "".join(["a", "b"])  # a str of that size, likely at its address
    shown[0] = mine
    parser.feed("c")
    assert parser.value[0] is mine, "the caller's str was replaced"
    parser.feed('"]')
    assert parser.finish() == [mine]


# --- the open string, read after every chunk -------------------------------------------
#
# A str of the open string that nobody but the parser holds grows in place as
# text arrives; one that anyone else holds, or whose hash, interning or
# UTF-8 form anyone asked for, never changes. Each case feeds a string a
# chunk at a time, reads the value after each chunk, does one thing with the
# str shown, and checks at the end that whatever the caller kept is as it was
# and that every str shown was the text so far.


def at(value, path):
    for step in path:
        value = value[step]
    return value


def utf8(text):
    return text.encode("utf-8", "surrogatepass")


def cache_utf8(text):
    # codecs.lookup reads its argument as UTF-8 through the interpreter's
    # cache of it, which str.encode then reuses.
    try:
        codecs.lookup(text)
    except LookupError:
        pass


# Where the open string stands: the text before it, and its path.
PLACES = [
    pytest.param('"', (), {}, id="the top level"),
    pytest.param('{"a": 1, "k": "', ("k",), {}, id="an object's member"),
    pytest.param('["x", "', (1,), {}, id="an array's element"),
    pytest.param('[1] "', (), {"multiple": True}, id="a second value"),
]

# The string's chunks: widths that grow one step or several at once, and a
# string long enough to outgrow the room its str was made with many times.
BODIES = [
    pytest.param(["ab", "cd", "ef"], id="ASCII"),
    pytest.param(["ab", "é", "cd"], id="ASCII to Latin-1"),
    pytest.param(["é", "x", "€", "y"], id="Latin-1 to two bytes"),
    pytest.param(["€", "😀", "z"], id="two bytes to four"),
    pytest.param(["a", "😀", "é", "€"], id="ASCII to four bytes, then narrower"),
    pytest.param(["abc"] * 200 + ["é"] + ["def"] * 200 + ["😀"] * 50, id="long"),
]


def keep(text):
    """The caller keeps the str: returns what it must still be at the end."""
    kept = (text, utf8(text))
    return lambda: utf8(kept[0]) == kept[1]


# What the caller does with each str shown before it lets go of it (or not):
# each returns a check for the end, and `shown_again` is checked on the str
# shown at the next read, when it is the same length.
CALLER_ACTS = [
    pytest.param(lambda text: None, id="drops it"),
    pytest.param(keep, id="keeps it"),
    pytest.param(hash, id="hashes it"),
    pytest.param(sys.intern, id="interns it"),
    pytest.param(cache_utf8, id="asks for its UTF-8"),
]


def streamed_open_string(head, path, options, body, act, kind, read):
    """Feeds `head` and then each chunk of `body`, reading the value after
    each; returns the checks `act` left and the parser."""
    parser = Parser(**options)
    encode = (lambda chunk: chunk) if kind == "str" else str.encode
    checks = []
    so_far = ""
    read(parser, encode(head))
    for chunk in body:
        so_far += chunk
        shown = at(read(parser, encode(chunk)), path)
        # str.encode reuses a cached UTF-8 form: it too must be the text's.
        assert type(shown) is str and shown == so_far and utf8(shown) == utf8(so_far)
        check = act(shown)
        if callable(check):
            checks.append(check)
        del shown
    # A hash cached of the str shown, by the caller's act, is the text's.
    shown = at(parser.value, path)
    assert hash(shown) == hash(utf8(so_far).decode("utf-8", "surrogatepass"))
    return checks, parser, so_far


def feed_then_value(parser, chunk):
    parser.feed(chunk)
    return parser.value


def feed_value(parser, chunk):
    return parser.feed_value(chunk)


READS = [
    pytest.param(feed_then_value, id="feed, value"),
    pytest.param(feed_value, id="feed_value"),
]


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("kind", ["str", "bytes"])
@pytest.mark.parametrize("act", CALLER_ACTS)
@pytest.mark.parametrize("body", BODIES)
@pytest.mark.parametrize("head, path, options", PLACES)
def test_the_open_string_grows_only_where_nobody_sees_it(
    head, path, options, body, act, kind, read
):
    checks, parser, so_far = streamed_open_string(head, path, options, body, act, kind, read)
    assert all(check() for check in checks), "a str the caller kept has changed"
    closing = parser.closing
    parser.feed(closing if kind == "str" else closing.encode())
    final = parser.take()[-1] if options.get("multiple") else parser.finish()
    assert at(final, path) == so_far


# Strings one after another, each shown while it is open. The parser may
# write the str that showed a closed string again for the next one, but only
# when nothing else holds it: whatever the caller kept, hashed, interned or
# asked the UTF-8 of must stay what it was, and every read must show what the
# model of the value shows, in its text, its UTF-8 and its hash.
def copy_of(text):
    # Through UTF-32, which no cache of the str's holds.
    return text.encode("utf-32", "surrogatepass").decode("utf-32", "surrogatepass")


def hash_is_the_texts(text):
    assert hash(text) == hash(copy_of(text)), "a str shows the hash of another text"


def strings_in(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, list):
        for item in value:
            yield from strings_in(item)
    elif isinstance(value, dict):
        for key, item in value.items():
            yield key
            yield from strings_in(item)


# The acts of CALLER_ACTS, the hash checked to be the text's.
SEQUENCE_ACTS = [
    pytest.param(hash_is_the_texts, id=act.id) if act.id == "hashes it" else act
    for act in CALLER_ACTS
]

SEQUENCES = [
    pytest.param('["abcdefgh", "ijklmnop", "qrstuvwx", "yz"]', id="ASCII elements"),
    pytest.param('{"a": "abcdefgh", "b": "ijklmnop", "c": {"d": "qrstuv"}}', id="ASCII members"),
    pytest.param(
        '["abcdef", "é-é-é-é", "ü-ü-ü", "ghijkl", "€-€-€", "€€-€€", "😀-😀", "😀😀😀", "é"]',
        id="widths in pairs",
    ),
    pytest.param('["' + "a" * 300 + '", "bcdefgh", "' + "i" * 1500 + '", "jk"]', id="long ones"),
]


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("kind", [str, bytes])
@pytest.mark.parametrize("act", SEQUENCE_ACTS)
@pytest.mark.parametrize("text", SEQUENCES)
def test_a_str_that_showed_one_string_never_changes_for_the_next(text, act, kind, read):
    data = text if kind is str else text.encode()
    parser, model = Parser(), model_for(kind)
    checks = []
    for start in range(0, len(data), 3):
        chunk = data[start : start + 3]
        value = read(parser, chunk)
        model.feed(chunk)
        expected = model.value
        assert exact(value) == exact(expected), data[: start + 3]
        assert [utf8(s) for s in strings_in(value)] == [utf8(s) for s in strings_in(expected)]
        for shown in strings_in(value):
            check = act(shown)
            if callable(check):
                checks.append(check)
        # Nothing of this read is held into the next but what `act` kept.
        value = shown = expected = None
    assert all(check() for check in checks), "a str the caller kept has changed"
    assert exact(parser.finish()) == exact(json.loads(text))


# Between reads the caller takes the str shown out of its key and keeps it in
# one place of its own: the str then has as many references as one that the
# value alone holds, and only the object's own change tells that the key no
# longer holds it. Whatever the caller took must never change.
TAKINGS = [
    pytest.param(lambda value, kept: kept.append(value.pop("k")), id="pops it"),
    pytest.param(lambda value, kept: kept.append(value.popitem()[1]), id="pops the last item"),
    pytest.param(
        lambda value, kept: (kept.append(value["k"]), value.update(k="theirs")),
        id="puts a str of its own at the key",
    ),
    pytest.param(
        lambda value, kept: (kept.append(value["k"]), value.__delitem__("k")),
        id="deletes the key",
    ),
    pytest.param(lambda value, kept: (kept.append(value["k"]), value.clear()), id="empties it"),
]


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("take", TAKINGS)
@pytest.mark.parametrize("body", BODIES)
def test_a_str_the_caller_takes_from_the_object_never_changes(body, take, read):
    parser = fed(['{"a": 1, "k": "'])
    kept = []
    copies = []
    so_far = ""
    for step, chunk in enumerate(body + ["x", "é", "€"]):
        so_far += chunk
        value = read(parser, chunk)
        assert value["k"] == so_far
        # Every other read, so that the parser also reads, with nothing
        # changed, the key it has just put a new str at.
        if step % 2:
            take(value, kept)
            copies += [utf8(text) for text in kept[len(copies) :]]
        del value
    assert kept, "nothing was taken"
    assert [utf8(text) for text in kept] == copies, "a str the caller took has changed"
    assert parser.feed_value('"}')["k"] == so_far


def add_members(value):
    for number in range(40):
        value[f"added {number}"] = number


# The parser finds the open string's member where it put it in its object;
# these move the member, or what lies before it, while it stays the key's:
# the str must still be found there, and keep growing as the text does.
MOVES = [
    pytest.param(
        lambda value: value.__setitem__("k", value.pop("k")), id="pops it and puts it back"
    ),
    pytest.param(lambda value: value.pop("a", None), id="deletes the member before it"),
    pytest.param(add_members, id="adds members after it, which grows the object"),
    pytest.param(
        lambda value: (value.pop("a", None), add_members(value)),
        id="deletes the member before it, then grows the object",
    ),
    pytest.param(
        lambda value: value.__setitem__("".join(["k", ""]), value.pop("k")),
        id="puts it back under an equal key of its own",
    ),
]


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("move", MOVES)
@pytest.mark.parametrize("body", BODIES[:3] + BODIES[5:])
def test_the_open_string_is_found_where_its_member_moves(body, move, read):
    parser = fed(['{"a": 1, "k": "'])
    so_far = ""
    kept = []
    for step, chunk in enumerate(body):
        so_far += chunk
        value = read(parser, chunk)
        assert value["k"] == so_far
        if step % 3 == 1:
            move(value)
        if step % 3 == 2:
            kept.append((value["k"], utf8(value["k"])))
        del value
    assert all(utf8(text) == copy for text, copy in kept), "a str the caller kept has changed"
    final = parser.feed_value('", "z": 0}')
    assert final["k"] == so_far and final["z"] == 0


@pytest.mark.parametrize("kind", ["str", "bytes"])
@pytest.mark.parametrize("body", BODIES)
@pytest.mark.parametrize("head, path, options", PLACES[:3])
def test_the_open_strings_changes_never_change(head, path, options, body, kind):
    # Every change's value is the caller's from the moment it is given.
    parser = Parser(track_changes=True, **options)
    encode = (lambda chunk: chunk) if kind == "str" else str.encode
    given = []
    parser.feed(encode(head))
    for chunk in body:
        parser.feed(encode(chunk))
        _ = parser.value
        given += [
            (change, utf8(change.value)) for change in parser.changes() if change.op == "append"
        ]
        _ = parser.value
    assert given, "no growth was recorded"
    assert all(utf8(change.value) == copy for change, copy in given)
    assert "".join(change.value for change, _ in given) == "".join(body)


@pytest.mark.parametrize("body", BODIES)
def test_a_snapshot_of_the_open_string_never_changes(body):
    parser = fed(['{"k": "'])
    snapshots = []
    for chunk in body:
        parser.feed(chunk)
        snapshot = parser.snapshot()
        snapshots.append((snapshot, json.dumps(snapshot)))
        _ = parser.value
    assert all(json.dumps(snapshot) == dumped for snapshot, dumped in snapshots)


# A finalizer that the parser runs while it places the open string (the str
# replaces a caller's object at a repeated key) does something to the value;
# whatever it kept stays as it was, and the stream goes on.
FINALIZER_ACTS = [
    pytest.param(lambda value, kept: kept.append(value["a"]), id="keeps the str"),
    pytest.param(lambda value, kept: value.clear(), id="empties the object"),
    pytest.param(lambda value, kept: value.update(a="mine"), id="puts its own str there"),
    pytest.param(lambda value, kept: kept.append(value.pop("a")), id="takes the str out"),
]


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("act", FINALIZER_ACTS)
def test_a_finalizer_that_changes_the_value_while_the_open_string_is_placed(act, read):
    parser = fed(['{"a": 0, '])
    value = parser.value
    kept = []
    value["a"] = OnRelease(lambda: act(value, kept))
    read(parser, '"a": "op')
    copies = [utf8(text) for text in kept]
    for chunk in ["en", " and", " é", " €", " 😀"]:
        read(parser, chunk)
    assert [utf8(text) for text in kept] == copies, "a str the finalizer kept has changed"
    read(parser, '", "b": 1}')
    assert parser.finish() == {"a": "open and é € 😀", "b": 1}


class KeyThatKeeps:
    """A caller's key that collides with "k": while armed, every lookup of
    "k" calls its __eq__, which keeps the str the value holds at "k" at that
    moment, and a copy of its text."""

    def __init__(self, value, kept):
        self.value, self.kept, self.busy, self.armed = value, kept, False, False

    def __hash__(self):
        return hash("k")

    def __eq__(self, other):
        if self.armed and not self.busy:
            self.busy = True
            try:
                text = self.value["k"]
                self.kept.append((text, utf8(text)))
            except KeyError:
                pass
            self.busy = False
        return False


def test_a_lookup_of_the_open_strings_key_that_keeps_the_str():
    # Where the open string's member is no longer where the parser put it
    # (here the caller puts it back under an equal key of its own before
    # each read: a new str, where a one-letter str may be the interpreter's
    # one "k"), the parser looks its key up, and asks whether "k" still
    # holds the str it shows before it asks whether anyone else holds the
    # str: the lookup may run the caller's code, which may take a reference.
    parser = fed(["{"])
    value = parser.value
    kept = []
    keeper = KeyThatKeeps(value, kept)
    value[keeper] = 0
    for step, chunk in enumerate(['"k": "ab', "cd", "é", "ef", "€", "gh"]):
        if step:
            value["".join(["k", ""])] = value.pop("k")
        keeper.armed = True
        parser.feed(chunk)
        _ = parser.value
        keeper.armed = False
    assert parser.value["k"] == "abcdéef€gh"
    assert len(kept) >= 5, "the parser did not look the key up"
    assert all(utf8(text) == copy for text, copy in kept), "a str the caller kept has changed"


class ChangesAtRandom:
    """Between feeds, puts objects into the value whose finalizers change it,
    reach the parser, and make the caller's own lists, which must stay as they
    were made."""

    def __init__(self, rng, parser):
        self.rng = rng
        self.parser = parser
        self.mine = []  # the caller's lists and a copy made beside each
        self.refused = 0
        self.inside = False  # a feed or finish of the parser runs
        self.parser_tracks = self.parser_takes = False
        self.errors = []

    def act(self, container):
        # A finalizer's exception would be ignored: it is kept for the test.
        try:
            if self.parser is not None:
                self.act_on(container)
        except BaseException as error:  # noqa: B036 - whatever it is, the test reports it
            self.errors.append(error)

    def act_on(self, container):
        rng = self.rng
        choice = rng.randrange(6)
        if choice == 0:
            container.clear()
        elif choice == 1 and container:
            if isinstance(container, dict):
                container.pop(rng.choice(list(container)), None)
            else:
                container.pop()
        elif choice == 2:
            count = rng.randrange(1, 40)
            # A pair: another finalizer may run between the two.
            self.mine.append((caller_lists(count), caller_lists(count)))
        elif choice == 3 and self.inside:
            for call in (lambda: self.parser.feed(' "a"'), self.parser.finish):
                try:
                    call()
                except RuntimeError as error:
                    assert str(error) == RUNNING
                    self.refused += 1
                else:
                    raise AssertionError("a running parser took a call")
        elif choice == 4:
            self.parser.value, self.parser.state, self.parser.closing, self.parser.snapshot()
            if self.parser_tracks:
                try:
                    self.parser.changes()
                except RuntimeError as error:
                    # Inside a feed, a finish, or a read of the value.
                    assert str(error) == RUNNING
            if self.parser_takes:
                self.parser.take()
        else:
            # The parser inside its own value: a cycle the collector must see.
            container.append(self.parser) if isinstance(container, list) else container.update(
                p=self.parser
            )

    def plant(self, value):
        containers = collect_containers(value)
        if not containers:
            return
        target = self.rng.choice(containers)
        other = self.rng.choice(containers)
        planted = OnRelease(lambda: self.act(other))
        if isinstance(target, dict):
            target[self.rng.choice("abc")] = planted
        elif target:
            target[self.rng.randrange(len(target))] = planted
        else:
            target.append(planted)


def document_with_repeated_keys(rng, depth=0):
    if depth > 3 or rng.random() < 0.3:
        return rng.choice(['"s"', '"long string value"', "7", "-1.5e3", "true", "null", "[]", "{}"])
    if rng.random() < 0.4:
        items = [document_with_repeated_keys(rng, depth + 1) for _ in range(rng.randrange(4))]
        return "[" + ", ".join(items) + "]"
    members = [
        f'"{rng.choice("abc")}": {document_with_repeated_keys(rng, depth + 1)}'
        for _ in range(rng.randrange(1, 6))
    ]
    return "{" + ", ".join(members) + "}"


@pytest.mark.parametrize("seed", range(4))
def test_finalizers_that_change_the_value_at_random(seed):
    rng = random.Random(seed)
    refused = 0
    for document in range(300):
        text = document_with_repeated_keys(rng)
        # Every mode, the changes and several values included.
        options = {
            "partial_strings": rng.random() < 0.8,
            "track_changes": rng.random() < 0.5,
            "multiple": rng.random() < 0.3,
        }
        if options["multiple"]:
            text = text + rng.choice(["", " ", "\n"]) + document_with_repeated_keys(rng)
        parser = Parser(**options)
        changes = ChangesAtRandom(rng, parser)
        changes.parser_tracks, changes.parser_takes = options["track_changes"], options["multiple"]
        position = 0
        while position < len(text):
            size = rng.randint(1, 6)
            changes.inside = True
            parser.feed(text[position : position + size])
            changes.inside = False
            position += size
            if rng.random() < 0.6:
                changes.plant(parser.value)
        changes.inside = True
        # Kept past the flag: its release runs finalizers outside the parser.
        result = parser.finish()
        changes.inside = False
        del result
        assert parser.state is (State.EMPTY if options["multiple"] else State.COMPLETE)
        if options["track_changes"]:
            parser.changes(json_patch=rng.random() < 0.5)
        changes.parser = None
        del parser
        if document % 50 == 0:
            gc.collect()  # the parsers left in their own values, and what they held
        assert changes.errors == []
        assert all(lists == copy for lists, copy in changes.mine), (
            "the parser wrote into the caller's lists"
        )
        refused += changes.refused
    assert refused > 0, "no finalizer reached a running parser"


# --- garbage collection and what a parse leaves behind ---------------------------------


def test_the_collector_sees_the_value():
    parser = fed(['{"a": [{"b": ["c'])
    referents = gc.get_referents(parser)
    assert any(referent is parser.value for referent in referents)
    assert Parser in referents  # instances of a heap type refer to it


def test_a_cycle_through_the_parser_is_collected():
    finalized = []

    class Witness:
        def __del__(self):
            finalized.append(True)

    parser = fed(["[[", "{}, "])
    parser.value.append(parser)
    parser.value[0].append(Witness())
    del parser
    gc.collect()
    assert finalized == [True]


# The shapes of parse whose repetition must leave no reference or block
# behind: each is a function of no argument that parses and ends one way.
def whole():
    return fed([DOC]).finish()


def in_chunks_reading_everything():
    parser = Parser()
    for chunk in pieces(DOC, 3):
        parser.feed(chunk)
        _ = parser.value, parser.state, parser.closing
    return parser.finish()


def bytes_in_chunks():
    parser = Parser()
    for chunk in pieces(DOC.encode(), 4):
        parser.feed(memoryview(chunk))
    return parser.finish()


def non_ascii_str():
    return fed(pieces('{"ü": ["€😀", "\ud800"], "k": "é"}', 2)).finish()


def open_string_read():
    parser = fed(['{"k": ["abc', "def"])
    return parser.value


def open_string_grown():
    parser = Parser()
    for chunk in ['{"k": ["abc', "def", "é", "€", "😀", "gh"]:
        shown = parser.feed_value(chunk)
    kept = shown["k"][0]
    parser.feed_value("ij")
    return kept, parser.finish() if parser.feed_value('"]}') else None


def partial_strings_off():
    return fed(['["abc', 'def"]'], partial_strings=False).finish()


def malformed_then_again():
    parser = fed(['{"a": [1, "b"'])
    for _ in range(2):
        try:
            parser.feed(", ]")
        except MalformedJSON:
            pass
    return parser.value


def digit_limit():
    parser = Parser()
    try:
        parser.feed("[" + "5" * 5000 + "]")
    except ValueError:
        pass
    try:
        parser.finish()
    except ValueError:
        return "failed"


def refused_chunks():
    parser = fed(["["])
    for chunk in (1, b"1"):
        try:
            parser.feed(chunk)
        except TypeError:
            pass
    try:
        parser.finish()
    except MalformedJSON:
        return "unfinished"


def deep_and_long():
    return fed(["[" * 500 + '"' + "x" * 3000, '"' + "]" * 500]).finish()


def abandoned_midway():
    parser = fed(['{"a": [1, {"b": "c', "d"])
    return parser.closing


SHAPES = [
    whole,
    in_chunks_reading_everything,
    bytes_in_chunks,
    non_ascii_str,
    open_string_read,
    open_string_grown,
    partial_strings_off,
    malformed_then_again,
    digit_limit,
    refused_chunks,
    deep_and_long,
    abandoned_midway,
]
shapes = pytest.mark.parametrize("shape", SHAPES, ids=lambda shape: shape.__name__)
CALLS = 500


@shapes
def test_reference_counts_stay_flat(shape):
    # Not None or True: the interpreter's own use of them moves their counts.
    watched = [kerbrin_stream, Parser, MalformedJSON, State, *State, json.JSONDecodeError, DOC]
    for _ in range(10):
        shape()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(CALLS):
        shape()
    gc.collect()
    after = [sys.getrefcount(o) for o in watched]
    changed = {
        repr(o)[:40]: b - a for o, a, b in zip(watched, before, after, strict=True) if a != b
    }
    assert changed == {}


@shapes
def test_allocated_blocks_stay_flat(shape):
    if sys.getallocatedblocks() == 0:
        pytest.skip("objects are not on the interpreter's own allocator (PYTHONMALLOC=malloc)")
    # Warmed up well first: the interpreter fills caches of its own on the
    # first uses of a path (3.12 for a while after the first ValueErrors),
    # which is no leak of the parser's.
    for _ in range(300):
        shape()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(CALLS):
        shape()
    gc.collect()
    growth = sys.getallocatedblocks() - before
    assert growth < CALLS // 20, f"{growth} blocks more after {CALLS} parses"


def test_the_value_is_the_callers_alone():
    parser = fed([DOC])
    value = parser.finish()
    del parser
    # Against a new dict that only a name holds, counted the same way: what
    # getrefcount adds for its argument differs by version.
    alone = {}
    counts = [sys.getrefcount(value), sys.getrefcount(alone)]
    assert counts[0] == counts[1], counts
    # Each container is held by its parent alone (counted outside the assert,
    # whose rewriting holds what it shows).
    counts = [sys.getrefcount(value["size"]), sys.getrefcount(value["tags"])]
    assert counts == [2, 2]


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize(
    "chunks",
    [
        pytest.param(["[" * 20_000, "]" * 20_000], id="deep nesting: the parser's stack"),
        pytest.param(
            ['["' + "x" * 100_000, "y" * 100_000 + '"]'], id="a long string across chunks"
        ),
        pytest.param(["[" * 20_000 + "}"], id="deep nesting, then malformed"),
    ],
)
def test_stream_native_memory_stays_flat(chunks):
    # The parser's own buffers are not the interpreter's blocks; the process's
    # resident size sees them. A lost buffer a parse would add 100 kB or more
    # a parse, 20 MB over the loop.
    def loop(times):
        for _ in range(times):
            parser = Parser()
            try:
                for chunk in chunks:
                    parser.feed(chunk)
                _ = parser.value
            except MalformedJSON:
                pass

    loop(50)
    before = resident_bytes()
    loop(200)
    assert resident_bytes() - before < 10_000_000
