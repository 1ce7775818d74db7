"""A catalogue of bad and odd input: what each function gives for values of
every builtin type, types with odd qualified names, str subclasses with odd
methods, lone surrogates, NUL characters and odd keyword names. The shapes
only native callers can make are in module/tests/bad_input_test.cpp."""

import builtins
import re
import sys
import threading
import types

import pytest

import kerbrin
from call_shapes import NATIVE_FAILURE

FUNCTIONS = ("complete_json", "get_closing_string_for_partial_json")
UNWRAPPED = "Unwrapped panic from Python code"


@pytest.fixture(params=FUNCTIONS)
def name(request):
    return request.param


def call(function_name, *args, keywords=None):
    """The result, or the exception's type and args. Keyword arguments come as
    a dict, so that no name in it is ever matched against this function's own
    parameters (a name whose __eq__ lies would be)."""
    try:
        return getattr(kerbrin, function_name)(*args, **(keywords or {}))
    except BaseException as error:  # noqa: B036 - malformed input raises BaseException itself
        return type(error), error.args


def closing_or_completion(function_name, text, closing):
    return text + closing if function_name == "complete_json" else closing


def conversion_error(type_name):
    return TypeError, (f"argument 'input': '{type_name}' object cannot be converted to 'str'",)


# --- values of every builtin type --------------------------------------------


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

# One instance of each type that is not a str, by how to make it.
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
    None, NotImplemented, ..., _generator(), _coroutine_object, _async_generator(), lambda: None,
    len, "".join, [].append, object.__init__, int.__add__, str.__dict__["__add__"],
    dict.__dict__["fromkeys"], types.FunctionType.__dict__["__code__"], types.SimpleNamespace(),
    sys, _frame, _traceback, _frame.f_code, types.MappingProxyType({}), {}.keys(), {}.values(),
    {}.items(), iter(""), iter("é"), iter(b""), iter([]), iter(()), iter(set()), iter(range(1)),
    iter(lambda: 1, 2), list[int], int | str, (lambda: _frame).__closure__,
]


_EXCEPTION_ARGUMENTS = {
    UnicodeDecodeError: ("utf-8", b"\xff", 0, 1, "invalid start byte"),
    UnicodeEncodeError: ("utf-8", "\ud800", 0, 1, "surrogates not allowed"),
    UnicodeTranslateError: ("x", 0, 1, "no"),
    BaseExceptionGroup: ("group", [KeyboardInterrupt()]),
    ExceptionGroup: ("group", [ValueError()]),
}


def _exception_instance(cls):
    return cls(*_EXCEPTION_ARGUMENTS.get(cls, ()))


def test_every_builtin_type_is_in_the_catalogue():
    builtin_types = {v for v in vars(builtins).values() if isinstance(v, type)}
    plain = {t.__name__ for t in builtin_types if not issubclass(t, (BaseException, str))}
    assert plain == set(BUILTIN_INSTANCES)
    assert all(type(BUILTIN_INSTANCES[n]).__name__ == n for n in BUILTIN_INSTANCES if n != "type")


@pytest.mark.parametrize(
    "value",
    [*BUILTIN_INSTANCES.values(), *OTHER_INSTANCES,
     *(_exception_instance(t) for t in sorted(
         {v for v in vars(builtins).values() if isinstance(v, type) and issubclass(v, BaseException)},
         key=lambda t: t.__name__))],
    ids=lambda value: type(value).__qualname__)
def test_a_value_that_is_not_a_str_names_its_type(value, name):
    assert call(name, value) == conversion_error(type(value).__qualname__)
    assert call(name, keywords={"input": value}) == conversion_error(type(value).__qualname__)


def test_the_conversion_error_has_no_cause(name):
    with pytest.raises(TypeError) as caught:
        getattr(kerbrin, name)(1)
    assert caught.value.__cause__ is None


# --- types with odd qualified names ------------------------------------------


class Outer:
    class Nested:
        pass


