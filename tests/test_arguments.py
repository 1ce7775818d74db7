"""How the two functions take their argument: binding, the `str` they require,
and the errors a caller receives for everything else."""

import _testcapi
import pytest

import kerbrin
from conftest import MALFORMED, run_in_fresh_interpreter

REPLACED_SURROGATE = "\ufffd" * 3  # one lone surrogate, by maximal subparts of its bytes


def call(*args, **kwargs):
    return args, kwargs


def binding(arguments, message, reason):
    args, kwargs = arguments
    return pytest.param(args, kwargs, message, id=reason)


class TextKey(str):
    """A keyword name of a `str` subclass whose str() is another text."""

    def __str__(self):
        return "shown-" + str.__str__(self)

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


MISSING = [
    binding(call(), "{f} missing 1 required positional argument: 'input'", "no arguments"),
]

TOO_MANY_POSITIONAL = [
    binding(call("a", "b"), "{f} takes 1 positional arguments but 2 were given", "two positional"),
    binding(call("a", "b", "c"), "{f} takes 1 positional arguments but 3 were given", "three positional"),
    binding(
        call("a", "b", text=1),
        "{f} takes 1 positional arguments but 2 were given",
        "too many positional is found before an unexpected keyword",
    ),
    binding(
        call("a", "b", input="c"),
        "{f} takes 1 positional arguments but 2 were given",
        "too many positional is found before multiple values",
    ),
    binding(
        call(*[0] * 12),
        "{f} takes 1 positional arguments but 12 were given",
        "count of several digits",
    ),
]

MULTIPLE_VALUES = [
    binding(call("a", input="b"), "{f} got multiple values for argument 'input'", "positional and keyword"),
    binding(
        call(1, input=None),
        "{f} got multiple values for argument 'input'",
        "binding is reported before the type of the value",
    ),
    binding(
        call("x", **{TextKey("input"): "y"}),
        "{f} got multiple values for argument 'input'",
        "a str subclass name matches by its text; the message shows the parameter's name",
    ),
]

UNEXPECTED_KEYWORD = [
    binding(call(text="x"), "{f} got an unexpected keyword argument 'text'", "only an unexpected keyword"),
    binding(
        call(text="x", input="y"),
        "{f} got an unexpected keyword argument 'text'",
        "unexpected keyword before input",
    ),
    binding(
        call(input="y", text="x"),
        "{f} got an unexpected keyword argument 'text'",
        "unexpected keyword after input",
    ),
    binding(
        call(other=1, text="x"),
        "{f} got an unexpected keyword argument 'other'",
        "the first unexpected keyword is named",
    ),
    binding(call(Input="x"), "{f} got an unexpected keyword argument 'Input'", "case-sensitive"),
    binding(call(inpu="x"), "{f} got an unexpected keyword argument 'inpu'", "a prefix of the name"),
    binding(call(inputs="x"), "{f} got an unexpected keyword argument 'inputs'", "the name and more"),
    binding(
        call(**{"\uff49nput": "x"}),
        "{f} got an unexpected keyword argument '\uff49nput'",
        "no Unicode normalization of the name",
    ),
    binding(
        call(**{"it's": "x"}),
        "{f} got an unexpected keyword argument 'it's'",
        "a single quote stands unescaped",
    ),
    binding(
        call(**{'a"\\\nb': "x"}),
        "{f} got an unexpected keyword argument 'a\"\\\nb'",
        "quote, backslash and line break stand unescaped",
    ),
    binding(call(**{"": "x"}), "{f} got an unexpected keyword argument ''", "empty name"),
    binding(call(**{"é😀": "x"}), "{f} got an unexpected keyword argument 'é😀'", "non-ASCII name"),
    binding(
        call(**{"\ud800": "x"}),
        "{f} got an unexpected keyword argument '" + REPLACED_SURROGATE + "'",
        "a lone surrogate is shown as three replacement characters",
    ),
    binding(
        call(**{"a\udfffb\udc80": "x"}),
        "{f} got an unexpected keyword argument 'a" + REPLACED_SURROGATE + "b" + REPLACED_SURROGATE + "'",
        "each lone surrogate is replaced, the rest kept",
    ),
    binding(
        call(**{"\ud83d\ude00\ud83d": "x"}),
        "{f} got an unexpected keyword argument '" + REPLACED_SURROGATE * 3 + "'",
        "in a str a surrogate pair is two lone surrogates, not one character",
    ),
    binding(
        call(**{"input\ud800": "x"}),
        "{f} got an unexpected keyword argument 'input" + REPLACED_SURROGATE + "'",
        "a name with a surrogate never matches",
    ),
    binding(
        call(1, text="x"),
        "{f} got an unexpected keyword argument 'text'",
        "binding is reported before the type of the value",
    ),
    binding(
        call("\ud800", text="x"),
        "{f} got an unexpected keyword argument 'text'",
        "binding is reported before a value without UTF-8 form",
    ),
    binding(
        call("]", text="x"),
        "{f} got an unexpected keyword argument 'text'",
        "binding is reported before the malformed outcome",
    ),
    binding(
        call(**{TextKey("text"): "x"}),
        "{f} got an unexpected keyword argument 'shown-text'",
        "the name is shown as its str(), not by its own text",
    ),
]

