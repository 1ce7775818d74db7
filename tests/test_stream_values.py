"""What a kerbrin_stream.Parser's value, state and closing string hold for each
text, against the reference model in stream_model.py: every prefix of
hand-written, real and generated documents, fed at once and in chunks (str
chunks, and UTF-8 bytes cut anywhere, inside a character too), with and
without partial strings; complete documents against json.loads; the offset
of a malformed text, at finish() and mid-stream, and of bad UTF-8; and texts
deep, long, or cut inside an escape. The module itself (its types, the kinds
of chunk, a failed parser, re-entry, threads, leaks) is test_stream_module.py's.
"""

import json
import os
import random
import sys
from pathlib import Path

import kerbrin
import pytest
from fixtures import reference_closing_string
from hypothesis import given, settings
from hypothesis import strategies as st
from kerbrin_stream import MalformedJSON, Parser, State
from stream_model import Malformed, can_continue, error_offset, model_for

# The standard documents, where the benchmarks read them: KERBRIN_BENCH_CORPUS,
# or ../shared/corpus beside the repository. They are not kept in it.
CORPUS = Path(
    os.environ.get("KERBRIN_BENCH_CORPUS")
    or Path(__file__).resolve().parents[2] / "shared" / "corpus"
)
KINDS = [pytest.param(str, id="str"), pytest.param(bytes, id="bytes")]
PARTIAL = [pytest.param(True, id="partial strings"), pytest.param(False, id="closed strings")]


def exact(value):
    """The value as text that tells apart what == does not: 1, 1.0 and True,
    -0.0 and 0.0, the order of an object's keys."""
    return json.dumps(value)


def closing_of(fed):
    """The closing string of what was fed, as the plain function gives it.
    Bytes are read one character a byte: no byte beyond ASCII is a quote, a
    bracket or a backslash, so the closing string is the same."""
    text = fed.decode("latin-1") if isinstance(fed, bytes) else fed
    try:
        return kerbrin.get_closing_string_for_partial_json(text)
    except UnicodeEncodeError:  # a lone surrogate, which has no UTF-8 form for kerbrin
        return reference_closing_string(text)


def shown(parser):
    return exact(parser.value), parser.state.name, parser.closing


def modelled(model, fed):
    return exact(model.value), model.state, closing_of(fed)


def units(text):
    """One character of a str, one byte of bytes, at a time."""
    return [text[i : i + 1] for i in range(len(text))]


def pieces(text, size):
    return [text[i : i + size] for i in range(0, len(text), size)]


def random_pieces(text, rng, sizes=(1, 2, 3, 5, 8, 13, 64, 700, 4096)):
    chunks, i = [], 0
    while i < len(text):
        size = rng.choice(sizes)
        chunks.append(text[i : i + size])
        i += size
    return chunks


def encoded(text, kind):
    return text if kind is str else text.encode()


def containers(value):
    """Each array and object in `value` by its path from the top."""
    found, todo = {}, [((), value)]
    while todo:
        path, item = todo.pop()
        if isinstance(item, (list, dict)):
            found[path] = item
            todo.extend(
                ((*path, k), v)
                for k, v in (item.items() if isinstance(item, dict) else enumerate(item))
            )
    return found


def kept(before, after):
    """The paths whose container is the same object after a feed as before."""
    return {path for path, item in before.items() if after.get(path) is item}


def stream_agrees(chunks, partial_strings=True):
    """One parser and the model fed the same chunks show the same after each,
    and finish with the same value. An array or object is the same object from
    its bracket on, filled in place, unless a repeated key replaces it: where
    the model keeps its container, the parser must keep its own."""
    kind = type(chunks[0])
    parser, model = Parser(partial_strings=partial_strings), model_for(kind, partial_strings)
    fed = kind()
    before = {}, {}
    for chunk in chunks:
        parser.feed(chunk)
        model.feed(chunk)
        fed += chunk
        assert shown(parser) == modelled(model, fed), fed[-60:]
        after = containers(parser.value), containers(model.value)
        assert kept(before[0], after[0]) == kept(before[1], after[1]), fed[-60:]
        before = after
    assert exact(parser.finish()) == exact(model.finish())
    assert parser.state is State.COMPLETE


def every_prefix_agrees(text, partial_strings=True):
    """Every prefix, fed at once to a new parser, and the whole text fed a
    character (byte) at a time to one parser, show what the model shows after
    that prefix."""
    streamed = Parser(partial_strings=partial_strings)
    model = model_for(type(text), partial_strings)
    for end in range(1, len(text) + 1):
        unit = text[end - 1 : end]
        streamed.feed(unit)
        model.feed(unit)
        prefix = text[:end]
        expected = modelled(model, prefix)
        assert shown(streamed) == expected, prefix[-60:]
        at_once = Parser(partial_strings=partial_strings)
        at_once.feed(prefix)
        assert shown(at_once) == expected, prefix[-60:]
    assert exact(streamed.finish()) == exact(model.finish())


def first_member_text(path, key):
    """The text of the first element of the top-level array `key` of a
    corpus document, as it stands in the file."""
    text = path.read_text(encoding="utf-8")
    start = text.index("{", text.index(f'"{key}"'))
    _, end = json.JSONDecoder().raw_decode(text, start)
    return text[start:end]


def corpus(name):
    path = CORPUS / name
    if not path.exists():
        pytest.skip(f"the shared corpus is not at {CORPUS} (KERBRIN_BENCH_CORPUS names its folder)")
    return path


@pytest.fixture
def no_digit_limit():
    before = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    yield
    sys.set_int_max_str_digits(before)


# --- the live value, row by row ---------------------------------------------------------

