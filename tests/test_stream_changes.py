"""What kerbrin_stream gives the code that consumes a stream, beside the live
value: the changes of the value (as Change tuples and as JSON Patch), deep
copies of it, and the values() and avalues() generators. The changes are
checked by replaying them: after every feed the replay must equal the value."""

import asyncio
import gc
import json
import pickle
import random
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from kerbrin_stream import Change, MalformedJSON, Parser, State, avalues, values
from test_stream_values import (
    DOCUMENTS,
    KINDS,
    PARTIAL,
    corpus,
    cut,
    encoded,
    exact,
    first_member_text,
    generated_text,
    random_pieces,
    units,
)

# --- replaying the changes --------------------------------------------------------------


def fresh(value):
    """A change's value as the replay takes it: a container must come empty
    (its members are changes of their own), and is copied so that the replay
    shares nothing with the parser."""
    if isinstance(value, (list, dict)):
        assert len(value) == 0, f"a container added with members: {value!r}"
        return type(value)()
    return value


def walk(root, path):
    for step in path:
        root = root[step]
    return root


class Replay:
    """The value that the changes describe, built from nothing."""

    def __init__(self):
        self.root = None
        self.open = []  # the containers added and not yet complete, by path
        self.completed = {}  # path -> the text of the value when it completed

    def apply(self, change):
        assert type(change) is Change
        op, path, value = change
        assert type(path) is tuple
        # Text order: a value goes where its parent is open.
        assert path == () or path[:-1] in self.open, f"{op} at {path} outside an open container"
        if op == "complete":
            self.completed[path] = exact(value)
            assert exact(walk(self.root, path)) == exact(value), path
            if path in self.open:
                self.open.remove(path)
            return
        if op == "append":
            assert type(value) is str and value
            if path:
                walk(self.root, path[:-1])[path[-1]] += value
            else:
                self.root += value
            return
        assert op in ("add", "replace"), op
        if isinstance(value, (list, dict)):
            self.open.append(path)
        if not path:
            assert op == "add"
            self.root = fresh(value)
            return
        parent, last = walk(self.root, path[:-1]), path[-1]
        if isinstance(parent, list):
            assert op == "add" and last == len(parent), "an element is added at the array's length"
            parent.append(fresh(value))
        else:
            assert (op == "replace") == (last in parent), f"{op} of {last!r} in {list(parent)}"
            if op == "replace":
                # A replace ends what stood at the key, complete or not.
                self.open = [p for p in self.open if p[: len(path)] != path] + (
                    [path] if isinstance(value, (list, dict)) else []
                )
                self.completed = {p: v for p, v in self.completed.items() if p[: len(path)] != path}
            parent[last] = fresh(value)


def replays(chunks, partial_strings=True, compared=None):
    """Feeds the chunks, taking the changes after each: the replay equals the
    value after every feed (after those of `compared`, a set of chunk
    indices, for a document too large to compare so often), and every path
    completed keeps its value to the end. Returns every change, in order."""
    parser = Parser(partial_strings=partial_strings, track_changes=True)
    replay, every = Replay(), []
    for n, chunk in enumerate(chunks):
        parser.feed(chunk)
        changes = parser.changes()
        for change in changes:
            replay.apply(change)
        every += changes
        if compared is None or n in compared:
            assert exact(replay.root) == exact(parser.value), chunk
    final = parser.finish()
    for change in parser.changes():
        replay.apply(change)
        every.append(change)
    assert exact(replay.root) == exact(final)
    assert replay.open == [] and () in replay.completed
    for path, text in replay.completed.items():
        assert exact(walk(final, path)) == text, path
    return every


@pytest.mark.parametrize("partial_strings", PARTIAL)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("text", DOCUMENTS)
def test_changes_replay_to_the_value(text, kind, partial_strings):
    data = encoded(text, kind)
    byte_by_byte = replays(units(data), partial_strings)
    at_once = replays([data], partial_strings)

    # The same changes whatever the chunks, but for how a string's text is
    # split between its add and its appends.
    def shape(changes):
        return [(c.op, c.path) for c in changes if c.op != "append"]

    assert shape(byte_by_byte) == shape(at_once)