BINDINGS = MISSING + TOO_MANY_POSITIONAL + MULTIPLE_VALUES + UNEXPECTED_KEYWORD


@pytest.mark.parametrize("args, kwargs, message", BINDINGS)
def test_binding_failure(kerbrin_function, args, kwargs, message):
    with pytest.raises(BaseException) as raised:
        kerbrin_function(*args, **kwargs)
    assert type(raised.value) is TypeError
    assert raised.value.args == (message.format(f=kerbrin_function.__name__ + "()"),)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param(("[1",), {}, id="positional"),
        pytest.param((), {"input": "[1"}, id="by keyword"),
        pytest.param((), {TextKey("input"): "[1"}, id="by a keyword of a str subclass"),
    ],
)
def test_binding_success(kerbrin_function, args, kwargs):
    expected = {"complete_json": "[1]", "get_closing_string_for_partial_json": "]"}
    assert kerbrin_function(*args, **kwargs) == expected[kerbrin_function.__name__]


def test_display_name_does_not_follow_the_binding():
    renamed = kerbrin.get_closing_string_for_partial_json

    class Holder:
        method = kerbrin.complete_json

    for callable_, display in [
        (renamed, "get_closing_string_for_partial_json()"),
        (Holder().method, "complete_json()"),
    ]:
        with pytest.raises(TypeError) as raised:
            callable_()
        assert str(raised.value) == display + " missing 1 required positional argument: 'input'"


def outer_function():
    class Inner:
        pass

    return Inner()


# Calls that only native code can make: keyword names that are not `str`, or
# the same name twice. `pyobject_vectorcall(f, values, names)` passes the
# last len(names) values as keyword values.
NATIVE_CALLS = [
    pytest.param(("x",), (1,), "'int' object cannot be converted to 'str'", id="int name: no prefix"),
    pytest.param(("x",), (None,), "'NoneType' object cannot be converted to 'str'", id="None name"),
    pytest.param(("x",), (b"input",), "'bytes' object cannot be converted to 'str'", id="bytes name"),
    pytest.param(
        ("x",), (outer_function(),), "'outer_function.<locals>.Inner' object cannot be converted to 'str'",
        id="name of a class in a function",
    ),
    pytest.param(
        ("x", "y"), ("input", "input"), "{f} got multiple values for argument 'input'", id="input twice by keyword"
    ),
    pytest.param(
        ("x", "y"), ("input", 1), "'int' object cannot be converted to 'str'", id="a good name, then a bad one"
    ),
    pytest.param(
        ("x", "y"), ("text", 1), "{f} got an unexpected keyword argument 'text'",
        id="keywords in order: unexpected first",
    ),
    pytest.param(
        ("x", "y"), (1, "text"), "'int' object cannot be converted to 'str'",
        id="keywords in order: bad name first",
    ),
    pytest.param(
        ("a", "b", "x"), (1,), "{f} takes 1 positional arguments but 2 were given",
        id="positional count before names",
    ),
]


@pytest.mark.parametrize("values, names, message", NATIVE_CALLS)
def test_native_call(kerbrin_function, values, names, message):
    with pytest.raises(BaseException) as raised:
        _testcapi.pyobject_vectorcall(kerbrin_function, values, names)
    assert type(raised.value) is TypeError
    assert raised.value.args == (message.format(f=kerbrin_function.__name__ + "()"),)
    assert raised.value.__cause__ is None