# (prefix, partial_strings, value, state): what the rules make of a prefix,
# written out by hand; the module and the model must both show it.
LIVE = [
    pytest.param("", True, None, "EMPTY", id="nothing"),
    pytest.param(" \n\t\r", True, None, "EMPTY", id="white space only"),
    pytest.param("[", True, [], "PARTIAL", id="an array at its bracket"),
    pytest.param("[1", True, [], "PARTIAL", id="a number not yet ended"),
    pytest.param("[1,", True, [1], "PARTIAL", id="a comma ends a number"),
    pytest.param("[1 ", True, [1], "PARTIAL", id="white space ends a number"),
    pytest.param("[-", True, [], "PARTIAL", id="a minus alone"),
    pytest.param("[1.5e", True, [], "PARTIAL", id="a number that cannot end yet"),
    pytest.param("[1.5e3]", True, [1500.0], "COMPLETE", id="a bracket ends a number"),
    pytest.param("-12", True, None, "PARTIAL", id="a top-level number waits for its end"),
    pytest.param("-12 ", True, -12, "COMPLETE", id="a top-level number ended by white space"),
    pytest.param("tru", True, None, "PARTIAL", id="a top-level literal cut short"),
    pytest.param("true", True, True, "COMPLETE", id="a literal at its last letter"),
    pytest.param("[nul", True, [], "PARTIAL", id="a literal in an array cut short"),
    pytest.param("[null", True, [None], "PARTIAL", id="null at its last letter"),
    pytest.param('{"ke', True, {}, "PARTIAL", id="a key cut short"),
    pytest.param('{"a"', True, {}, "PARTIAL", id="a key without its colon"),
    pytest.param('{"a":', True, {}, "PARTIAL", id="a key without its value"),
    pytest.param('{"a": ', True, {}, "PARTIAL", id="a key, a colon and white space"),
    pytest.param('{"a": "', True, {"a": ""}, "PARTIAL", id="a string value at its quote"),
    pytest.param('{"a": "', False, {}, "PARTIAL", id="an open string without partial strings"),
    pytest.param(
        '{"a": "x"', False, {"a": "x"}, "PARTIAL", id="a closed string without partial strings"
    ),
    pytest.param('{"a": [', True, {"a": []}, "PARTIAL", id="an array value at its bracket"),
    pytest.param('{"a": {', True, {"a": {}}, "PARTIAL", id="an object value at its brace"),
    pytest.param('{"a": f', True, {}, "PARTIAL", id="a literal value cut short"),
    pytest.param('{"a": false', True, {"a": False}, "PARTIAL", id="a literal value whole"),
    pytest.param('{"a": 1', True, {}, "PARTIAL", id="a number value not yet ended"),
    pytest.param('{"a": 1}', True, {"a": 1}, "COMPLETE", id="a brace ends a number value"),
    pytest.param('{"a": 1} \n', True, {"a": 1}, "COMPLETE", id="white space after the value"),
    pytest.param(
        '[[], {}, "', True, [[], {}, ""], "PARTIAL", id="empty containers and an empty string"
    ),
    pytest.param('["ab', True, ["ab"], "PARTIAL", id="an open string in an array"),
    pytest.param('["ab', False, [], "PARTIAL", id="an open string in an array, not shown"),
    pytest.param('"ab', True, "ab", "PARTIAL", id="an open top-level string"),
    pytest.param('"ab', False, None, "PARTIAL", id="an open top-level string, not shown"),
    pytest.param('"ab"', False, "ab", "COMPLETE", id="a closed top-level string"),
    # Escapes show once whole.
    pytest.param('"ab\\', True, "ab", "PARTIAL", id="a backslash alone"),
    pytest.param('"ab\\n', True, "ab\n", "PARTIAL", id="an escape whole"),
    pytest.param('"\\u00', True, "", "PARTIAL", id="half a unicode escape"),
    pytest.param('"\\u00e9', True, "é", "PARTIAL", id="a unicode escape whole"),
    pytest.param(
        '"\\udc00', True, "\udc00", "PARTIAL", id="a low surrogate escape needs nothing after it"
    ),
    pytest.param('"\\ud83d', True, "", "PARTIAL", id="a high surrogate escape waits"),
    pytest.param('"\\ud83d\\', True, "", "PARTIAL", id="a high surrogate and a backslash"),
    pytest.param('"\\ud83d\\u', True, "", "PARTIAL", id="a high surrogate and a partial escape"),
    pytest.param(
        '"\\ud83d\\ude0', True, "", "PARTIAL", id="a high surrogate and most of a low one"
    ),
    pytest.param(
        '"\\ud83d\\ud',
        True,
        "",
        "PARTIAL",
        id="a high surrogate and a partial escape that may be a low half",
    ),
    pytest.param(
        '"\\ud83d\\u0',
        True,
        "\ud83d",
        "PARTIAL",
        id="a high surrogate and a digit that rules out a low half",
    ),
    pytest.param(
        '"\\ud83d\\ud8',
        True,
        "\ud83d",
        "PARTIAL",
        id="a high surrogate and two digits that rule out a low half",
    ),
    pytest.param(
        '"\\ud83d\\ud83', True, "\ud83d", "PARTIAL", id="a second high surrogate on its way"
    ),
    pytest.param('"\\ud83d\\ude00', True, "😀", "PARTIAL", id="a surrogate pair is one character"),
    pytest.param(
        '"\\ud83dx', True, "\ud83dx", "PARTIAL", id="a plain character shows a high surrogate alone"
    ),
    pytest.param(
        '"\\ud83d\\n', True, "\ud83d\n", "PARTIAL", id="another escape shows a high surrogate alone"
    ),
    pytest.param(
        '"\\ud83d\\u0041', True, "\ud83dA", "PARTIAL", id="a unicode escape that is no low half"
    ),
    pytest.param(
        '"\\ud83d\\ud83d', True, "\ud83d", "PARTIAL", id="a second high surrogate waits in turn"
    ),
    pytest.param(
        '"\\ud83d"', True, "\ud83d", "COMPLETE", id="a closing quote shows a high surrogate alone"
    ),
    # A repeated key: the later member replaces the earlier once its value would show.
    pytest.param('{"a": 1, "a"', True, {"a": 1}, "PARTIAL", id="a repeated key"),
    pytest.param(
        '{"a": 1, "a": 2', True, {"a": 1}, "PARTIAL", id="a repeated key, its number not ended"
    ),
    pytest.param(
        '{"a": 1, "a": 2,', True, {"a": 2}, "PARTIAL", id="a repeated key, its number ended"
    ),
    pytest.param(
        '{"a": 1, "a": [', True, {"a": []}, "PARTIAL", id="a repeated key, its array begun"
    ),
    pytest.param(
        '{"a": 1, "b": 2, "a": "',
        True,
        {"a": "", "b": 2},
        "PARTIAL",
        id="a repeated key keeps its first place",
    ),
    pytest.param(
        '{"a": 1, "a": "x', False, {"a": 1}, "PARTIAL", id="a repeated key, its string not shown"
    ),
    # Bytes show a character once all its bytes have arrived.
    pytest.param(b'"\xc3', True, "", "PARTIAL", id="the first byte of two"),
    pytest.param(b'"\xc3\xa9', True, "é", "PARTIAL", id="both bytes"),
    pytest.param(b'["\xf0\x9f\x98', True, [""], "PARTIAL", id="three bytes of four"),
    pytest.param(b'"a\xe2\x82\xacb', True, "a€b", "PARTIAL", id="three bytes and more"),
    pytest.param(
        b'"\\ud83d\xc3',
        True,
        "\ud83d",
        "PARTIAL",
        id="the first byte of a character after a high surrogate shows it alone",
    ),
]