def _local_class():
    class Inner:
        pass

    return Inner


class Renamed:
    pass


Renamed.__qualname__ = "somewhere.else.Renamed"


class NulInName:
    pass


NulInName.__qualname__ = "nul\0inside"


class NonAscii:
    pass


NonAscii.__qualname__ = "Ünïcödé.类"


class LoudStr(str):
    def __str__(self):
        raise AssertionError("the text of a qualified name is read, not its str()")


def _qualname_metaclass(qualname):
    # A class body cannot give a metaclass its own `__qualname__` (it would
    # name the metaclass), so the attribute lookup answers instead.
    def __getattribute__(cls, attribute):
        if attribute == "__qualname__":
            return qualname()
        return type.__getattribute__(cls, attribute)

    return type("Odd", (type,), {"__getattribute__": __getattribute__})


def _instance_of_metaclass(qualname):
    return _qualname_metaclass(qualname)("Odd", (), {})()


def _raise(error):
    raise error


class ClaimsToBeStr:
    """isinstance() says str; the module goes by the object's real type."""

    @property
    def __class__(self):
        return str


FAILED = "<failed to extract type name>"


@pytest.mark.parametrize("value, wanted", [
    pytest.param(Outer.Nested(), conversion_error("Outer.Nested"), id="nested class"),
    pytest.param(_local_class()(), conversion_error("_local_class.<locals>.Inner"), id="local class"),
    pytest.param(Renamed(), conversion_error("somewhere.else.Renamed"), id="assigned __qualname__"),
    pytest.param(NulInName(), conversion_error("nul\0inside"), id="NUL in __qualname__"),
    pytest.param(NonAscii(), conversion_error("Ünïcödé.类"), id="non-ASCII __qualname__"),
    pytest.param(ClaimsToBeStr(), conversion_error("ClaimsToBeStr"), id="__class__ claims str"),
    pytest.param(_instance_of_metaclass(lambda: 42), conversion_error(FAILED), id="__qualname__ an int"),
    pytest.param(_instance_of_metaclass(lambda: None), conversion_error(FAILED), id="__qualname__ None"),
    pytest.param(_instance_of_metaclass(lambda: b"bytes"), conversion_error(FAILED),
                 id="__qualname__ bytes"),
    pytest.param(_instance_of_metaclass(lambda: "lone\ud800"), conversion_error(FAILED),
                 id="__qualname__ with a lone surrogate"),
    pytest.param(_instance_of_metaclass(lambda: _raise(RuntimeError("no"))), conversion_error(FAILED),
                 id="__qualname__ raises"),
    pytest.param(_instance_of_metaclass(lambda: _raise(KeyboardInterrupt())), conversion_error(FAILED),
                 id="__qualname__ raises a BaseException"),
    pytest.param(_instance_of_metaclass(lambda: LoudStr("Sub.Class")), conversion_error("Sub.Class"),
                 id="__qualname__ a str subclass: its own text"),
    pytest.param(_instance_of_metaclass(lambda: _raise(NATIVE_FAILURE("from __qualname__"))),
                 (NATIVE_FAILURE, (UNWRAPPED,)), id="__qualname__ raises the failure type"),
])
def test_odd_qualified_names(value, wanted, name):
    assert call(name, value) == wanted


class _ReentrantQualname(type):
    """Words the conversion error by calling the module again, for an instance
    of the same type, until the interpreter's recursion limit stops it."""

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


def test_a_qualified_name_that_calls_the_module_again_and_again(name):
    # Each level is a call of the module inside the wording of another's error;
    # a sanitizer makes native frames several times larger, so the levels get
    # a thread with room for them.
    Reentrant = _ReentrantQualname("Reentrant", (), {})
    _ReentrantQualname.depth = 0
    got = []
    threading.stack_size(256 << 20)
    try:
        thread = threading.Thread(target=lambda: got.append(call(name, Reentrant())))
        thread.start()
        thread.join()
    finally:
        threading.stack_size(0)
    (error_type, (message,)), = got
    assert error_type is TypeError
    assert re.fullmatch(r"argument 'input': 'wrapped\(\d+\)' object cannot be converted to 'str'", message)
    assert _ReentrantQualname.depth > 50  # the recursion went deep before it was stopped
    assert call(name, "[") == closing_or_completion(name, "[", "]")


