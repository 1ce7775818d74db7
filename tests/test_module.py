"""What the module object shows: its attributes, its functions' descriptions,
its refusal to be initialized twice, and the one symbol its library exports."""

import inspect
import re
import shutil
import subprocess
import sys
import types

import kerbrin
import pytest
from fixtures import run_in_fresh_interpreter

FUNCTION_NAMES = ["complete_json", "get_closing_string_for_partial_json"]

# What every module gets from the interpreter, plus the file name that the
# import system records for an extension module.
IMPORT_SYSTEM_ATTRIBUTES = set(vars(types.ModuleType("probe"))) | {"__file__"}


def test_all_is_the_list_of_both_names_in_order():
    assert type(kerbrin.__all__) is list
    assert kerbrin.__all__ == FUNCTION_NAMES
    assert all(type(name) is str for name in kerbrin.__all__)


def test_star_import_binds_exactly_both_functions():
    namespace = {}
    exec("from kerbrin import *", namespace)
    del namespace["__builtins__"]
    assert namespace == {name: getattr(kerbrin, name) for name in FUNCTION_NAMES}


def test_no_attributes_besides_the_import_systems_and_three():
    assert set(vars(kerbrin)) == IMPORT_SYSTEM_ATTRIBUTES | {"__all__", *FUNCTION_NAMES}
    assert kerbrin.__name__ == "kerbrin"


def test_docstring_is_one_sentence_about_a_cpp_module():
    doc = kerbrin.__doc__
    assert type(doc) is str
    assert doc.endswith(".")
    # One sentence: no sentence end before the last character, one line.
    assert not re.search(r"[.!?](\s|$)", doc[:-1]), doc
    assert "\n" not in doc
    assert "Python module" in doc
    assert "C++" in doc


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_function_presents_itself(name):
    function = getattr(kerbrin, name)
    assert type(function) is types.BuiltinFunctionType
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__doc__ == f"Export {name} to Python."
    assert function.__text_signature__ == "(input)"
    assert function.__self__ is kerbrin
    assert function.__module__ == "kerbrin"


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_signature_has_the_one_parameter_input(name):
    parameters = list(inspect.signature(getattr(kerbrin, name)).parameters.values())
    assert [(p.name, p.kind, p.default) for p in parameters] == [
        ("input", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty)
    ]


def test_first_import_in_a_fresh_process():
    outcome = run_in_fresh_interpreter(
        """
        import json, sys
        import kerbrin
        print(json.dumps({
            "pending": sys.exc_info()[0] is not None,
            "all": kerbrin.__all__,
            "completed": kerbrin.complete_json('{"a": ["b'),
        }))
        """
    )
    assert outcome == {"pending": False, "all": FUNCTION_NAMES, "completed": '{"a": ["b"]}'}


# Every later attempt reports its ImportError here; the module of the first
# import must go on working after them.
REFUSALS = """
import importlib, json, sys

def attempt(how):
    try:
        how()
    except ImportError as refused:
        return [type(refused).__qualname__, str(refused), refused.__cause__ is None,
                "kerbrin" in sys.modules]
    return "initialized again"

def first_module_works(module):
    return [module.complete_json('["a'), module.get_closing_string_for_partial_json("{[")]
"""


def assert_once_per_process_refusal(refusals):
    messages = set()
    for refusal in refusals:
        assert refusal != "initialized again"
        kind, message, no_cause, left_in_sys_modules = refusal
        assert kind == "ImportError"
        assert no_cause
        assert not left_in_sys_modules
        messages.add(message)
    # Every attempt is refused the same way.
    assert len(messages) == 1
    (message,) = messages
    # One sentence without a final full stop, about initialization once per
    # interpreter process.
    assert not message.endswith(".")
    assert not re.search(r"[.!?](\s|$)", message), message
    assert "\n" not in message
    assert "once per interpreter process" in message
    assert "initialized" in message


def test_reimport_after_removal_from_sys_modules_is_refused():
    outcome = run_in_fresh_interpreter(
        REFUSALS
        + """
import kerbrin
first = kerbrin
del sys.modules["kerbrin"]
refusals = []
refusals.append(attempt(lambda: __import__("kerbrin")))
refusals.append(attempt(lambda: importlib.import_module("kerbrin")))
def import_statement():
    import kerbrin
refusals.append(attempt(import_statement))
refusals.append(attempt(lambda: __import__("kerbrin")))
print(json.dumps({
    "refusals": refusals,
    "works": first_module_works(first),
    "all": first.__all__,
    "self": first.complete_json.__self__ is first,
}))
"""
    )
    assert len(outcome["refusals"]) == 4
    assert_once_per_process_refusal(outcome["refusals"])
    assert outcome["works"] == ['["a"]', "]}"]
    assert outcome["all"] == FUNCTION_NAMES
    assert outcome["self"] is True