@pytest.mark.parametrize("prefix, partial_strings, value, state", LIVE)
def test_live_value(prefix, partial_strings, value, state):
    for text in [prefix] if isinstance(prefix, bytes) else [prefix, prefix.encode()]:
        model = model_for(type(text), partial_strings)
        model.feed(text)
        assert (exact(model.value), model.state) == (exact(value), state)
        for chunks in ([text], units(text)):
            parser = Parser(partial_strings=partial_strings)
            for chunk in chunks:
                parser.feed(chunk)
            assert shown(parser) == (exact(value), state, closing_of(text))


# --- every prefix of documents --------------------------------------------------------

# Small documents, each a corner of the rules somewhere along its prefixes.
DOCUMENTS = [
    pytest.param(
        '{"name": "kerbrin", "tags": ["a", "b"], "n": [1, -2.5, 3e2, 0, -0], '
        '"ok": true, "no": null}',
        id="a bit of everything",
    ),
    pytest.param(
        ' \r\n\t[ 1 , [ ] , { } , { "a" : [ true , false , null ] } ] \n',
        id="white space everywhere",
    ),
    pytest.param(
        "[0, -0, 0.5, -0.0, 1e5, 1E-5, 1e+5, 12.34e-56, 10, 123456789012345678901234567890]",
        id="numbers of every form",
    ),
    pytest.param('{"a": 1, "b": [2], "a": {"c": 3}, "b": "x", "a": null}', id="keys repeated"),
    pytest.param(
        '{"": "", "\\"": "\\\\", "k\\u00e9y": {"\\ud83d\\ude00": "\\ud800\\udc00\\u20ac"}}',
        id="escaped keys",
    ),
    pytest.param(
        '["\\" \\\\ \\/ \\b \\f \\n \\r \\t", "\\u0041\\u00e9\\u20AC\\uffff"]', id="every escape"
    ),
    pytest.param(
        '["\\ud83d\\ude00", "\\ud800", "\\udc00x", "\\ud83d\\n", "\\ud83d\\u0041", '
        '"\\ud83d\\ud83d\\ude00"]',
        id="surrogate escapes, paired and alone",
    ),
    pytest.param('{"é": ["ü€😀", "a\u2028b"], "ĳ": "\x7f"}', id="characters beyond ASCII"),
    pytest.param("[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]", id="nested arrays"),
    pytest.param('{"a": {"a": {"a": {"a": {"a": [{"b": {}}]}}}}}', id="nested objects"),
    pytest.param('"top level string \\n\\u00e9"', id="a top-level string"),
    pytest.param("-1234.5e-6 ", id="a top-level number, ended"),
    pytest.param("123", id="a top-level number, ended by finish()"),
    pytest.param("null", id="a top-level literal"),
    pytest.param("[]", id="an empty array"),
    pytest.param("{}", id="an empty object"),
]


@pytest.mark.parametrize("partial_strings", PARTIAL)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("text", DOCUMENTS)
def test_every_prefix_of_a_document(text, kind, partial_strings):
    every_prefix_agrees(encoded(text, kind), partial_strings)


@pytest.mark.parametrize("partial_strings", PARTIAL)
@pytest.mark.parametrize("kind", KINDS)
def test_every_prefix_of_a_real_document(kind, partial_strings):
    # One status of twitter.json as it stands in the file, 3 KB of escapes,
    # Japanese text and emoji: its every prefix, in UTF-8 every byte.
    text = first_member_text(corpus("twitter.json"), "statuses")
    assert len(text) > 2000
    every_prefix_agrees(encoded(text, kind), partial_strings)


@pytest.mark.parametrize(
    "name, kind, partial_strings",
    [
        pytest.param("twitter.json", str, True, id="twitter.json, str"),
        pytest.param("twitter.json", bytes, False, id="twitter.json, bytes, closed strings"),
        pytest.param("citm_catalog.json", bytes, True, id="citm_catalog.json, bytes"),
    ],
)
def test_a_whole_corpus_document_in_random_chunks(name, kind, partial_strings):
    raw = corpus(name).read_bytes()
    text = raw if kind is bytes else raw.decode()
    rng = random.Random(name)
    chunks = random_pieces(text, rng)
    parser, model = Parser(partial_strings=partial_strings), model_for(kind, partial_strings)
    # The whole value is compared at a sample of the chunks, so that the test
    # does not grow with the square of the document; state and closing after
    # every chunk.
    sampled = set(rng.sample(range(len(chunks)), 25))
    for n, chunk in enumerate(chunks):
        parser.feed(chunk)
        model.feed(chunk)
        assert (parser.state.name, parser.closing) == (model.state, model.closing), n
        if n in sampled:
            assert exact(parser.value) == exact(model.value), n
    assert closing_of(text) == "" == parser.closing
    assert exact(parser.finish()) == exact(json.loads(raw))