def test_the_failure_type_raised_from_python_code_shows_its_traceback(name, capfd):
    value = _instance_of_metaclass(lambda: _raise(NATIVE_FAILURE("from __qualname__")))
    assert call(name, value) == (NATIVE_FAILURE, (UNWRAPPED,))
    err = capfd.readouterr().err
    assert "Python stack trace below:" in err
    assert "from __qualname__" in err  # the traceback printed from Python


# --- str subclasses as the input ---------------------------------------------


class Sub(str):
    pass


class OtherText(str):
    def __str__(self):
        return "]]]"


class RaisingStr(str):
    def __str__(self):
        raise ValueError("no text")


class OddMethods(str):
    """Every method a module might be tempted to call, each lying."""

    def encode(self, *args, **kwargs):
        return b"]"

    def __len__(self):
        return 0

    def __iter__(self):
        return iter("]")

    def __getitem__(self, index):
        return "]"

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


calls_from_del = []


class CallsFromDel(str):
    def __del__(self):
        calls_from_del.append(kerbrin.complete_json('{"from": "__del__'))


class RaisesFromDel(str):
    def __del__(self):
        raise RuntimeError("from __del__")


@pytest.mark.parametrize("cls", [Sub, OtherText, RaisingStr, OddMethods],
                         ids=lambda cls: cls.__name__)
def test_a_str_subclass_is_read_by_its_own_text(cls, name):
    assert call(name, cls('{"a": ["b')) == closing_or_completion(name, '{"a": ["b', '"]}')
    assert call(name, keywords={"input": cls("[}")}) == (BaseException, ("The input JSON string is malformed.",))


def test_an_input_whose_del_calls_the_module(name):
    calls_from_del.clear()
    assert call(name, CallsFromDel("[[")) == closing_or_completion(name, "[[", "]]")
    assert calls_from_del == ['{"from": "__del__"}']


def test_an_input_whose_del_raises(name, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: unraisable.append(report.exc_value))
    assert call(name, RaisesFromDel("[[")) == closing_or_completion(name, "[[", "]]")
    assert [type(error) for error in unraisable] == [RuntimeError]


# --- lone surrogates and NUL characters in the input -------------------------


@pytest.mark.parametrize("text", [
    pytest.param("\ud800", id="alone"),
    pytest.param('["\udfff', id="inside a string"),
    pytest.param("[\udc80]", id="outside a string"),
    pytest.param("\ud83d\ude00", id="a pair of surrogates as two characters"),
    pytest.param('{"a": "é\ud800漢"}', id="among non-ASCII"),
    pytest.param("]\ud800", id="after a malformed bracket: the text has no UTF-8 form at all"),
])
@pytest.mark.parametrize("cls", [str, Sub], ids=["str", "subclass"])
def test_a_lone_surrogate_in_the_input_is_the_interpreters_encode_error(text, cls, name):
    with pytest.raises(UnicodeEncodeError) as wanted:
        str.encode(text, "utf-8")
    got = call(name, cls(text))
    assert got == (UnicodeEncodeError, wanted.value.args)


@pytest.mark.parametrize("text, closing", [
    pytest.param("\0", "", id="alone"),
    pytest.param("[\0", "]", id="after a bracket"),
    pytest.param('"\0', '"', id="in a string"),
    pytest.param('["\\\0', '"]', id="escaped"),
    pytest.param("\0" * 100 + "{", "}", id="many before"),
    pytest.param('{"a\0b": "c\0', '"}', id="in a key and a value"),
])
def test_nul_is_an_ordinary_character(text, closing, name):
    assert call(name, text) == closing_or_completion(name, text, closing)