def subinterpreter_runner():
    """Code defining `in_subinterpreter(source)`, which runs `source` in a new
    sub-interpreter and returns what it wrote to the fd named `result_fd`."""
    return """
import os
from _testcapi import run_in_subinterp

def in_subinterpreter(source):
    read_end, write_end = os.pipe()
    status = run_in_subinterp(source.replace("result_fd", str(write_end)))
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        written = pipe.read().decode()
    assert status == 0, status
    return json.loads(written)

SUB_IMPORT = '''
import json, os, sys
try:
    import kerbrin
except ImportError as refused:
    outcome = [type(refused).__qualname__, str(refused), refused.__cause__ is None,
               "kerbrin" in sys.modules]
else:
    outcome = ["imported", kerbrin.complete_json("[{")]
os.write(result_fd, json.dumps(outcome).encode())
'''
"""


def test_import_in_a_subinterpreter_is_refused():
    outcome = run_in_fresh_interpreter(
        REFUSALS
        + subinterpreter_runner()
        + """
import kerbrin
refusals = [in_subinterpreter(SUB_IMPORT), in_subinterpreter(SUB_IMPORT)]
# The main interpreter's own second attempt is refused with the same words.
del sys.modules["kerbrin"]
refusals.append(attempt(lambda: __import__("kerbrin")))
print(json.dumps({"refusals": refusals, "works": first_module_works(kerbrin)}))
"""
    )
    assert_once_per_process_refusal(outcome["refusals"])
    assert outcome["works"] == ['["a"]', "]}"]


@pytest.mark.skipif(
    sys.version_info >= (3, 13),
    reason="3.13 refuses kerbrin in a legacy sub-interpreter even"
    " when it is the first import: test_newer_interpreters.py",
)
def test_first_initialization_in_a_subinterpreter_leaves_none_for_the_main_one():
    # The limit is per process, not per interpreter.
    outcome = run_in_fresh_interpreter(
        REFUSALS
        + subinterpreter_runner()
        + """
first = in_subinterpreter(SUB_IMPORT)
refusals = [attempt(lambda: __import__("kerbrin")), in_subinterpreter(SUB_IMPORT)]
print(json.dumps({"first": first, "refusals": refusals}))
"""
    )
    assert outcome["first"] == ["imported", "[{}]"]
    assert_once_per_process_refusal(outcome["refusals"])


def test_only_the_init_entry_is_exported():
    nm = shutil.which("nm")
    assert nm is not None, "nm (binutils) is needed to list the library's symbols"
    listing = subprocess.run(
        [nm, "-D", "--defined-only", kerbrin.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    # Each line is "address type name"; the name may carry a @version suffix.
    symbols = [line.split()[-1].split("@")[0] for line in listing.splitlines() if line.strip()]
    assert symbols == ["PyInit_kerbrin"], listing


# Every interpreter function and variable the module may use. The module
# faces the interpreter only through these; a new call (or a macro that
# expands to one, on some version) must be a decision, not an accident.
INTERPRETER_INTERFACE = {
    "PyModule_Create2",
    "PyModule_GetName",
    "PyCMethod_New",
    "PyObject_GetAttr",
    "PyObject_SetAttr",
    "PyErr_GivenExceptionMatches",
    "PyList_New",
    "PyList_Append",
    "PyUnicode_InternInPlace",
    "PyUnicode_FromStringAndSize",
    "PyUnicode_AsUTF8AndSize",
    "PyObject_Str",
    "PyUnicode_AsEncodedString",
    "PyBytes_AsString",
    "PyBytes_Size",
    "PyException_GetCause",
    "PyException_SetCause",
    "PyErr_Fetch",
    "PyErr_Restore",
    "PyErr_NormalizeException",
    "PyErr_NewExceptionWithDoc",
    "PyTuple_New",
    "PyTuple_SetItem",
    "PyErr_PrintEx",
    "PyErr_Print",
    "Py_IsInitialized",
    "PyGILState_Ensure",
    "PyGILState_Release",
    "PyObject_Repr",
    "PyExc_BaseException",
    "PyExc_SystemError",
    "PyExc_TypeError",
    "PyExc_ImportError",
    "PyExc_ValueError",
    "PyExc_AttributeError",
    "_Py_Dealloc",  # where a reference count drops to zero
}


def test_only_the_interpreter_interface_is_used():
    listing = subprocess.run(
        [shutil.which("nm") or "nm", "-D", "--undefined-only", kerbrin.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    used = {line.split()[-1].split("@")[0] for line in listing.splitlines() if line.strip()}
    interpreter = {name for name in used if name.startswith(("Py", "_Py"))}
    assert interpreter <= INTERPRETER_INTERFACE, sorted(interpreter - INTERPRETER_INTERFACE)
    # The calls every import and every call makes are there: the listing is real.
    assert {"PyModule_Create2", "PyUnicode_FromStringAndSize", "PyErr_Restore"} <= interpreter
