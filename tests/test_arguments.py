"""How the two functions take their argument, and what they give for bad and
odd input: binding and its errors, odd keyword names, values that are not a
`str` (every builtin type, types with odd qualified names), `str` subclasses
with odd methods, lone surrogates and NUL characters, the native failures met
while an error is worded, and calls made again from inside a call. The shapes
only native callers can make are also in module/tests/bad_input_test.cpp."""

import _testcapi
import builtins
import re
import sys
import threading
import types

import kerbrin
import pytest
from fixtures import (
    FAILED_TYPE_NAME,
    MALFORMED,
    UNWRAPPED,
    RaisingStr,
    ResumingStr,
    ShownOtherwise,
    ShownWithSurrogate,
    Sub,
    native_failure_type,
    outcome,
    raising,
    run_in_fresh_interpreter,
    with_qualname,
)

NATIVE_FAILURE = native_failure_type()
REPLACED_SURROGATE = "\ufffd" * 3  # one lone surrogate, by maximal subparts of its bytes


class LyingStr(str):
    """A str subclass whose every method a module might be tempted to call
    lies: its text must be read as the object's own."""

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

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


def closing_or_completion(function, text, closing):
    return text + closing if function.__name__ == "complete_json" else closing


# --- binding -------------------------------------------------------------------


def call(*args, **kwargs):
    return args, kwargs


def binding(arguments, message, reason):
    args, kwargs = arguments
    return pytest.param(args, kwargs, message, id=reason)


MISSING = [
    binding(call(), "{f} missing 1 required positional argument: 'input'", "no arguments"),
]

TOO_MANY_POSITIONAL = [
    binding(call("a", "b"), "{f} takes 1 positional arguments but 2 were given", "two positional"),
    binding(
        call("a", "b", "c"), "{f} takes 1 positional arguments but 3 were given", "three positional"
    ),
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
    binding(
        call("a", input="b"),
        "{f} got multiple values for argument 'input'",
        "positional and keyword",
    ),
    binding(
        call(1, input=None),
        "{f} got multiple values for argument 'input'",
        "binding is reported before the type of the value",
    ),
    binding(
        call("x", **{LyingStr("input"): "y"}),
        "{f} got multiple values for argument 'input'",
        "a str subclass name matches by its text; the message shows the parameter's name",
    ),
]