class QualnameOf(type):
    """A metaclass whose classes report `__qualname__` as the class body says,
    whatever that is."""

    def __getattribute__(cls, name):
        if name == "__qualname__":
            found = type.__getattribute__(cls, "__dict__").get("reported_qualname")
            if isinstance(found, Exception):
                raise found
            return found
        return type.__getattribute__(cls, name)


def reporting(qualname):
    return QualnameOf("Reporting", (), {"reported_qualname": qualname})()


class OtherStr(str):
    """A `str` subclass whose str() is some other text."""

    def __str__(self):
        return "other text"


CONVERSIONS = [
    pytest.param(1, "int", id="int"),
    pytest.param(None, "NoneType", id="None"),
    pytest.param(b"[1", "bytes", id="bytes"),
    pytest.param(bytearray(b"[1"), "bytearray", id="bytearray"),
    pytest.param(["[1"], "list", id="list"),
    pytest.param(1.5, "float", id="float"),
    pytest.param(object(), "object", id="object"),
    pytest.param(str, "type", id="the str type itself"),
    pytest.param(outer_function(), "outer_function.<locals>.Inner", id="class in a function: dotted qualname"),
    pytest.param(reporting(42), "<failed to extract type name>", id="qualname that is not a str"),
    pytest.param(reporting(None), "<failed to extract type name>", id="qualname None"),
    pytest.param(reporting(RuntimeError("no")), "<failed to extract type name>", id="qualname lookup raises"),
    pytest.param(reporting(AttributeError("no")), "<failed to extract type name>", id="qualname missing"),
    pytest.param(reporting("bad\ud800"), "<failed to extract type name>", id="qualname without UTF-8 form"),
    pytest.param(reporting(OtherStr("Sub.Name")), "Sub.Name", id="qualname of a str subclass: its own text"),
    pytest.param(reporting("Ünï'cøde"), "Ünï'cøde", id="non-ASCII qualname unescaped"),
]


@pytest.mark.parametrize("value, type_name", CONVERSIONS)
def test_value_of_the_wrong_type(kerbrin_function, value, type_name):
    with pytest.raises(TypeError) as raised:
        kerbrin_function(value)
    error = raised.value
    assert type(error) is TypeError
    assert error.args == (f"argument 'input': '{type_name}' object cannot be converted to 'str'",)
    assert error.__cause__ is None
    # The cause is set (to nothing) explicitly, which also suppresses the context.
    assert error.__suppress_context__ is True


def test_wrong_type_by_keyword_gets_the_same_message(kerbrin_function):
    with pytest.raises(TypeError) as raised:
        kerbrin_function(input=7)
    assert str(raised.value) == "argument 'input': 'int' object cannot be converted to 'str'"


class OwnText(str):
    def __str__(self):
        return "]]]]"

    def __repr__(self):
        return "]]]]"

    def __iter__(self):
        return iter("]]]]")

    def __len__(self):
        return 0

    def __getitem__(self, index):
        return "]"

    def encode(self, *args, **kwargs):
        return b"]]]]"


@pytest.mark.parametrize(
    "text, closing",
    [
        pytest.param(OwnText('{"a": ["b'), '"]}', id="overridden methods are not used"),
        pytest.param(OtherStr(""), "", id="empty"),
        pytest.param(OtherStr("[é"), "]", id="non-ASCII"),
    ],
)
def test_str_subclass_gives_its_own_text(text, closing):
    own = str.__str__(text)
    closing_string = kerbrin.get_closing_string_for_partial_json(text)
    completed = kerbrin.complete_json(text)
    assert type(closing_string) is str and closing_string == closing
    assert type(completed) is str and completed == own + closing


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("\ud800", id="lone high surrogate"),
        pytest.param("\udfff", id="lone low surrogate"),
        pytest.param('["a\udc80', id="surrogate after text"),
        pytest.param("]\ud800", id="surrogate after a malformed start: no scan happens"),
        pytest.param(OtherStr("[\ud800"), id="in a str subclass"),
    ],
)
def test_lone_surrogate_raises_the_interpreters_error(kerbrin_function, text):
    with pytest.raises(UnicodeEncodeError) as raised:
        kerbrin_function(text)
    with pytest.raises(UnicodeEncodeError) as interpreters:
        str.encode(text, "utf-8")
    error = raised.value
    assert type(error) is UnicodeEncodeError
    assert error.args == interpreters.value.args
    assert "argument" not in str(error)
    assert error.__cause__ is None