def test_nul_before_a_malformed_bracket(name):
    assert call(name, "[\0}") == (BaseException, ("The input JSON string is malformed.",))


# --- keyword names -----------------------------------------------------------


class NamedOtherwise(str):
    def __str__(self):
        return "shown name"


class NonStrFromStr(str):
    def __str__(self):
        return 42


class SurrogateFromStr(str):
    def __str__(self):
        return "bad\udc80name"


class ResumingStr(str):
    def __str__(self):
        raise NATIVE_FAILURE("from __str__")


class EqualsInput(str):
    def __eq__(self, other):
        return other == "input"

    __hash__ = str.__hash__


reentered = []


class ReentersOnRelease(str):
    def __del__(self):
        reentered.append(kerbrin.get_closing_string_for_partial_json('[{"'))


class RendersReentering(str):
    # str() gives a new object that the module holds until its call ends; its
    # release runs Python code that calls the module again.
    def __str__(self):
        return ReentersOnRelease("released")


def unexpected(function_name, shown):
    return TypeError, (f"{function_name}() got an unexpected keyword argument '{shown}'",)


@pytest.mark.parametrize("keyword, shown", [
    pytest.param("in\ud800put", "in\ufffd\ufffd\ufffdput", id="lone surrogate"),
    pytest.param("\udfff", "\ufffd\ufffd\ufffd", id="lone low surrogate alone"),
    pytest.param("\ud83d\ude00", "\ufffd" * 6, id="two surrogates"),
    pytest.param("input\0", "input\0", id="NUL after input"),
    pytest.param("\0input", "\0input", id="NUL before input"),
    pytest.param("Input", "Input", id="capital I"),
    pytest.param("ｉｎｐｕｔ", "ｉｎｐｕｔ", id="full-width letters"),
    pytest.param("it's", "it's", id="single quote unescaped"),
    pytest.param(Sub("inputs"), "inputs", id="str subclass"),
    pytest.param(NamedOtherwise("x"), "shown name", id="str subclass shown by its str()"),
    pytest.param(SurrogateFromStr("x"), "bad\ufffd\ufffd\ufffdname", id="str() with a surrogate"),
    pytest.param(EqualsInput("other"), "other", id="__eq__ says input"),
])
def test_unexpected_keyword_names(keyword, shown, name):
    assert call(name, keywords={keyword: "["}) == unexpected(name, shown)


@pytest.mark.parametrize("keyword", [Sub("input"), NamedOtherwise("input"), RaisingStr("input"),
                                     OddMethods("input")],
                         ids=lambda keyword: type(keyword).__name__)
def test_a_str_subclass_named_input_binds_by_its_text(keyword, name):
    assert call(name, keywords={keyword: "[["}) == closing_or_completion(name, "[[", "]]")


@pytest.mark.parametrize("keyword, message, report", [
    pytest.param(RaisingStr("x"), None, "panicked at", id="str() raises"),
    pytest.param(NonStrFromStr("x"), None, "panicked at", id="str() returns an int"),
    # Resumed, not reported again: the Python traceback stands for the report.
    pytest.param(ResumingStr("x"), UNWRAPPED, "Python stack trace below:",
                 id="str() raises the failure type"),
])
def test_a_keyword_name_without_a_text_is_a_native_failure(keyword, message, report, name, capfd):
    got_type, got_args = call(name, keywords={keyword: "["})
    assert got_type is NATIVE_FAILURE and len(got_args) == 1
    if message is not None:
        assert got_args == (message,)
    assert report in capfd.readouterr().err
    assert call(name, "[") == closing_or_completion(name, "[", "]")  # the module keeps working


def test_a_release_at_the_end_of_a_call_that_calls_the_module_again(name):
    reentered.clear()
    assert call(name, keywords={RendersReentering("x"): "["}) == unexpected(name, "released")
    assert reentered == ['"}]']