# --- generated documents ----------------------------------------------------------------

# Texts are written from trees whose objects are lists of members, so that
# keys repeat; the strings are dense in what escapes and UTF-8 make hard.
characters = st.one_of(
    st.sampled_from(list('"\\/\b\f\n\r\t\x00\x1f\x7f aé€😀\u2028\ud800\udc00\udbff\udfff')),
    st.characters(),
)
strings = st.text(characters, max_size=8)
keys = st.one_of(st.sampled_from(["a", "b", "é"]), strings)
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(-(10**30), 10**30),
    st.floats(allow_nan=False, allow_infinity=False),
    strings,
)
trees = st.recursive(
    scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=5).map(lambda items: ("array", items)),
        st.lists(st.tuples(keys, children), max_size=5).map(lambda members: ("object", members)),
    ),
    max_leaves=25,
)
layouts = st.fixed_dictionaries(
    {"ensure_ascii": st.booleans(), "space": st.sampled_from(["", " ", "\n  ", "\t", "\r\n"])}
)


def render(tree, layout):
    space = layout["space"]
    if isinstance(tree, tuple):
        kind, items = tree
        if kind == "array":
            inner = ("," + space).join(render(item, layout) for item in items)
            return "[" + space + inner + space + "]"
        inner = ("," + space).join(
            json.dumps(key, ensure_ascii=layout["ensure_ascii"])
            + space
            + ":"
            + space
            + render(value, layout)
            for key, value in items
        )
        return "{" + space + inner + space + "}"
    return json.dumps(tree, ensure_ascii=layout["ensure_ascii"])


def generated_text(draw, kind):
    layout = draw(layouts)
    tree = draw(trees)
    text = render(tree, layout)
    if kind is bytes:
        try:
            return text.encode()
        except UnicodeEncodeError:
            # A raw lone surrogate has no UTF-8 form; as an escape it has.
            return render(tree, {**layout, "ensure_ascii": True}).encode()
    return text


def cut(draw, text):
    cuts = sorted(draw(st.lists(st.integers(1, max(1, len(text) - 1)), max_size=12, unique=True)))
    return [text[a:b] for a, b in zip([0, *cuts], [*cuts, len(text)], strict=True) if a < b]


@settings(max_examples=100)
@given(st.data(), st.sampled_from([str, bytes]), st.booleans())
def test_generated_documents_in_chunks(data, kind, partial_strings):
    text = generated_text(data.draw, kind)
    chunks = cut(data.draw, text)
    stream_agrees(chunks, partial_strings)
    parser = Parser()
    parser.feed(text)
    assert exact(parser.finish()) == exact(json.loads(text))


@settings(max_examples=40)
@given(st.data(), st.sampled_from([str, bytes]), st.booleans())
def test_every_prefix_of_generated_documents(data, kind, partial_strings):
    every_prefix_agrees(generated_text(data.draw, kind), partial_strings)


# One character put into a valid text, or taken out: most such texts are
# malformed somewhere, some stay valid, and the parser must say which and where.
damage = st.sampled_from(list('"\\[]{},:- 0e.tfnNI\x01é') + ["\\u", "\\ud800", "1e", "tr"])


@settings(max_examples=150)
@given(st.data(), st.sampled_from([str, bytes]))
def test_damaged_documents(data, kind):
    text = generated_text(data.draw, str)
    at = data.draw(st.integers(0, len(text)), label="at")
    if data.draw(st.booleans(), label="insert"):
        text = text[:at] + data.draw(damage, label="put") + text[at:]
    else:
        text = text[:at] + text[at + 1 :]
    if kind is bytes:
        try:
            text = text.encode()
        except UnicodeEncodeError:
            text = text.encode(
                "utf-8", "surrogatepass"
            )  # an encoded surrogate is malformed UTF-8 too
    chunks = cut(data.draw, text)
    expected = outcome_of(model_for(kind), chunks)
    assert outcome_of(Parser(), chunks) == expected
    # The model against json.loads, which reads the same grammar but for
    # NaN and Infinity, which none of the damage spells. Its bytes it decodes
    # letting encoded surrogates through, which are not UTF-8: strictly
    # decoded first, they must have failed the model.
    try:
        decoded = text.decode() if kind is bytes else text
    except UnicodeDecodeError:
        assert expected[0] == "error"
        return
    if expected[0] == "value":
        assert exact(json.loads(decoded)) == expected[1]
    else:
        with pytest.raises(ValueError):
            json.loads(decoded)


def outcome_of(reader, chunks):
    """What feeding `chunks` to a parser or a model ends in: the final value,
    or the offset of the error, the call that raised it and what was shown
    then."""
    for n, chunk in enumerate(chunks):
        try:
            reader.feed(chunk)
        except (MalformedJSON, Malformed) as error:
            return "error", error.pos, n, exact(reader.value), state_name(reader)
    try:
        return "value", exact(reader.finish())
    except (MalformedJSON, Malformed) as error:
        return "error", error.pos, "finish", exact(reader.value), state_name(reader)


def state_name(reader):
    return reader.state if isinstance(reader.state, str) else reader.state.name


# --- complete documents -----------------------------------------------------------------