@pytest.mark.parametrize(
    "text, closing",
    [
        pytest.param("", "", id="empty"),
        pytest.param("\x00", "", id="U+0000 alone"),
        pytest.param("[\x00{\x00", "}]", id="U+0000 between openers"),
        pytest.param('"\x00', '"', id="U+0000 in a string"),
    ],
)
def test_whole_text_is_used(text, closing):
    assert kerbrin.get_closing_string_for_partial_json(text) == closing
    assert kerbrin.complete_json(text) == text + closing


def test_malformed_is_base_exception_itself(kerbrin_function):
    with pytest.raises(BaseException) as raised:
        try:
            kerbrin_function("[}")
        except Exception:
            pytest.fail("the malformed outcome must pass `except Exception`")
    error = raised.value
    assert type(error) is BaseException
    assert error.args == (MALFORMED,)
    assert str(error) == MALFORMED
    assert error.__cause__ is None


class Reentrant(str):
    """A text whose release calls the module again."""

    log = []
    depth = 0

    def __del__(self):
        log = Reentrant.log
        log.append(("closing", kerbrin.get_closing_string_for_partial_json('{"a": ["b')))
        log.append(("complete", kerbrin.complete_json("[1, {")))
        try:
            kerbrin.complete_json("]")
        except BaseException as malformed:
            log.append(("malformed", malformed.args))
        if Reentrant.depth < 2:
            # Once more from inside: the scope of this call opens inside the
            # closing of the outer one.
            Reentrant.depth += 1
            try:
                kerbrin.complete_json("x", **{ShownAsReentrant("deeper"): 1})
            except TypeError as error:
                log.append(("inner", str(error)))


class ShownAsReentrant(str):
    def __str__(self):
        # The only reference to this object is the one the call takes for
        # its message; it goes when the call's scope closes.
        return Reentrant("rendered-" + str.__str__(self))


def test_reentrant_call_from_a_deallocation():
    for _ in range(3):
        Reentrant.log = []
        Reentrant.depth = 0
        with pytest.raises(TypeError) as raised:
            kerbrin.get_closing_string_for_partial_json("x", **{ShownAsReentrant("zz"): 1})
        assert type(raised.value) is TypeError
        assert str(raised.value) == (
            "get_closing_string_for_partial_json() got an unexpected keyword argument 'rendered-zz'"
        )
        round_ = [
            ("closing", '"]}'),
            ("complete", "[1, {}]"),
            ("malformed", (MALFORMED,)),
        ]
        # Each release logs its round, then makes a call whose own release
        # (and round) comes while that call's scope closes, before the call
        # returns its error to the release that made it.
        assert Reentrant.log == round_ * 3 + [
            ("inner", "complete_json() got an unexpected keyword argument 'rendered-deeper'"),
            ("inner", "complete_json() got an unexpected keyword argument 'rendered-deeper'"),
        ]


def test_reentrant_chain_while_the_scope_record_grows():
    # In a fresh process the per-thread record of temporaries is small, so
    # the calls nested in the releases make it grow while the outer scopes
    # are still closing: each must go on correctly from where it was. The
    # depth stays below 50, where the interpreter starts to defer nested
    # deallocations (its trashcan) and so changes the order of the releases.
    outcome = run_in_fresh_interpreter(
        """
        import json
        import kerbrin

        DEPTH = 40
        released, messages = [], []

        class Reentrant(str):
            def __del__(self):
                depth = int(str.__str__(self))
                released.append(depth)
                if depth < DEPTH:
                    try:
                        kerbrin.complete_json("x", **{Shown(str(depth + 1)): 1})
                    except TypeError as error:
                        messages.append(str(error))

        class Shown(str):
            def __str__(self):
                return Reentrant(str.__str__(self))

        try:
            kerbrin.get_closing_string_for_partial_json("x", **{Shown("0"): 1})
        except TypeError as error:
            messages.append(str(error))
        messages.append(kerbrin.complete_json('[{"a'))
        print(json.dumps({"released": released, "messages": messages}))
        """
    )
    assert outcome["released"] == list(range(41))
    unexpected = "complete_json() got an unexpected keyword argument '{}'"
    assert outcome["messages"] == [unexpected.format(depth) for depth in range(40, 0, -1)] + [
        "get_closing_string_for_partial_json() got an unexpected keyword argument '0'",
        '[{"a"}]',
    ]
