"""The native module against the reference on generated inputs: texts dense in
the characters that the scanner acts on, and cut-off JSON documents."""

import json

import kerbrin
from fixtures import MALFORMED, reference_closing_string
from hypothesis import assume, example, given
from hypothesis import strategies as st

# Everything the scanner acts on, many times over, so that escapes, strings
# and nesting come up often; then characters that must be passed over,
# including multi-byte ones whose UTF-8 bytes lie next to the significant ASCII
# ones, U+0000 and full-width brackets.
significant = st.sampled_from(list('"\\[]{}[{"\\'))
ordinary = st.sampled_from(list("a :,0\x00\n\té€😀\uff3b\uff3d\u2028\x7f"))
anything = st.characters(blacklist_categories=["Cs"])
dense_text = st.text(alphabet=st.one_of(significant, significant, ordinary, anything))

json_scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(allow_nan=False, allow_infinity=False),
    dense_text,
)
json_values = st.recursive(
    json_scalars,
    lambda children: st.lists(children) | st.dictionaries(dense_text, children),
    max_leaves=25,
)
json_documents = st.builds(
    lambda value, ensure_ascii, indent: json.dumps(value, ensure_ascii=ensure_ascii, indent=indent),
    json_values,
    st.booleans(),
    st.sampled_from([None, 0, 2]),
)


def native_outcome(function, input):
    """The result, or the malformed marker; anything else propagates."""
    try:
        return function(input)
    except Exception:
        raise
    except BaseException as raised:
        assert type(raised) is BaseException
        assert raised.args == (MALFORMED,)
        return MALFORMED


def reference_outcome(input):
    try:
        return reference_closing_string(input)
    except Exception:
        raise
    except BaseException:
        return MALFORMED


def check_against_reference(input):
    expected = reference_outcome(input)
    closing = native_outcome(kerbrin.get_closing_string_for_partial_json, input)
    completed = native_outcome(kerbrin.complete_json, input)
    assert closing == expected
    if expected == MALFORMED:
        assert completed == MALFORMED
    else:
        assert completed == input + closing
    return expected


@given(dense_text)
@example('["a\\')
@example('{"a": "\\"}')
@example("[\x00]")
def test_dense_text_matches_reference(input):
    check_against_reference(input)


@given(json_documents, st.data())
def test_prefix_of_a_document_matches_reference(document, data):
    cut = data.draw(st.integers(0, len(document)), label="cut")
    assert check_against_reference(document[:cut]) != MALFORMED


@given(json_documents)
def test_no_prefix_of_a_document_is_malformed(document):
    for cut in range(len(document) + 1):
        prefix = document[:cut]
        closing = kerbrin.get_closing_string_for_partial_json(prefix)
        assert kerbrin.complete_json(prefix) == prefix + closing
    # The whole document closes nothing and comes back as an exact copy.
    assert closing == ""
    assert kerbrin.complete_json(document) == document


@given(json_documents, st.data())
def test_completion_after_a_bracket_is_json(document, data):
    # Cut right after a bracket outside strings: whatever is open there is an
    # array or object with complete members, so closing it gives JSON again.
    # This holds whatever the reference says, so it also checks the reference.
    cuts = []
    in_string = escaped = False
    for index, c in enumerate(document):
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "[]{}":
            cuts.append(index + 1)
    assume(cuts)
    prefix = document[: data.draw(st.sampled_from(cuts), label="cut")]
    assert isinstance(json.loads(kerbrin.complete_json(prefix)), (list, dict))