COMPLETE = [
    pytest.param(
        "[12345678901234567890123456789012345678901234567890, -98765432109876543210]", id="big ints"
    ),
    pytest.param("[" + "9" * 4300 + "]", id="an int at the digit limit"),
    pytest.param(
        "["
        + ", ".join(
            f"{sign}{digits[:size]}"
            for size in range(1, 20)
            for digits in ("1234567890123456789", "9" * 19, "1" + "0" * 18, "8" + "0" * 17 + "7")
            for sign in ("", "-")
        )
        + "]",
        id="ints of 1 to 19 digits",
    ),
    pytest.param(
        "[1e400, -1e400, 1e-400, -0.0, 0.0, -0, 1.5e-10, 0.1, 1.7976931348623157e308, 5e-324]",
        id="floats as json.loads reads them",
    ),
    pytest.param(
        "[0.30000000000000004, 2.2250738585072014e-308, 123456789012345678901234567890.0]",
        id="floats at their last digit",
    ),
    pytest.param('{"a": 1, "b": 2, "a": 3}', id="the last of a repeated key, in its first place"),
    pytest.param('{"a": [1], "a": {"b": 1, "b": [2]}}', id="repeated keys at two depths"),
    pytest.param(
        '["\\ud800", "\\udfff", "\\udbff\\udfff", "\\ud800\\ud800", "x\\udc00\\ud800y"]',
        id="lone surrogate escapes",
    ),
    pytest.param('{"\\ud800": "\\udc00"}', id="lone surrogate escapes in a key"),
    pytest.param("[" * 500 + "]" * 500, id="500 arrays deep"),
    pytest.param('{"a":' * 400 + "{}" + "}" * 400, id="400 objects deep"),
    pytest.param(
        '{"日本": "語", "emoji": "😀👍🏽", "mixed": "a\u00e9\u20ac\U0010ffff"}', id="unicode"
    ),
    pytest.param(
        '["\u0800\uffff\u3042\u3044\u3046", "\u65e5\u672c\u8a9ex\u3042\u00e9\u3044\U0001f600'
        '\u3046\u3048", "\u3042\\ud800\u3044\u3046\\udfff\u3048", '
        '"\u3042\u3044\u3046\u3048\u304a"]',
        id="runs of three-byte characters, odd and even, at the borders of their range",
    ),
    pytest.param('"\\u0000\\u001f\\u007f\\u0080\\uffff"', id="escapes at the borders of ranges"),
    pytest.param("true", id="true alone"),
    pytest.param("0", id="zero alone"),
    pytest.param(' \n"" ', id="an empty string in white space"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("text", COMPLETE)
def test_complete_document(text, kind):
    data = encoded(text, kind)
    wanted = exact(json.loads(text))
    for chunks in ([data], pieces(data, 1), pieces(data, 7)):
        parser = Parser()
        for chunk in chunks:
            parser.feed(chunk)
        assert exact(parser.finish()) == wanted
        assert parser.state is State.COMPLETE and parser.closing == ""


# --- malformed documents ----------------------------------------------------------------

# (text, pos): where a text stops being a prefix of JSON, worked out by hand;
# the model must agree, and so must the parser fed the text at once, a unit at
# a time and as UTF-8.
MALFORMED = [
    pytest.param("[1,]", 3, id="a closing bracket after a comma"),
    pytest.param("[1,,2]", 3, id="two commas"),
    pytest.param("[1 2]", 3, id="two values without a comma"),
    pytest.param("{,}", 1, id="a comma for a key"),
    pytest.param('{"a" 1}', 5, id="a value for a colon"),
    pytest.param('{"a":1,}', 7, id="a closing brace after a comma"),
    pytest.param("{1: 2}", 1, id="a number for a key"),
    pytest.param("[01]", 2, id="a digit after a leading zero"),
    pytest.param("[-]", 2, id="a minus alone"),
    pytest.param("[1.]", 3, id="a point without digits"),
    pytest.param("[1.e5]", 3, id="an exponent straight after the point"),
    pytest.param("[1e]", 3, id="an exponent without digits"),
    pytest.param("[1e+]", 4, id="an exponent's sign without digits"),
    pytest.param("[.5]", 1, id="a number that starts at its point"),
    pytest.param("[+1]", 1, id="a plus sign"),
    pytest.param("[1x", 2, id="a letter ends nothing"),
    pytest.param("[tru]", 4, id="a literal cut short by a bracket"),
    pytest.param("[nulx", 4, id="a literal misspelt"),
    pytest.param("True", 0, id="a capital letter"),
    pytest.param("truex", 4, id="a letter after a whole literal"),
    pytest.param("1 2", 2, id="a second top-level value"),
    pytest.param("[1]x", 3, id="a letter after the value"),
    pytest.param("[1]]", 3, id="a bracket that closes nothing"),
    pytest.param("]", 0, id="a bracket first"),
    pytest.param("[}", 1, id="a bracket of the other kind"),
    pytest.param('{"a": 1]', 7, id="an object closed by a bracket"),
    pytest.param("NaN", 0, id="NaN"),
    pytest.param("Infinity", 0, id="Infinity"),
    pytest.param("-Infinity", 1, id="minus Infinity"),
    pytest.param('{"a": [1, NaN]}', 10, id="NaN in an array"),
    pytest.param('"a\x01"', 2, id="a control character in a string"),
    pytest.param('"a\nb"', 2, id="a line feed in a string"),
    pytest.param('"\\x"', 2, id="an unknown escape"),
    pytest.param('"\\U0041"', 2, id="a capital U escape"),
    pytest.param('"\\u12g4"', 5, id="a letter in a unicode escape"),
    pytest.param('"\\ud83d\\x"', 8, id="an unknown escape after a high surrogate"),
    pytest.param('"\\ud83d\x01"', 7, id="a control character after a high surrogate"),
    pytest.param("'a'", 0, id="single quotes"),
    pytest.param("[1,\n  ]", 6, id="a second line"),
    pytest.param('["é€", x]', 7, id="after characters beyond ASCII"),
    pytest.param("[é]", 1, id="a character beyond ASCII outside a string"),
    pytest.param("\ufeff[]", 0, id="a byte order mark"),
    pytest.param("[\u00a0]", 1, id="white space that JSON does not take"),
    # Not malformed before the end: finish() says where the text stops.
    pytest.param("", 0, id="nothing"),
    pytest.param("\n \n", 3, id="white space only"),
    pytest.param("[1", 2, id="an open array"),
    pytest.param('{"a"', 4, id="a key without its value"),
    pytest.param('"ab\\', 4, id="an escape cut short"),
    pytest.param('"\\ud83d', 7, id="a high surrogate waiting"),
    pytest.param("nul", 3, id="a literal cut short"),
    pytest.param("-", 1, id="a minus alone at the top"),
    pytest.param("1.", 2, id="a point at the top"),
]


def failure(reader, chunks):
    """The error that feeding `chunks` and finishing raises, and the index of
    the call that raised it (len(chunks) for finish())."""
    for n, chunk in enumerate(chunks):
        try:
            reader.feed(chunk)
        except (MalformedJSON, Malformed) as error:
            return error, n
    try:
        reader.finish()
    except (MalformedJSON, Malformed) as error:
        return error, len(chunks)
    raise AssertionError("no error")


def line_and_column(data, pos):
    text = data.decode("latin-1") if isinstance(data, bytes) else data
    error = json.JSONDecodeError("x", text, pos)
    return error.lineno, error.colno


def malformed_agrees(data, pos, partial_strings=True):
    # The offset is where the text stops being a prefix of some JSON text.
    assert error_offset(data) == pos
    assert can_continue(data[:pos])
    assert len(data) == pos or not can_continue(data[: pos + 1])
    stopped_short = len(data) == pos
    for chunks in ([data], units(data) or [data], pieces(data, 3) or [data]):
        model, parser = (
            model_for(type(data), partial_strings),
            Parser(partial_strings=partial_strings),
        )
        _, model_call = failure(model, chunks)
        error, call = failure(parser, chunks)
        assert type(error) is MalformedJSON
        assert (error.pos, (error.lineno, error.colno)) == (pos, line_and_column(data, pos))
        # Raised by the feed of the chunk that holds the offending unit, or at
        # finish() for a text that only stopped short.
        assert call == model_call
        ends = [sum(len(c) for c in chunks[: n + 1]) for n in range(len(chunks))]
        assert call == (
            len(chunks) if stopped_short else next(n for n, end in enumerate(ends) if end > pos)
        )
        # What is shown is what the text before the offending unit shows.
        assert (exact(parser.value), parser.state.name) == (exact(model.value), model.state)
        assert parser.closing == closing_of(data[:pos])


@pytest.mark.parametrize("partial_strings", PARTIAL)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("text, pos", MALFORMED)
def test_malformed(text, pos, kind, partial_strings):
    # In UTF-8 the same unit fails, at the offset of its first byte.
    data, pos = (text, pos) if kind is str else (text.encode(), len(text[:pos].encode()))
    malformed_agrees(data, pos, partial_strings)


# (bytes, pos): UTF-8 fails at the first byte that no sequence can go on from.
BAD_UTF8 = [
    pytest.param(b'"\xff"', 1, id="a byte that is never in UTF-8"),
    pytest.param(b'"\x80"', 1, id="a continuation byte first"),
    pytest.param(b'"\xc0\xaf"', 1, id="a lead that is only ever overlong"),
    pytest.param(b'"\xc1\xbf"', 1, id="the other lead that is only ever overlong"),
    pytest.param(b'"\xe0\x80\xaf"', 2, id="an overlong three-byte form, at its second byte"),
    pytest.param(b'"\xf0\x80\x80\xaf"', 2, id="an overlong four-byte form, at its second byte"),
    pytest.param(b'"\xed\xa0\x80"', 2, id="a high surrogate in UTF-8"),
    pytest.param(b'"\xed\xbf\xbf"', 2, id="a low surrogate in UTF-8"),
    pytest.param(b'"\xf4\x90\x80\x80"', 2, id="above U+10FFFF"),
    pytest.param(b'"\xf5\x80\x80\x80"', 1, id="a lead above U+10FFFF"),
    pytest.param(b'"\xc3a"', 2, id="two bytes cut short, then ASCII"),
    pytest.param(b'"\xe2\x82"', 3, id="three bytes cut short by a quote"),
    pytest.param(b'"\xf0\x9f\x98a"', 4, id="four bytes cut short"),
    pytest.param(b'"\xc3\xa9\xa9"', 3, id="a continuation byte too many"),
    pytest.param(
        b'["\xc3\xa9", \xc3\xa9]', 7, id="a character outside a string, at its first byte"
    ),
    pytest.param(b'"\\\xc3\xa9"', 2, id="a character after a backslash"),
    pytest.param(b'"\\u12\xc3\xa9"', 5, id="a character in a unicode escape"),
    pytest.param(b'"\\ud83d\xff"', 7, id="a bad byte after a high surrogate"),
    pytest.param(b'"\\ud83d\xc3a"', 8, id="a character cut short after a high surrogate"),
    pytest.param(b'"ab\xc3', 4, id="the input ends inside a character"),
]


@pytest.mark.parametrize("partial_strings", PARTIAL)
@pytest.mark.parametrize("data, pos", BAD_UTF8)
def test_bad_utf8(data, pos, partial_strings):
    malformed_agrees(data, pos, partial_strings)


# --- deep, long, cut inside --------------------------------------------------------------

MILLION = 1_000_000


def depth(value, step):
    """How many containers deep `value` goes down `step` (no recursion: a
    million levels would exhaust the stack)."""
    levels = 0
    while isinstance(value, (list, dict)) and value:
        value = step(value)
        levels += 1
    return levels + isinstance(value, (list, dict))


@pytest.mark.parametrize(
    "opening, closing, step",
    [
        pytest.param("[", "]", lambda v: v[0], id="arrays"),
        pytest.param('{"a":', "}", lambda v: v["a"], id="objects"),
    ],
)
def test_a_million_levels(opening, closing, step):
    parser = Parser()
    for chunk in pieces(opening * MILLION, 65536):
        parser.feed(chunk)
    # Each level shows at its bracket; the innermost one is empty.
    assert depth(parser.value, step) == MILLION
    assert (parser.state, parser.closing) == (State.PARTIAL, closing * MILLION)
    inner = "[]" if opening == "[" else "{}"
    for chunk in pieces(inner + closing * MILLION, 65536):
        parser.feed(chunk)
    assert parser.state is State.COMPLETE and parser.closing == ""
    assert depth(parser.finish(), step) == MILLION + 1


# A megabyte of UTF-8: escapes, and characters of one to four bytes.
LONG = "".join(random.Random(7).choices('abcdefgh é€😀\\"\n', k=700_000))
LONG_JSON = json.dumps(LONG, ensure_ascii=False)


@pytest.mark.parametrize("kind", KINDS)
def test_a_long_string_in_chunks_of_every_size(kind):
    # Chunks of one byte to 4 KB; bytes chunks cut characters. State and
    # closing are compared after every chunk, the string (whose reading costs
    # its length) after every chunk of the first 64 KB and every 16th later.
    data = encoded("[" + LONG_JSON + "]", kind)
    assert len(LONG_JSON.encode()) > 1_000_000
    rng = random.Random(kind.__name__)
    parser, model = Parser(), model_for(kind)
    fed = 0
    for n, chunk in enumerate(
        random_pieces(data, rng, sizes=(1, 2, 3, 4, 5, 100, 1000, 4096, 4096))
    ):
        parser.feed(chunk)
        model.feed(chunk)
        fed += len(chunk)
        assert (parser.state.name, parser.closing) == (model.state, model.closing)
        if fed < 65536 or n % 16 == 0:
            assert parser.value == model.value
    assert parser.finish() == [LONG]


def test_a_long_string_without_partial_strings():
    parser = Parser(partial_strings=False)
    parser.feed('["')
    for chunk in pieces(LONG_JSON[1:-1], 4096):
        parser.feed(chunk)
        assert parser.value == []
    parser.feed('"')
    assert parser.value == [LONG]


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("[" + "7" * 10_000 + "]", id="an int in an array"),
        pytest.param("-" + "1" * 10_000, id="a top-level int, ended by finish()"),
        pytest.param("[1." + "3" * 10_000 + "e-5, 0]", id="a float of many digits"),
        pytest.param("[1e" + "0" * 9_999 + "1]", id="an exponent of many digits"),
    ],
)
@pytest.mark.parametrize("kind", KINDS)
def test_a_number_of_ten_thousand_digits(text, kind, no_digit_limit):
    data = encoded(text, kind)
    for size in (5, 997):
        stream_agrees(pieces(data, size))


