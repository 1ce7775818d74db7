"""The closing-string rules as tables, run against the reference and the
native module alike (the `implementation` fixture)."""

import pytest
from fixtures import MALFORMED


def rows(*table):
    """(input, closing string, reason) rows as parameters with the reason as id."""
    return [pytest.param(input, closing, id=reason) for input, closing, reason in table]


NOTHING_OPEN = rows(
    ("", "", "empty text"),
    ("   ", "", "white space only"),
    ("123", "", "a bare number"),
    ("tru", "", "a cut-off literal outside any container"),
    ("\\", "", "a backslash outside a string is passed over"),
    ("a:b,c", "", "not JSON at all, but nothing opened"),
)

OPEN_CONTAINERS = rows(
    ('{"a": ["b', '"]}', "string inside an array inside an object"),
    ('[1, 2, {"k": [tr', "]}]", "cut-off literal, three levels"),
    ('{"a":', "}", "key without a value"),
    ('{"a": [1,', "]}", "trailing comma"),
    ("[[[[", "]]]]", "only openers"),
    ("[{[{", "}]}]", "alternating kinds, innermost first"),
    ("[1, -2.5e", "]", "half-written number"),
    ('[], {}, [{"a": 1}, ', "]", "closed containers before an open one"),
)

COMPLETE_DOCUMENTS = rows(
    ('{"a": [1, {"b": null}]}', "", "complete nested document"),
    ('"]"', "", "complete string holding a bracket"),
    ("[]", "", "empty array"),
    ('{"k": "v"} {"k2": ["x', '"]}', "second top-level value left open"),
)

STRINGS = rows(
    ('["a]", {"b": "}"}, ["c', '"]]', "brackets inside strings have no effect"),
    ('{"a": "}"', "}", "closing brace inside a closed string"),
    ('["a\\"b', '"]', "escaped quote keeps the string open"),
    ('["a\\\\"', "]", "escaped backslash, then the quote closes"),
    ('"ab\\\\\\"', '"', "escaped backslash then escaped quote"),
    ('["a\\', '"]', "ends right after a backslash: a single quote, nothing before it"),
    ('"\\', '"', "a string of only a backslash"),
    ('["\\u00', '"]', "a \\u escape consumes one character; hex digits are ordinary"),
    ('["\\[', '"]', "escaped bracket"),
    ('"', '"', "one double quote"),
    ('abc"', '"', "text before a string"),
    ('\\"', '"', "backslash outside a string, then the quote opens one"),
    ('""', "", "empty string"),
    ('"a" "b', '"', "second string left open"),
)

NON_ASCII = rows(
    ('["é', '"]', "two-byte character inside a string"),
    ('["😀', '"]', "four-byte character inside a string"),
    ('["\\é"', "]", "escaped two-byte character, then the quote closes"),
    ('["\\😀"', "]", "escaped four-byte character, then the quote closes"),
    ('["\\€]', '"]', "escaped three-byte character, the bracket is inside the string"),
    ("[\uff3b", "]", "a full-width bracket opens nothing"),
    ("\uff3d", "", "a full-width closing bracket closes nothing"),
    ("{é: [ü", "]}", "non-ASCII outside strings is passed over"),
    ("[\x00", "]", "U+0000 is an ordinary character"),
    ('["\x00', '"]', "U+0000 inside a string"),
    ("[\x00[", "]]", "the text goes on past U+0000"),
    ("\u2028[\x7f{", "}]", "line separator and DEL are ordinary"),
)


@pytest.mark.parametrize(
    "input, closing",
    NOTHING_OPEN + OPEN_CONTAINERS + COMPLETE_DOCUMENTS + STRINGS + NON_ASCII,
)
def test_present_result(implementation, input, closing):
    result = implementation.get_closing_string_for_partial_json(input)
    assert type(result) is str
    assert result == closing
    completed = implementation.complete_json(input)
    assert type(completed) is str
    assert completed == input + closing


EMPTY_STACK = [
    pytest.param("]", id="closing bracket with nothing open"),
    pytest.param("}", id="closing brace with nothing open"),
    pytest.param("[]]", id="one bracket too many"),
    pytest.param("{}}", id="one brace too many"),
    pytest.param("[1, 2]]", id="one bracket too many after values"),
    pytest.param('"a"]', id="closing bracket after a closed string"),
    pytest.param('\\"]"]', id="a backslash outside a string does not escape the quote"),
]

WRONG_KIND = [
    pytest.param("[}", id="array closed by a brace"),
    pytest.param("{]", id="object closed by a bracket"),
    pytest.param("[{]", id="inner object closed by a bracket"),
    pytest.param("[[}]", id="inner array closed by a brace"),
    pytest.param('{"a": [1}', id="array in an object closed by a brace"),
    pytest.param('["\\\\"}', id="after an escaped backslash the quote closes the string"),
    pytest.param("[\uff3d}", id="a full-width bracket does not close the array"),
]

STOPS_AT_FIRST_OFFENDER = [
    pytest.param(']"', id="the bracket is read before the string it would open"),
    pytest.param("][", id="an opener after the offender does not help"),
    pytest.param("}{", id="an opener after the offending brace does not help"),
    pytest.param('[}"ok"]', id="a valid rest does not help"),
    pytest.param("\x00]", id="U+0000 before the offender"),
    pytest.param("é]", id="non-ASCII before the offender"),
]


@pytest.mark.parametrize("input", EMPTY_STACK + WRONG_KIND + STOPS_AT_FIRST_OFFENDER)
@pytest.mark.parametrize("operation", ["get_closing_string_for_partial_json", "complete_json"])
def test_malformed(implementation, operation, input):
    with pytest.raises(BaseException) as raised:
        getattr(implementation, operation)(input)
    assert type(raised.value) is BaseException
    assert raised.value.args == (MALFORMED,)


@pytest.mark.parametrize("depth", [100_000, 1_000_000])
def test_deep_nesting(implementation, depth):
    # Nesting is bounded only by memory: no recursion, no limit of its own.
    input = "[{" * (depth // 2)
    expected = "}]" * (depth // 2)
    assert implementation.get_closing_string_for_partial_json(input) == expected
    assert implementation.complete_json(input) == input + expected
    assert implementation.complete_json(input + expected) == input + expected


def test_deep_nesting_inside_a_string(implementation):
    # Brackets in a long open string push nothing, however many there are.
    input = '["' + "[{" * 500_000
    assert implementation.get_closing_string_for_partial_json(input) == '"]'