@pytest.mark.parametrize("kind", KINDS)
def test_changes_of_a_real_document(kind):
    text = encoded(first_member_text(corpus("twitter.json"), "statuses"), kind)
    replays(units(text))
    raw = corpus("twitter.json").read_bytes()
    rng = random.Random(7)
    chunks = random_pieces(raw if kind is bytes else raw.decode(), rng)
    replays(chunks, compared=set(rng.sample(range(len(chunks)), 25)))


@settings(max_examples=100)
@given(st.data(), st.sampled_from([str, bytes]), st.booleans())
def test_changes_of_generated_documents(data, kind, partial_strings):
    text = generated_text(data.draw, kind)
    replays(cut(data.draw, text), partial_strings)


# The changes of a few texts exactly, in order: what each op carries.
EXACT = [
    pytest.param(
        ['{"a": [1, "x', 'yz", tr', "ue]}"],
        True,
        [
            [
                ("add", (), {}),
                ("add", ("a",), []),
                ("add", ("a", 0), 1),
                ("complete", ("a", 0), 1),
                ("add", ("a", 1), "x"),
            ],
            [("append", ("a", 1), "yz"), ("complete", ("a", 1), "xyz")],
            [
                ("add", ("a", 2), True),
                ("complete", ("a", 2), True),
                ("complete", ("a",), [1, "xyz", True]),
                ("complete", (), {"a": [1, "xyz", True]}),
            ],
        ],
        id="members in text order",
    ),
    pytest.param(
        ['["x', 'yz"]'],
        False,
        [
            [("add", (), [])],
            [("add", (0,), "xyz"), ("complete", (0,), "xyz"), ("complete", (), ["xyz"])],
        ],
        id="a string shows once closed without partial strings",
    ),
    pytest.param(
        ['{"a": 1, "a": {', "}}"],
        True,
        [
            [("add", (), {}), ("add", ("a",), 1), ("complete", ("a",), 1), ("replace", ("a",), {})],
            [("complete", ("a",), {}), ("complete", (), {"a": {}})],
        ],
        id="a repeated key replaces",
    ),
    pytest.param(
        ['"ab', "", "c", '"'],
        True,
        [
            [("add", (), "ab")],
            [],
            [("append", (), "c")],
            [("complete", (), "abc")],
        ],
        id="a top-level string grows",
    ),
    pytest.param(
        ['["\\ud83d', "\\ude00", '\\u00e9"]'],
        True,
        [
            [("add", (), []), ("add", (0,), "")],
            [("append", (0,), "😀")],
            [("append", (0,), "é"), ("complete", (0,), "😀é"), ("complete", (), ["😀é"])],
        ],
        id="an escape shows once whole",
    ),
    pytest.param(
        ["12", " "],
        True,
        [[], [("add", (), 12), ("complete", (), 12)]],
        id="a top-level number once ended",
    ),
    pytest.param(
        ['{"a": "x", "a": "y", "b": ["z"]}'],
        True,
        [
            [
                ("add", (), {}),
                ("add", ("a",), "x"),
                ("complete", ("a",), "x"),
                ("replace", ("a",), "y"),
                ("complete", ("a",), "y"),
                ("add", ("b",), []),
                ("add", ("b", 0), "z"),
                ("complete", ("b", 0), "z"),
                ("complete", ("b",), ["z"]),
                ("complete", (), {"a": "y", "b": ["z"]}),
            ]
        ],
        id="keys and strings whole in one chunk",
    ),
]


@pytest.mark.parametrize("chunks, partial_strings, expected", EXACT)
def test_changes_exactly(chunks, partial_strings, expected):
    parser = Parser(partial_strings=partial_strings, track_changes=True)
    seen = []
    for chunk in chunks:
        parser.feed(chunk)
        seen.append([(c.op, c.path, c.value) for c in parser.changes()])
    assert [[(op, path, exact(value)) for op, path, value in window] for window in seen] == [
        [(op, path, exact(value)) for op, path, value in window] for window in expected
    ]