ESCAPED = [
    pytest.param('["\\" \\\\ \\/ \\b \\f \\n \\r \\t"]', id="the short escapes"),
    pytest.param('["\\u0041\\u00e9\\u20ac\\uFFFF"]', id="unicode escapes"),
    pytest.param('["\\ud83d\\ude00\\uDBFF\\uDFFF"]', id="surrogate pairs"),
    pytest.param('["\\ud800x\\udc00\\ud83d\\u0041\\ud83d\\\\"]', id="lone surrogates"),
    pytest.param(
        '{"\\u00e9\\ud83d\\ude00": "é😀"}', id="escapes in a key, characters in the value"
    ),
]


@pytest.mark.parametrize("partial_strings", PARTIAL)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("text", ESCAPED)
def test_escapes_split_at_every_point(text, kind, partial_strings):
    data = encoded(text, kind)
    for at in range(1, len(data)):
        stream_agrees([data[:at], data[at:]], partial_strings)


# --- strings, keys and floats made whole ------------------------------------------------
#
# A string or key that arrives whole is made straight from its UTF-8: its
# kind (the str's width, 1, 2 or 4 bytes a character) is found from its
# widest lead byte, and runs of 16 bytes go at once. A str of a kind too wide
# is unequal to json.loads's, so == tells it; so does one character too many
# or too few at a run's end.