UNEXPECTED_KEYWORD = [
    binding(
        call(text="x"),
        "{f} got an unexpected keyword argument 'text'",
        "only an unexpected keyword",
    ),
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
    binding(
        call(inpu="x"), "{f} got an unexpected keyword argument 'inpu'", "a prefix of the name"
    ),
    binding(
        call(inputs="x"), "{f} got an unexpected keyword argument 'inputs'", "the name and more"
    ),
    binding(
        call(**{"input\0": "x"}),
        "{f} got an unexpected keyword argument 'input\0'",
        "NUL after the name: the whole name is compared, not up to a NUL",
    ),
    binding(
        call(**{"\0input": "x"}),
        "{f} got an unexpected keyword argument '\0input'",
        "NUL before the name",
    ),
    binding(
        call(**{"\uff49nput": "x"}),
        "{f} got an unexpected keyword argument '\uff49nput'",
        "no Unicode normalization of the name",
    ),
    binding(
        call(**{"ｉｎｐｕｔ": "x"}),
        "{f} got an unexpected keyword argument 'ｉｎｐｕｔ'",
        "full-width letters",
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
        call(**{"\udfff": "x"}),
        "{f} got an unexpected keyword argument '" + REPLACED_SURROGATE + "'",
        "a lone low surrogate alone",
    ),
    binding(
        call(**{"a\udfffb\udc80": "x"}),
        "{f} got an unexpected keyword argument 'a"
        + REPLACED_SURROGATE
        + "b"
        + REPLACED_SURROGATE
        + "'",
        "each lone surrogate is replaced, the rest kept",
    ),
    binding(
        call(**{"in\ud800put": "x"}),
        "{f} got an unexpected keyword argument 'in" + REPLACED_SURROGATE + "put'",
        "a lone surrogate inside the parameter's name",
    ),
    binding(
        call(**{"\ud83d\ude00": "x"}),
        "{f} got an unexpected keyword argument '" + REPLACED_SURROGATE * 2 + "'",
        "in a str a surrogate pair is two lone surrogates, not one character",
    ),
    binding(
        call(**{"\ud83d\ude00\ud83d": "x"}),
        "{f} got an unexpected keyword argument '" + REPLACED_SURROGATE * 3 + "'",
        "a surrogate pair and a lone one",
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
        call(**{Sub("inputs"): "x"}),
        "{f} got an unexpected keyword argument 'inputs'",
        "a str subclass name",
    ),
    binding(
        call(**{ShownOtherwise("text"): "x"}),
        "{f} got an unexpected keyword argument 'shown-text'",
        "the name is shown as its str(), not by its own text",
    ),
    binding(
        call(**{LyingStr("text"): "x"}),
        "{f} got an unexpected keyword argument ']]]]'",
        "an __eq__ that says equal does not make a name match",
    ),
    binding(
        call(**{ShownWithSurrogate("x"): "y"}),
        "{f} got an unexpected keyword argument '<x" + REPLACED_SURROGATE + ">'",
        "a str() with a lone surrogate is shown with it replaced",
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
        pytest.param((), {Sub("input"): "[1"}, id="by a keyword of a str subclass"),
        pytest.param((), {LyingStr("input"): "[1"}, id="by a keyword whose methods lie"),
        pytest.param(
            (), {ShownOtherwise("input"): "[1"}, id="by a keyword whose str() is another text"
        ),
        pytest.param((), {RaisingStr("input"): "[1"}, id="by a keyword whose str() raises"),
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
    pytest.param(
        ("x",), (1,), "'int' object cannot be converted to 'str'", id="int name: no prefix"
    ),
    pytest.param(("x",), (None,), "'NoneType' object cannot be converted to 'str'", id="None name"),
    pytest.param(
        ("x",), (b"input",), "'bytes' object cannot be converted to 'str'", id="bytes name"
    ),
    pytest.param(
        ("x",),
        (outer_function(),),
        "'outer_function.<locals>.Inner' object cannot be converted to 'str'",
        id="name of a class in a function",
    ),
    pytest.param(
        ("x", "y"),
        ("input", "input"),
        "{f} got multiple values for argument 'input'",
        id="input twice by keyword",
    ),
    pytest.param(
        ("x", "y"),
        ("input", 1),
        "'int' object cannot be converted to 'str'",
        id="a good name, then a bad one",
    ),
    pytest.param(
        ("x", "y"),
        ("text", 1),
        "{f} got an unexpected keyword argument 'text'",
        id="keywords in order: unexpected first",
    ),
    pytest.param(
        ("x", "y"),
        (1, "text"),
        "'int' object cannot be converted to 'str'",
        id="keywords in order: bad name first",
    ),
    pytest.param(
        ("a", "b", "x"),
        (1,),
        "{f} takes 1 positional arguments but 2 were given",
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


# --- values that are not a str -------------------------------------------------


class Outer:
    class Nested:
        pass


class Renamed:
    pass


Renamed.__qualname__ = "somewhere.else.Renamed"


class NulInName:
    pass


NulInName.__qualname__ = "nul\0inside"


class NonAscii:
    pass


NonAscii.__qualname__ = "Ünïcödé.类"


class ClaimsToBeStr:
    """isinstance() says str; the module goes by the object's real type."""

    @property
    def __class__(self):
        return str


def conversion(value, type_name, reason):
    return pytest.param(value, type_name, id=reason)


ODD_VALUES = [
    conversion(1, "int", "int"),
    conversion(None, "NoneType", "None"),
    conversion(b"[1", "bytes", "bytes"),
    conversion(bytearray(b"[1"), "bytearray", "bytearray"),
    conversion(["[1"], "list", "list"),
    conversion(1.5, "float", "float"),
    conversion(object(), "object", "object"),
    conversion(str, "type", "the str type itself"),
    conversion(ClaimsToBeStr(), "ClaimsToBeStr", "__class__ claims str"),
]

ODD_QUALIFIED_NAMES = [
    conversion(
        outer_function(), "outer_function.<locals>.Inner", "class in a function: dotted qualname"
    ),
    conversion(Outer.Nested(), "Outer.Nested", "nested class"),
    conversion(Renamed(), "somewhere.else.Renamed", "assigned __qualname__"),
    conversion(NulInName(), "nul\0inside", "NUL in __qualname__"),
    conversion(NonAscii(), "Ünïcödé.类", "assigned non-ASCII __qualname__"),
    conversion(with_qualname(lambda: 42), FAILED_TYPE_NAME, "qualname that is not a str"),
    conversion(with_qualname(lambda: None), FAILED_TYPE_NAME, "qualname None"),
    conversion(with_qualname(lambda: b"bytes"), FAILED_TYPE_NAME, "qualname bytes"),
    conversion(
        with_qualname(raising(RuntimeError, "no")), FAILED_TYPE_NAME, "qualname lookup raises"
    ),
    conversion(with_qualname(raising(AttributeError, "no")), FAILED_TYPE_NAME, "qualname missing"),
    conversion(
        with_qualname(raising(KeyboardInterrupt)),
        FAILED_TYPE_NAME,
        "qualname lookup raises a BaseException",
    ),
    conversion(with_qualname(lambda: "bad\ud800"), FAILED_TYPE_NAME, "qualname without UTF-8 form"),
    conversion(
        with_qualname(lambda: RaisingStr("Sub.Name")),
        "Sub.Name",
        "qualname of a str subclass: its own text, not its str()",
    ),
    conversion(with_qualname(lambda: "Ünï'cøde"), "Ünï'cøde", "non-ASCII qualname unescaped"),
]


# --- a value of every builtin type ---


def _generator():
    yield


async def _coroutine():
    pass


async def _async_generator():
    yield


def _frame_and_traceback():
    try:
        raise ValueError
    except ValueError as error:
        return error.__traceback__.tb_frame, error.__traceback__


_frame, _traceback = _frame_and_traceback()
_coroutine_object = _coroutine()
_coroutine_object.close()  # never awaited, on purpose

# One instance of each builtin type that is not a str or an exception, by
# how to make it.
BUILTIN_INSTANCES = {
    "BuiltinImporter": builtins.__loader__(),  # the loader is the class
    "bool": True,
    "bytearray": bytearray(b"["),
    "bytes": b"[",
    "classmethod": classmethod(len),
    "complex": 1j,
    "dict": {"input": "["},
    "enumerate": enumerate("["),
    "filter": filter(None, "["),
    "float": 1.5,
    "frozenset": frozenset("["),
    "int": 0,
    "list": ["["],
    "map": map(str, "["),
    "memoryview": memoryview(b"["),
    "object": object(),
    "property": property(),
    "range": range(1),
    "reversed": reversed("["),
    "set": {"["},
    "slice": slice(1),
    "staticmethod": staticmethod(len),
    "super": super(int, 1),
    "tuple": ("[",),
    "type": str,  # the class str itself is an instance of type, not a str
    "zip": zip("["),
}
OTHER_INSTANCES = [
    None,
    NotImplemented,
    ...,
    _generator(),
    _coroutine_object,
    _async_generator(),
    lambda: None,
    len,
    "".join,
    [].append,
    object.__init__,
    int.__add__,
    str.__dict__["__add__"],
    dict.__dict__["fromkeys"],
    types.FunctionType.__dict__["__code__"],
    types.SimpleNamespace(),
    sys,
    _frame,
    _traceback,
    _frame.f_code,
    types.MappingProxyType({}),
    {}.keys(),
    {}.values(),
    {}.items(),
    iter(""),
    iter("é"),
    iter(b""),
    iter([]),
    iter(()),
    iter(set()),
    iter(range(1)),
    iter(lambda: 1, 2),
    list[int],
    int | str,
    (lambda: _frame).__closure__,
]

_EXCEPTION_ARGUMENTS = {
    UnicodeDecodeError: ("utf-8", b"\xff", 0, 1, "invalid start byte"),
    UnicodeEncodeError: ("utf-8", "\ud800", 0, 1, "surrogates not allowed"),
    UnicodeTranslateError: ("x", 0, 1, "no"),
    BaseExceptionGroup: ("group", [KeyboardInterrupt()]),
    ExceptionGroup: ("group", [ValueError()]),
}
BUILTIN_EXCEPTIONS = sorted(
    (v for v in vars(builtins).values() if isinstance(v, type) and issubclass(v, BaseException)),
    key=lambda t: t.__name__,
)

CATALOGUE = [
    conversion(value, type(value).__qualname__, "every builtin type: " + type(value).__qualname__)
    for value in [
        *BUILTIN_INSTANCES.values(),
        *OTHER_INSTANCES,
        *(t(*_EXCEPTION_ARGUMENTS.get(t, ())) for t in BUILTIN_EXCEPTIONS),
    ]
]


def test_every_builtin_type_is_in_the_catalogue():
    builtin_types = {v for v in vars(builtins).values() if isinstance(v, type)}
    plain = {t.__name__ for t in builtin_types if not issubclass(t, (BaseException, str))}
    assert plain == set(BUILTIN_INSTANCES)
    assert all(type(BUILTIN_INSTANCES[n]).__name__ == n for n in BUILTIN_INSTANCES if n != "type")


@pytest.mark.parametrize("value, type_name", ODD_VALUES + ODD_QUALIFIED_NAMES + CATALOGUE)
def test_value_of_the_wrong_type(kerbrin_function, value, type_name):
    message = f"argument 'input': '{type_name}' object cannot be converted to 'str'"
    for keywords in [None, {"input": value}]:
        with pytest.raises(BaseException) as raised:
            if keywords is None:
                kerbrin_function(value)
            else:
                kerbrin_function(**keywords)
        error = raised.value
        assert type(error) is TypeError
        assert error.args == (message,)
        assert error.__cause__ is None
        # The cause is set (to nothing) explicitly, which also suppresses the context.
        assert error.__suppress_context__ is True


class _ReentrantQualname(type):
    """Words the conversion error by calling the module again, for an instance
    of the same type, until the interpreter's recursion limit stops it. The
    lookup itself makes the call, so that each level adds one Python frame."""

    depth = 0

    def __getattribute__(cls, attribute):
        if attribute != "__qualname__":
            return type.__getattribute__(cls, attribute)
        _ReentrantQualname.depth += 1
        try:
            kerbrin.complete_json(cls())
        except TypeError as error:
            return f"wrapped({len(error.args[0])})"
        return "unreachable"


def test_a_qualified_name_that_calls_the_module_again_and_again(kerbrin_function):
    # Each level is a call of the module inside the wording of another's error;
    # a sanitizer makes native frames several times larger, so the levels get
    # a thread with room for them.
    Reentrant = _ReentrantQualname("Reentrant", (), {})
    _ReentrantQualname.depth = 0
    got = []
    threading.stack_size(256 << 20)
    try:
        thread = threading.Thread(target=lambda: got.append(outcome(kerbrin_function, Reentrant())))
        thread.start()
        thread.join()
    finally:
        threading.stack_size(0)
    ((error_type, (message,)),) = got
    assert error_type is TypeError
    assert re.fullmatch(
        r"argument 'input': 'wrapped\(\d+\)' object cannot be converted to 'str'", message
    )
    assert _ReentrantQualname.depth > 50  # the recursion went deep before it was stopped
    assert outcome(kerbrin_function, "[") == closing_or_completion(kerbrin_function, "[", "]")


# --- str subclasses as the input -----------------------------------------------


@pytest.mark.parametrize(
    "cls", [Sub, RaisingStr, ShownOtherwise, LyingStr], ids=lambda cls: cls.__name__
)
@pytest.mark.parametrize(
    "text, closing",
    [
        pytest.param('{"a": ["b', '"]}', id="open containers"),
        pytest.param("", "", id="empty"),
        pytest.param("[é", "]", id="non-ASCII"),
        pytest.param("[}", None, id="malformed"),
    ],
)
def test_str_subclass_gives_its_own_text(kerbrin_function, cls, text, closing):
    value = cls(text)
    wanted = (
        (BaseException, (MALFORMED,))
        if closing is None
        else closing_or_completion(kerbrin_function, text, closing)
    )
    for got in [
        outcome(kerbrin_function, value),
        outcome(kerbrin_function, keywords={"input": value}),
    ]:
        assert got == wanted
        assert type(got) is (tuple if closing is None else str)


calls_from_del = []


class CallsFromDel(str):
    def __del__(self):
        calls_from_del.append(kerbrin.complete_json('{"from": "__del__'))


class RaisesFromDel(str):
    def __del__(self):
        raise RuntimeError("from __del__")


def test_an_input_whose_del_calls_the_module(kerbrin_function):
    calls_from_del.clear()
    assert outcome(kerbrin_function, CallsFromDel("[[")) == closing_or_completion(
        kerbrin_function, "[[", "]]"
    )
    assert calls_from_del == ['{"from": "__del__"}']


def test_an_input_whose_del_raises(kerbrin_function, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: unraisable.append(report.exc_value))
    assert outcome(kerbrin_function, RaisesFromDel("[[")) == closing_or_completion(
        kerbrin_function, "[[", "]]"
    )
    assert [type(error) for error in unraisable] == [RuntimeError]


# --- lone surrogates and NUL characters in the input ---------------------------


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("\ud800", id="lone high surrogate alone"),
        pytest.param("\udfff", id="lone low surrogate alone"),
        pytest.param('["\udfff', id="inside a string, right after the quote"),
        pytest.param('["a\udc80', id="inside a string, after text"),
        pytest.param("[\ud800", id="after a bracket"),
        pytest.param("[\udc80]", id="outside a string"),
        pytest.param("\ud83d\ude00", id="a pair of surrogates as two characters"),
        pytest.param('{"a": "é\ud800漢"}', id="among non-ASCII"),
        pytest.param("]\ud800", id="after a malformed start: no scan happens"),
    ],
)
@pytest.mark.parametrize("cls", [str, Sub, LyingStr], ids=lambda cls: cls.__name__)
def test_lone_surrogate_raises_the_interpreters_error(kerbrin_function, text, cls):
    with pytest.raises(UnicodeEncodeError) as interpreters:
        str.encode(text, "utf-8")
    with pytest.raises(BaseException) as raised:
        kerbrin_function(cls(text))
    error = raised.value
    assert type(error) is UnicodeEncodeError
    assert error.args == interpreters.value.args
    assert "argument" not in str(error)
    assert error.__cause__ is None


@pytest.mark.parametrize(
    "text, closing",
    [
        pytest.param("", "", id="empty"),
        pytest.param("\0", "", id="U+0000 alone"),
        pytest.param("[\0", "]", id="U+0000 after a bracket"),
        pytest.param("[\0{\0", "}]", id="U+0000 between openers"),
        pytest.param('"\0', '"', id="U+0000 in a string"),
        pytest.param('["\\\0', '"]', id="U+0000 escaped"),
        pytest.param("\0" * 100 + "{", "}", id="many U+0000 before a bracket"),
        pytest.param('{"a\0b": "c\0', '"}', id="U+0000 in a key and a value"),
        pytest.param("[\0}", None, id="U+0000 before a malformed bracket"),
    ],
)
def test_whole_text_is_used(kerbrin_function, text, closing):
    wanted = (
        (BaseException, (MALFORMED,))
        if closing is None
        else closing_or_completion(kerbrin_function, text, closing)
    )
    assert outcome(kerbrin_function, text) == wanted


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


# --- native failures while an error is worded ----------------------------------


class NonStrFromStr(str):
    def __str__(self):
        return 42


@pytest.mark.parametrize(
    "args, keywords, message, reported",
    [
        pytest.param(
            (), {RaisingStr("x"): "["}, None, ["panicked at"], id="keyword name whose str() raises"
        ),
        pytest.param(
            (),
            {NonStrFromStr("x"): "["},
            None,
            ["panicked at"],
            id="keyword name whose str() returns an int",
        ),
        # Resumed, not reported again: the Python traceback stands for the report.
        pytest.param(
            (),
            {ResumingStr("x"): "["},
            UNWRAPPED,
            ["Python stack trace below:", "raised from __str__"],
            id="keyword name whose str() raises the failure type",
        ),
        pytest.param(
            (with_qualname(raising(NATIVE_FAILURE, "from __qualname__")),),
            {},
            UNWRAPPED,
            ["Python stack trace below:", "from __qualname__"],
            id="value whose __qualname__ raises the failure type",
        ),
    ],
)
def test_a_native_failure_while_an_error_is_worded(
    kerbrin_function, args, keywords, message, reported, capfd
):
    capfd.readouterr()
    got_type, got_args = outcome(kerbrin_function, *args, keywords=keywords)
    assert got_type is NATIVE_FAILURE and len(got_args) == 1
    if message is not None:
        assert got_args == (message,)
    err = capfd.readouterr().err
    for text in reported:
        assert text in err
    # The module keeps working.
    assert outcome(kerbrin_function, "[") == closing_or_completion(kerbrin_function, "[", "]")


# --- calls made again from inside a call ---------------------------------------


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
    result = run_in_fresh_interpreter(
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
    assert result["released"] == list(range(41))
    unexpected = "complete_json() got an unexpected keyword argument '{}'"
    assert result["messages"] == [unexpected.format(depth) for depth in range(40, 0, -1)] + [
        "get_closing_string_for_partial_json() got an unexpected keyword argument '0'",
        '[{"a"}]',
    ]