def test_a_complete_change_holds_the_live_object():
    parser = Parser(track_changes=True)
    parser.feed('{"a": [{"b": [1]}], "c": "d"')
    completed = {c.path: c.value for c in parser.changes() if c.op == "complete"}
    value = parser.value
    assert completed[("a",)] is value["a"] and completed[("a", 0, "b")] is value["a"][0]["b"]
    assert () not in completed


def test_the_change_is_a_named_tuple():
    parser = Parser(track_changes=True)
    parser.feed('{"a": [1')
    change = parser.changes()[-1]
    assert type(change) is Change and isinstance(change, tuple)
    assert change == Change("add", ("a",), []) and change._fields == ("op", "path", "value")
    assert change._asdict() == {"op": "add", "path": ("a",), "value": []}
    assert pickle.loads(pickle.dumps(change)) == change
    op, path, value = change
    assert (op, path, value) == change


def test_changes_need_tracking_and_forget_what_they_gave():
    with pytest.raises(RuntimeError, match=r"Parser\(track_changes=True\)"):
        Parser().changes()
    parser = Parser(track_changes=True)
    assert parser.changes() == []
    parser.feed("[1,")
    assert len(parser.changes()) == 3
    assert parser.changes() == []
    with pytest.raises(TypeError):
        parser.changes(True)


def test_changes_after_a_failure_are_what_the_value_shows():
    parser = Parser(track_changes=True)
    parser.feed('[1, "ab')
    with pytest.raises(MalformedJSON):
        parser.feed('c", ]')
    replay = Replay()
    for change in parser.changes():
        replay.apply(change)
    assert replay.root == parser.value == [1, "abc"]


# --- JSON Patch ---------------------------------------------------------------------------


def pointer_steps(pointer):
    if pointer == "":
        return []
    assert pointer.startswith("/")
    return [step.replace("~1", "/").replace("~0", "~") for step in pointer[1:].split("/")]


def apply_patch(document, operations):
    """A small RFC 6902 applier of add and replace; the document is a box
    holding the top-level value under ""."""
    for operation in operations:
        assert set(operation) == {"op", "path", "value"} and operation["op"] in ("add", "replace")
        steps = pointer_steps(operation["path"])
        parent, key = document, ""
        for step in steps:
            parent = parent[key]
            key = int(step) if isinstance(parent, list) else step
        if isinstance(parent, list):
            if operation["op"] == "add":
                assert key == len(parent) or key == "-"
                parent.append(json.loads(json.dumps(operation["value"])))
            else:
                parent[key] = json.loads(json.dumps(operation["value"]))
        else:
            assert operation["op"] == "add" or key in parent
            parent[key] = json.loads(json.dumps(operation["value"]))
    return document


def patches_apply(chunks, compared=None):
    parser = Parser(track_changes=True)
    document, given = {"": None}, []
    for n, chunk in enumerate(chunks):
        parser.feed(chunk)
        operations = parser.changes(json_patch=True)
        given += operations
        apply_patch(document, operations)
        if compared is None or n in compared:
            assert exact(document[""]) == exact(parser.value), chunk
    parser.finish()
    apply_patch(document, parser.changes(json_patch=True))
    assert exact(document[""]) == exact(parser.value)
    # Later feeds changed none of the values given.
    live = {id(v) for v in containers_of(parser.value)}
    assert all(id(op["value"]) not in live for op in given)
    return given


def containers_of(value):
    todo, found = [value], []
    while todo:
        item = todo.pop()
        if isinstance(item, (list, dict)):
            found.append(item)
            todo.extend(item.values() if isinstance(item, dict) else item)
    return found


@pytest.mark.parametrize("text", DOCUMENTS)
def test_json_patch_applies_to_the_value(text):
    patches_apply(units(text))
    patches_apply([text])


def test_json_patch_pointers_and_string_growth():
    parser = Parser(track_changes=True)
    parser.feed('{"a/b~c": ["x')
    assert parser.changes(json_patch=True) == [
        {"op": "add", "path": "", "value": {}},
        {"op": "add", "path": "/a~1b~0c", "value": []},
        {"op": "add", "path": "/a~1b~0c/0", "value": "x"},
    ]
    parser.feed("y")
    assert parser.changes(json_patch=True) == [
        {"op": "replace", "path": "/a~1b~0c/0", "value": "xy"}
    ]
    parser.feed('z"]}')
    assert parser.changes(json_patch=True) == [
        {"op": "replace", "path": "/a~1b~0c/0", "value": "xyz"}
    ]