def widths(character):
    """Texts of `character` among ASCII at the lengths around a run of 16."""
    return [
        "a" * before + character + "b" * after
        for before, after in ((0, 0), (15, 0), (0, 15), (16, 16), (7, 30))
    ]


STRING_KINDS = [
    pytest.param("\x7f", id="the last ASCII character"),
    pytest.param("\x80", id="the first character of two bytes, one byte wide"),
    pytest.param("\xff", id="the last character one byte wide"),
    pytest.param("\u0100", id="the first character two bytes wide"),
    pytest.param("\u07ff", id="the last character of two bytes"),
    pytest.param("\u0800", id="the first character of three bytes"),
    pytest.param("\uffff", id="the last character two bytes wide"),
    pytest.param("\U00010000", id="the first character four bytes wide"),
    pytest.param("\U0010ffff", id="the last character"),
    pytest.param("\xe9\u20ac\U0001f600", id="one of each width, widest last"),
    pytest.param("\U0001f600\xe9", id="one of each width, widest first"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("character", STRING_KINDS)
def test_strings_and_keys_of_every_width(character, kind):
    texts = widths(character)
    document = json.dumps([{text: text} for text in texts], ensure_ascii=False)
    # The same with escapes, whose characters come as pieces of their own.
    escaped = json.dumps([{text: text} for text in texts])
    for text in (document, escaped):
        parser = Parser()
        parser.feed(encoded(text, kind))
        value = parser.finish()
        assert value == json.loads(text)
        assert [len(next(iter(member))) for member in value] == [len(t) for t in texts]


@pytest.mark.parametrize(
    "text",
    [
        pytest.param('["\\ud800", "\\udfff"]', id="lone surrogates alone"),
        pytest.param('["a\\ud83d' + "b" * 20 + '"]', id="a lone surrogate among ASCII"),
        pytest.param('["\\udbff\xff"]', id="a lone surrogate and a character one byte wide"),
        pytest.param('["\\ud800\U0010ffff\\udc00"]', id="lone surrogates around a wide one"),
        pytest.param('{"\\ud800\\ud800": 1}', id="two high surrogates in a key"),
    ],
)
def test_lone_surrogates_take_the_width_of_two_bytes(text):
    wanted = json.loads(text)
    for data in (text, json.dumps(wanted, ensure_ascii=False)):
        parser = Parser()
        parser.feed(data)
        assert parser.finish() == wanted


# Keys the cache must tell apart: of one length, equal at both ends and
# unequal in the middle, or equal but one byte in any place; and keys past any
# word's end. The cache gives one object for a key however often it comes.
KEY_LOOKALIKES = [
    pytest.param(["", "a", "b"], id="the empty key and one letter"),
    pytest.param(["abc", "axc", "abd", "xbc"], id="three letters"),
    pytest.param(["abcdefg", "abcXefg", "abcdeXg"], id="seven letters, one in the middle"),
    pytest.param(
        ["a" * 8 + "b" * 8, "a" * 7 + "x" + "b" * 8, "a" * 8 + "x" + "b" * 7], id="sixteen"
    ),
    pytest.param(
        ["a" * 12 + "x" + "a" * 12, "a" * 12 + "y" + "a" * 12, "a" * 25],
        id="twenty-five, one in the middle",
    ),
    pytest.param(["k" * n for n in range(1, 41)], id="every length to forty"),
    pytest.param(["é", "è", "ée", "éé" * 9, "éé" * 8 + "èé"], id="beyond ASCII"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("keys", KEY_LOOKALIKES)
def test_keys_that_look_alike(keys, kind):
    members = ", ".join(f"{json.dumps(key)}: {n}" for n, key in enumerate(keys))
    text = f"[{{{members}}}, {{{members}}}]"
    parser = Parser()
    parser.feed(encoded(text, kind))
    first, second = parser.finish()
    assert [first, second] == json.loads(text)
    assert all(a is b for a, b in zip(first, second, strict=True))
    # Each key where its elder sibling had another, at the same place: the
    # key that sibling had there is the one the parser tries first.
    for shape in (keys, keys[::-1]):
        text = json.dumps([{"id": n, key: n} for n, key in enumerate(shape)])
        parser = Parser()
        parser.feed(encoded(text, kind))
        assert parser.finish() == json.loads(text)


def test_more_keys_than_the_cache_keeps():
    keys = [f"key{n}" for n in range(20_000)]
    text = json.dumps([dict.fromkeys(keys, 0), dict.fromkeys(reversed(keys), 1)])
    parser = Parser()
    parser.feed(text)
    assert parser.finish() == json.loads(text)


# Floats that one multiplication or division gives exactly (a significand of
# at most 2^53, a power of ten of at most 22) are made so; every other one by
# the interpreter's conversion. Each must be float(text) to the last bit.
FLOATS = [
    pytest.param("0.0", id="zero"),
    pytest.param("-0.0", id="negative zero"),
    pytest.param("-0e-400", id="negative zero, an exponent beyond any power"),
    pytest.param("0.000000000000000000000000000001", id="many zeros before the digit"),
    pytest.param("9007199254740992.0", id="2^53"),
    pytest.param("9007199254740993.0", id="2^53 + 1, which rounds"),
    pytest.param("9007199254740993e-1", id="2^53 + 1 over ten"),
    pytest.param("1e22", id="the largest exact power"),
    pytest.param("1e23", id="the first inexact power"),
    pytest.param("1e-22", id="the smallest exact power"),
    pytest.param("1e-23", id="beyond it"),
    pytest.param("4.35679e-22", id="a division by 10^27"),
    pytest.param("123456789012345678.5", id="nineteen digits"),
    pytest.param("9223372036854775808.0", id="2^63 and a digit more, which 64 bits wrap to 0"),
    pytest.param("0." + "0" * 500 + "1", id="five hundred zeros after the point"),
    pytest.param("1234567890123456789012.5e-3", id="twenty-two digits"),
    pytest.param("0.1", id="one tenth"),
    pytest.param("2.2250738585072014e-308", id="the smallest normal"),
    pytest.param("5e-324", id="the smallest subnormal"),
    pytest.param("1.7976931348623157e308", id="the largest"),
    pytest.param("1e400", id="too large: infinite, as float() has it"),
    pytest.param("1E+2", id="a capital exponent with its sign"),
    pytest.param("9685.13", id="a score"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("number", FLOATS)
def test_floats_to_the_last_bit(number, kind):
    for text in (f"[{number}, -{number.lstrip('-')}]", number):
        parser = Parser()
        parser.feed(encoded(text, kind))
        got = parser.finish()
        wanted = json.loads(text)
        assert [float.hex(x) for x in (got if isinstance(got, list) else [got])] == [
            float.hex(x) for x in (wanted if isinstance(wanted, list) else [wanted])
        ]


@settings(max_examples=300)
@given(
    st.integers(0, 10**25),
    st.integers(0, 30),
    st.one_of(st.none(), st.integers(-330, 330)),
    st.booleans(),
)
def test_floats_as_float_reads_them(digits, point, exponent, negative):
    text = str(digits)
    text = text[: max(1, len(text) - point)] + "." + (text[max(1, len(text) - point) :] or "0")
    if exponent is not None:
        text += f"e{exponent}"
    if negative:
        text = "-" + text
    parser = Parser()
    parser.feed(f"[{text}]")
    assert float.hex(parser.finish()[0]) == float.hex(float(text))
