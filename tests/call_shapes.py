"""Every way a call of kerbrin's two functions can end, as a table shared by
the leak tests and the valgrind driver.

A shape is one call, made again and again: it must end the same way each time
(a result, or an exception of one type), and leave nothing behind. The objects
it passes are made once, here, so that their reference counts can be watched.
Shapes marked native call the function through the C API with arguments
Python code cannot make (a keyword name that is not a `str`, no argument
array, more positional values than parameters).
"""

import ctypes
import sys

import kerbrin
from fixtures import (
    RaisingStr,
    ResumingStr,
    ShownOtherwise,
    ShownWithSurrogate,
    Sub,
    native_failure_type,
    raising,
    with_qualname,
)

NATIVE_FAILURE = native_failure_type()


def _local_instance():
    class Inner:
        pass

    return Inner()


_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
# The keyword names go as a plain pointer, so that None can be null (a
# py_object None would pass the None object itself).
_vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]


class Shape:
    """One call: `function(*args, **kwargs)`, or for a native shape a
    vectorcall with `args` as the argument array (None for none at all),
    `positional` of them positional and `kwnames` naming the rest."""

    def __init__(
        self, name, args=(), kwargs=None, raises=None, native=False, positional=None, kwnames=None
    ):
        self.name = name
        self.args = args
        self.kwargs = kwargs or {}
        self.raises = raises
        self.native = native
        self.positional = len(args or ()) if positional is None else positional
        self.kwnames = kwnames
        if native and args is not None:
            self._array = (ctypes.py_object * max(len(args), 1))(*args)

    def call(self, function):
        if not self.native:
            return function(*self.args, **self.kwargs)
        array = None if self.args is None else ctypes.cast(self._array, ctypes.c_void_p)
        kwnames = None if self.kwnames is None else id(self.kwnames)
        return _vectorcall(function, array, self.positional, kwnames)

    def run(self, function):
        """Makes the call once; returns what it gave, or the exception's type."""
        try:
            return self.call(function)
        except BaseException as error:  # noqa: B036 - malformed input raises BaseException itself
            return type(error)

    def watched(self):
        """The objects whose reference counts the call must leave as they were."""
        objects = list(self.args or ()) + list(self.kwargs) + list(self.kwargs.values())
        if self.kwnames is not None:
            objects += [self.kwnames, *self.kwnames]
        objects += [type(o) for o in objects]
        if self.raises is not None:
            objects.append(self.raises)
        return objects


SHAPES = [
    Shape("result, positional", ('{"a": ["b',)),
    Shape("result, by keyword", kwargs={"input": '[1, {"k": [tr'}),
    Shape("result, empty", ("",)),
    Shape("result, non-ASCII", ('["é 漢 😀 ',)),
    Shape("result, str subclass", (Sub('{"a": "}'),)),
    Shape("result, keyword name a str subclass", kwargs={Sub("input"): "[["}),
    Shape("result, U+0000 inside", ('["\0',)),
    Shape("malformed: closed by the other kind", ("[}",), raises=BaseException),
    Shape("malformed: closes what is not open", ("[1, 2]]",), raises=BaseException),
    Shape("missing argument", raises=TypeError),
    Shape("too many positional values", ("[", "["), raises=TypeError),
    Shape("too many positional values and a keyword", ("[", "["), {"text": "["}, raises=TypeError),
    Shape("multiple values", ("[",), {"input": "["}, raises=TypeError),
    Shape("unexpected keyword", kwargs={"text": "["}, raises=TypeError),
    Shape("unexpected keyword after input", kwargs={"input": "[", "Input": "["}, raises=TypeError),
    Shape(
        "unexpected keyword with a lone surrogate", kwargs={"in\ud800put": "["}, raises=TypeError
    ),
    Shape("unexpected keyword, str subclass", kwargs={Sub("inpu"): "["}, raises=TypeError),
    Shape(
        "unexpected keyword whose str() is a new text",
        kwargs={ShownOtherwise("k"): "["},
        raises=TypeError,
    ),
    Shape(
        "unexpected keyword whose str() has a lone surrogate",
        kwargs={ShownWithSurrogate("k"): "["},
        raises=TypeError,
    ),
    # Large enough not to be one of the interpreter's shared small ints, so
    # that its reference count is the call's alone.
    Shape("int input", (10**30,), raises=TypeError),
    Shape("None input", (None,), raises=TypeError),
    Shape("bytes input", (b"[",), raises=TypeError),
    Shape("instance of a local class", (_local_instance(),), raises=TypeError),
    Shape("type whose __qualname__ is not a str", (with_qualname(lambda: 42),), raises=TypeError),
    Shape(
        "type whose __qualname__ raises",
        (with_qualname(raising(RuntimeError, "no name")),),
        raises=TypeError,
    ),
    Shape("lone surrogate in the input", ('["\ud800',), raises=UnicodeEncodeError),
    Shape(
        "native failure: keyword name whose str() raises",
        kwargs={RaisingStr("x"): "["},
        raises=NATIVE_FAILURE,
    ),
    Shape(
        "native failure resumed from __str__", kwargs={ResumingStr("x"): "["}, raises=NATIVE_FAILURE
    ),
    Shape(
        "native failure resumed from __qualname__",
        (with_qualname(raising(NATIVE_FAILURE, "no name")),),
        raises=NATIVE_FAILURE,
    ),
    Shape(
        "native: keyword name an int",
        ("[",),
        native=True,
        positional=0,
        kwnames=(5,),
        raises=TypeError,
    ),
    Shape("native: no argument array", None, native=True, positional=0, raises=TypeError),
    Shape(
        "native: positional count above the parameters",
        ("[", "{", "["),
        native=True,
        raises=TypeError,
    ),
    Shape("native: keyword input", ("[{",), native=True, positional=0, kwnames=("input",)),
]


def function(name):
    return getattr(kerbrin, name)


if __name__ == "__main__":
    # What each shape gives, for a look by hand.
    for shape in SHAPES:
        print(f"{shape.name}: {shape.run(kerbrin.complete_json)!r}", file=sys.stderr)