def test_json_patch_of_a_real_document():
    raw = corpus("twitter.json").read_text(encoding="utf-8")
    rng = random.Random(3)
    chunks = random_pieces(raw, rng)
    patches_apply(chunks, compared=set(rng.sample(range(len(chunks)), 25)))


# --- snapshots ----------------------------------------------------------------------------


def test_a_snapshot_is_equal_and_shares_no_container():
    raw = corpus("twitter.json").read_text(encoding="utf-8")
    parser = Parser()
    parser.feed(raw[: len(raw) // 2])
    copy = parser.snapshot()
    assert exact(copy) == exact(parser.value)
    assert not {id(c) for c in containers_of(copy)} & {id(c) for c in containers_of(parser.value)}
    before = exact(copy)
    parser.feed(raw[len(raw) // 2 :])
    assert exact(copy) == before, "a later feed changed the snapshot"
    assert exact(parser.snapshot()) == exact(parser.finish())


@pytest.mark.parametrize(
    "text, expected",
    [
        pytest.param("", None, id="nothing yet"),
        pytest.param("12", None, id="a top-level number not ended"),
        pytest.param('["ab', ["ab"], id="the open string"),
        pytest.param('"ab', "ab", id="a top-level string"),
    ],
)
def test_snapshot_of_a_value_in_progress(text, expected):
    parser = Parser()
    parser.feed(text)
    assert parser.snapshot() == expected


def test_a_snapshot_of_what_the_caller_put_in():
    parser = Parser()
    parser.feed('{"a": [1], "b": {}')
    value = parser.value
    shared = ["shared"]
    value["b"]["x"] = value["b"]["y"] = shared
    value["a"].append(value)  # the value inside itself
    value["c"] = other = object()
    copy = parser.snapshot()
    assert copy["a"][1] is copy, "the cycle is one copy"
    assert copy["b"]["x"] is copy["b"]["y"] is not shared
    assert copy["c"] is other


def test_a_snapshot_of_deep_nesting():
    depth = 100_000
    parser = Parser()
    parser.feed("[" * depth + "{" + '"k": "v"')
    copy = parser.snapshot()
    for _ in range(depth):
        assert type(copy) is list and len(copy) == 1
        copy = copy[0]
    assert copy == {"k": "v"}


# --- the generators --------------------------------------------------------------------


DOC = '{"a": [1, 2], "b": "text"}'


def test_values_yields_the_live_value_after_each_chunk():
    seen = [exact(value) for value in values(units(DOC))]
    parser = Parser()
    expected = []
    for chunk in units(DOC):
        parser.feed(chunk)
        expected.append(exact(parser.value))
    assert seen == expected
    assert json.loads(seen[-1]) == json.loads(DOC)


@pytest.mark.parametrize(
    "chunks, expected",
    [
        pytest.param(["12"], [None, 12], id="finish completes a top-level number"),
        pytest.param(["1", "2 "], [None, 12], id="a number ended by a space"),
        pytest.param([b"[tr", b"ue]"], [[], [True]], id="bytes"),
        pytest.param([], [], id="no chunks, an empty stream"),
    ],
)
def test_values_at_the_end(chunks, expected):
    if not chunks:
        with pytest.raises(MalformedJSON, match="Unexpected end of data"):
            list(values(chunks))
        return
    assert [exact(v) for v in values(chunks)] == [exact(v) for v in expected]


class SourceError(Exception):
    pass


def failing_source():
    yield '{"a": '
    yield "[1"
    raise SourceError("the model's connection dropped")


def test_values_passes_on_the_sources_error_and_a_truncated_end():
    generator = values(failing_source())
    assert next(generator) == {}
    assert next(generator) == {"a": []}
    with pytest.raises(SourceError, match="dropped"):
        next(generator)
    with pytest.raises(MalformedJSON, match="Unexpected end of data"):
        list(values(['{"a": ', "[1"]))


def test_values_stopped_early_and_its_options():
    generator = values(units(DOC), partial_strings=False)
    for value in generator:
        if "b" in value:
            break
    generator.close()
    assert value == {"a": [1, 2], "b": "text"}
    with pytest.raises(TypeError):
        next(values(["[1]"], unknown=True))


async def async_chunks(chunks, error=None):
    for chunk in chunks:
        await asyncio.sleep(0)
        yield chunk
    if error is not None:
        raise error


def test_avalues_over_an_async_source():
    async def collect(source, stop_at=None):
        seen = []
        async for value in avalues(source):
            seen.append(exact(value))
            if stop_at is not None and len(seen) == stop_at:
                break
        return seen

    assert asyncio.run(collect(async_chunks(units(DOC)))) == [exact(v) for v in values(units(DOC))]
    assert asyncio.run(collect(async_chunks(["12"]))) == ["null", "12"]
    assert (
        asyncio.run(collect(async_chunks(units(DOC)), stop_at=3))
        == [exact(v) for v in values(units(DOC))][:3]
    )
    error = SourceError("gone")
    with pytest.raises(SourceError) as raised:
        asyncio.run(collect(async_chunks(["[1,"], error)))
    assert raised.value is error
    with pytest.raises(MalformedJSON):
        asyncio.run(collect(async_chunks(["[1,"])))


# --- changes and the caller -------------------------------------------------------------


def test_changes_from_a_finalizer_inside_a_feed_are_refused():
    parser = Parser(track_changes=True)
    parser.feed('{"a": 1, ')
    outcomes = []

    class Reaching:
        def __del__(self):
            for call in (parser.changes, parser.snapshot):
                try:
                    call()
                    outcomes.append("returned")
                except RuntimeError as error:
                    outcomes.append(str(error))

    parser.value["a"] = Reaching()
    parser.changes()
    parser.feed('"a": 2}')
    # A snapshot is a read: it gives the value as it stands.
    assert outcomes == ["the parser is already running", "returned"]
    assert parser.value == {"a": 2}


def test_changes_when_the_caller_changed_the_value():
    # What later changes report about a container the caller changed is left
    # open; the parser goes on, and the changes still come in text order.
    parser = Parser(track_changes=True)
    parser.feed('{"a": [1, ')
    parser.value["a"].clear()
    parser.value.clear()
    parser.feed('"s"], "b": 2}')
    assert [c.op for c in parser.changes()][-3:] == ["add", "complete", "complete"]
    assert parser.state is State.COMPLETE


# --- several values ---------------------------------------------------------------------


def raw_decode_loop(text):
    """The values of a stream as a loop of raw_decode that skips white space
    between them splits it, and where it fails: (values, None) or (values
    before the failure, its position)."""
    decoder, found, at = json.JSONDecoder(), [], 0
    while True:
        while at < len(text) and text[at] in " \t\n\r":
            at += 1
        if at == len(text):
            return found, None
        try:
            value, at = decoder.raw_decode(text, at)
        except json.JSONDecodeError as error:
            return found, error.pos
        found.append(value)


def several(chunks, **options):
    """Feeds the chunks to a parser of several values, taking after each:
    the values taken in all, or the MalformedJSON that stopped it and the
    values taken before."""
    parser = Parser(multiple=True, **options)
    taken = []
    try:
        for chunk in chunks:
            parser.feed(chunk)
            taken += parser.take()
        taken += parser.finish()
    except MalformedJSON as error:
        return taken + parser.take(), error
    return taken, None


SEVERAL = [
    pytest.param('{"a": 1}{"b": 2}', id="objects back to back"),
    pytest.param('{"a": 1}\n{"b": [2, 3]}\n', id="JSON Lines"),
    pytest.param("1 2  3\t4\n", id="numbers apart"),
    pytest.param("[1][2]", id="arrays back to back"),
    pytest.param('"a""b" "c"', id="strings"),
    pytest.param("truefalse null", id="literals"),
    pytest.param("0123", id="a number after a zero"),
    pytest.param("", id="nothing"),
    pytest.param(" \n ", id="white space alone"),
    pytest.param("12", id="a trailing number, ended by finish()"),
    pytest.param('{"a": 1}{"b": ', id="a value cut off"),
    pytest.param("[1]x", id="a bad byte after a value"),
    pytest.param("1.5.2", id="a bad value after a number"),
    pytest.param('[1]\n\n{"a" 2}', id="a bad value on a later line"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("text", SEVERAL)
def test_several_values_split_as_raw_decode_splits(text, kind):
    expected, failed_at = raw_decode_loop(text)
    data = encoded(text, kind)
    for chunks in ([data], units(data)):
        taken, error = several(chunks)
        assert exact(taken) == exact(expected), chunks
        if failed_at is None:
            assert error is None
        else:
            assert error is not None and error.pos == failed_at


def test_a_cut_off_last_value_fails_at_the_end():
    taken, error = several(['{"a": 1}{"b": '])
    assert taken == [{"a": 1}]
    assert (error.msg, error.pos) == ("Unexpected end of data", 14)


@settings(max_examples=60)
@given(st.data(), st.sampled_from([str, bytes]), st.sampled_from(["", " ", "\n", "\r\n\t"]))
def test_several_generated_documents(data, kind, between):
    texts = [generated_text(data.draw, kind) for _ in range(data.draw(st.integers(1, 4)))]
    space, gap = encoded(" ", kind), encoded(between, kind)
    # With nothing between them, two numbers or literals would run together.
    whole = texts[0]
    for text in texts[1:]:
        runs_on = not between and whole[-1:].isalnum() and text[:1].isalnum()
        whole += (space if runs_on else gap) + text
    expected, failed_at = raw_decode_loop(whole.decode() if kind is bytes else whole)
    assert failed_at is None
    taken, error = several(cut(data.draw, whole))
    assert error is None and exact(taken) == exact(expected)


def test_several_values_state_value_and_paths():
    parser = Parser(multiple=True, track_changes=True)
    parser.feed('[1] {"a": "x')
    assert parser.take() == [[1]]
    assert (parser.value, parser.state, parser.closing) == ({"a": "x"}, State.PARTIAL, '"}')
    assert {c.path[0] for c in parser.changes()} == {0, 1}
    parser.feed('"} ')
    assert (parser.value, parser.state, parser.closing) == (None, State.EMPTY, "")
    assert [c.path for c in parser.changes()] == [(1, "a"), (1,)]
    assert parser.take() == [{"a": "x"}] and parser.take() == []
    parser.feed("7")
    assert parser.take() == [] and parser.state is State.PARTIAL
    assert parser.finish() == [7]
    with pytest.raises(RuntimeError, match=r"Parser\(multiple=True\)"):
        Parser().take()


def test_a_parse_error_counts_lines_from_the_start_of_the_stream():
    text = '{"a": 1}\n[2,\n 3]\n{"b" 4}'
    _, error = several(units(text))
    wanted = raw_decode_loop(text)[1]
    assert error.pos == wanted
    assert (error.lineno, error.colno) == (4, 6)


def test_several_values_hold_only_the_value_in_progress():
    if sys.getallocatedblocks() == 0:
        pytest.skip("objects are not on the interpreter's own allocator (PYTHONMALLOC=malloc)")
    line = '{"id": 1, "name": "some name", "tags": ["a", "b"]}\n'
    parser = Parser(multiple=True)

    def stream(count):
        for _ in range(count):
            parser.feed(line * 50)
            assert len(parser.take()) == 50

    stream(200)
    gc.collect()
    before = sys.getallocatedblocks()
    stream(2000)  # 100,000 values
    gc.collect()
    assert sys.getallocatedblocks() - before < 1000


def test_values_of_several():
    assert list(values(['{"a": 1}{"b"', ": 2} 3"], multiple=True)) == [{"a": 1}, {"b": 2}, 3]

    async def collect():
        return [v async for v in avalues(async_chunks(["[1] [", "2] 3"]), multiple=True)]

    assert asyncio.run(collect()) == [[1], [2], 3]
