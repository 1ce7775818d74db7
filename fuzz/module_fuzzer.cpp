// Fuzzes the module's call path: both entry points, called in an embedded
// interpreter exactly as the interpreter calls them (an argument array, a
// positional count, a tuple of keyword names), with fuzzed text, fuzzed
// keyword names and fuzzed call shapes, some of which only native callers can
// make. Every outcome (result, or exception type and message) is compared with
// a model of the calling rules written in Python below, and the reference
// counts of everything passed in must be the same after the call (but for the
// objects the interpreter shares, whose counts move on their own).
//
// Input layout:
//   byte 0       bit 0     the function: complete_json or
//                          get_closing_string_for_partial_json
//                bits 1-2  the positional count, 0 to 3
//                bits 3-6  the kind of value passed for every argument
//                bit 7     no argument array at all, when the call has no
//                          arguments
//   then         segments separated by 0xFF (a byte UTF-8 never holds): the
//                first is the text of the value, each further one a keyword
//                name whose first byte chooses its kind.
// Text is decoded as UTF-8 with ill-formed bytes turned into lone surrogates.
#include <Python.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "module.hpp"

extern "C" PyObject* PyInit_kerbrin();

namespace {

// The model runs in __main__, where LLVMFuzzerInitialize has put
// FIXTURES_DIRECTORY, the tests' directory: the reference, the hostile str
// subclasses and the __qualname__ metaclass are the tests' own (fixtures.py).
constexpr const char* model_source = R"PY(
import sys
import types

sys.path.insert(0, FIXTURES_DIRECTORY)

import kerbrin
from fixtures import (FAILED_TYPE_NAME, MALFORMED, UNWRAPPED, RaisingStr, ResumingStr,
                      ShownWithSurrogate, Sub, native_failure_type, raising,
                      reference_closing_string, with_qualname)


def closing_of(text):
    """The closing string of text, or None when it is malformed."""
    try:
        return reference_closing_string(text)
    except BaseException as error:  # noqa: B036 - the reference raises what kerbrin raises
        if type(error) is not BaseException:
            raise
        return None


def _local():
    class Inner:
        pass
    return Inner()


PALETTE = [
    None, 1.5, 3j, True, [], {}, (), set(), frozenset(), b"", bytearray(), memoryview(b""),
    object(), range(3), slice(1), type, str, ..., NotImplemented, ValueError("x"), _local(),
    with_qualname(lambda: 42, "NonStrQualname"),
    with_qualname(raising(RuntimeError, "no qualified name"), "RaisingQualname"),
    with_qualname(lambda: "odd\ud800name", "SurrogateQualname"),
    with_qualname(lambda: Sub("Dotted.Name"), "SubQualname"), kerbrin, kerbrin.complete_json,
]


def make_value(kind, text):
    if kind < 8:
        return text
    if kind == 8:
        return Sub(text)
    if kind == 9:
        return RaisingStr(text)
    if kind == 10:
        return text.encode("utf-8", "surrogateescape")
    if kind == 11:
        return len(text)
    return PALETTE[(len(text) * 4 + kind) % len(PALETTE)]


def make_name(kind, text):
    kind %= 10
    if kind < 5:
        return text
    return [Sub, RaisingStr, ShownWithSurrogate, ResumingStr, len][kind - 5](text)


def type_name(obj):
    try:
        name = getattr(type(obj), "__qualname__")
    except Exception:
        return FAILED_TYPE_NAME
    if not issubclass(type(name), str):
        return FAILED_TYPE_NAME
    try:
        str.encode(name, "utf-8")
    except UnicodeEncodeError:
        return FAILED_TYPE_NAME
    return str.__str__(name)


def conversion_message(obj):
    return f"'{type_name(obj)}' object cannot be converted to 'str'"


# Objects the interpreter shares with everything else it runs: the
# singletons, the cached small ints and empty or one-character latin-1
# strings, the empty tuple and bytes, types, modules and builtin functions.
# Their reference counts move with whatever else the interpreter does during a
# call (caches filled on the first use of a path in a process, such as the
# codec error handlers or the printing of a traceback, or a garbage
# collection), so they say nothing about the call and are left out of the
# count. Every other object passed is this input's own or the model's.
SINGLETONS = (None, True, False, ..., NotImplemented, (), b"")


def shared_with_the_interpreter(obj):
    if any(obj is singleton for singleton in SINGLETONS):
        return True
    if type(obj) is int:
        return -5 <= obj <= 256
    if type(obj) is str:
        return len(obj) == 0 or (len(obj) == 1 and ord(obj) < 256)
    return isinstance(obj, (type, types.ModuleType, types.BuiltinFunctionType))


class ExpectNative(Exception):
    pass


def rendered(obj):
    try:
        text = str(obj)
    except NATIVE_FAILURE:
        raise ExpectNative(UNWRAPPED)
    except Exception:
        raise ExpectNative(None)
    return str.encode(text, "utf-8", "surrogatepass").decode("utf-8", "replace")


def expect(function, positional, value, names):
    """What a call should give: ("ok", text), ("error", type, message) or
    ("native", message or None when any message will do)."""
    display = function + "()"
    if positional > 1:
        return ("error", TypeError,
                f"{display} takes 1 positional arguments but {positional} were given")
    filled = positional == 1
    for name in names:
        if not issubclass(type(name), str):
            return ("error", TypeError, conversion_message(name))
        try:
            matches = str.encode(name, "utf-8") == b"input"
        except UnicodeEncodeError:
            matches = False
        if not matches:
            try:
                text = rendered(name)
            except ExpectNative as native:
                return ("native", native.args[0])
            return ("error", TypeError, f"{display} got an unexpected keyword argument '{text}'")
        if filled:
            return ("error", TypeError, f"{display} got multiple values for argument 'input'")
        filled = True
    if not filled:
        return ("error", TypeError, f"{display} missing 1 required positional argument: 'input'")
    if not issubclass(type(value), str):
        return ("error", TypeError, f"argument 'input': {conversion_message(value)}")
    try:
        text = str.encode(value, "utf-8").decode("utf-8")
    except UnicodeEncodeError as error:
        return ("error", UnicodeEncodeError, str(error))
    closing = closing_of(text)
    if closing is None:
        return ("error", BaseException, MALFORMED)
    return ("ok", text + closing if function == "complete_json" else closing)


def check(expected, result, error):
    """None when the outcome is the expected one, else what differs."""
    got = f"result {result!r}" if error is None else f"{type(error).__qualname__}{error.args!r}"
    wrong = f"expected {expected!r}, got {got}"
    if expected[0] == "ok":
        return None if error is None and type(result) is str and result == expected[1] else wrong
    if error is None:
        return wrong
    if expected[0] == "native":
        if type(error) is not NATIVE_FAILURE or len(error.args) != 1:
            return wrong
        return None if expected[1] is None or error.args == (expected[1],) else wrong
    _, error_type, message = expected
    if type(error) is not error_type:
        return wrong
    if error_type is UnicodeEncodeError:
        return None if str(error) == message else wrong
    if error.args != (message,):
        return wrong
    if error_type is TypeError and error.__cause__ is not None:
        return wrong + " (with a cause)"
    return None


NATIVE_FAILURE = native_failure_type()
assert NATIVE_FAILURE.__module__ == "kerbrin_runtime", NATIVE_FAILURE
)PY";

PyObject* model = nullptr;  // the model's namespace, owned for the process

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "module fuzzer: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  std::abort();
}

PyObject* model_function(const char* name) {
  PyObject* function = PyDict_GetItemString(model, name);  // borrowed
  if (function == nullptr) fail("the model lacks a function");
  return function;
}

// Runs `call` with standard error sent to /dev/null: a native failure is
// reported there, which is right but would bury the fuzzer's own output.
template <class Call>
auto with_stderr_muted(bool mute, Call call) {
  if (!mute) return call();
  std::fflush(stderr);
  const int saved = dup(2);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  close(null);
  auto result = call();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return result;
}

bool shared_with_the_interpreter(PyObject* object) {
  PyObject* shared = PyObject_CallOneArg(model_function("shared_with_the_interpreter"), object);
  if (shared == nullptr) fail("the model cannot tell a shared object");
  const bool answer = shared == Py_True;
  Py_DECREF(shared);
  return answer;
}

PyObject* decode(std::string_view bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (text == nullptr) fail("cannot decode a segment");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (PyImport_AppendInittab("kerbrin", &PyInit_kerbrin) != 0) fail("cannot register kerbrin");
  // Every object on the C heap, so that AddressSanitizer sees each one.
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
  if (PyStatus_Exception(Py_PreInitialize(&preconfig)))
    fail("cannot pre-initialize the interpreter");
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  const PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) fail("cannot start the interpreter");

  PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
  model = PyModule_GetDict(main_module);                   // borrowed, lives as long as __main__
  Py_INCREF(model);
  PyObject* fixtures_directory = PyUnicode_FromString(KERBRIN_FIXTURES_DIRECTORY);
  if (fixtures_directory == nullptr ||
      PyDict_SetItemString(model, "FIXTURES_DIRECTORY", fixtures_directory) != 0) {
    fail("cannot name the fixtures' directory");
  }
  Py_DECREF(fixtures_directory);
  PyObject* done = with_stderr_muted(true, [] {
    return PyRun_String(model_source, Py_file_input, model, model);
  });
  if (done == nullptr) fail("the model does not run");
  Py_DECREF(done);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool closing_only = data[0] & 1;
  const Py_ssize_t positional = (data[0] >> 1) & 3;
  const long value_kind = (data[0] >> 3) & 15;
  const bool null_array = data[0] >> 7;

  std::vector<std::string_view> segments;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  std::string_view rest(bytes, size - 1);
  for (;;) {
    const std::size_t end = rest.find('\xFF');
    segments.push_back(rest.substr(0, end));
    if (end == std::string_view::npos || segments.size() == 9) break;
    rest.remove_prefix(end + 1);
  }

  PyObject* text = decode(segments[0]);
  PyObject* value = PyObject_CallFunction(model_function("make_value"), "lO", value_kind, text);
  if (value == nullptr) fail("make_value failed");
  PyObject* names = PyList_New(0);
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    const long kind = segment.empty() ? 0 : static_cast<unsigned char>(segment[0]);
    PyObject* name_text = decode(segment.empty() ? segment : segment.substr(1));
    PyObject* name = PyObject_CallFunction(model_function("make_name"), "lO", kind, name_text);
    if (name == nullptr || PyList_Append(names, name) != 0) fail("make_name failed");
    Py_DECREF(name);
    Py_DECREF(name_text);
  }
  const Py_ssize_t keyword_count = PyList_GET_SIZE(names);
  const char* function_name =
      closing_only ? "get_closing_string_for_partial_json" : "complete_json";

  PyObject* expected = PyObject_CallFunction(model_function("expect"), "snOO", function_name,
                                             positional, value, names);
  if (expected == nullptr) fail("the model raised");
  const bool native_expected =
      PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(expected, 0), "native") == 0;

  // Exactly as many slots as the call has, on the heap, so that a read past
  // them is caught.
  std::vector<PyObject*> arguments(static_cast<std::size_t>(positional + keyword_count), value);
  static PyObject* const no_arguments[1] = {nullptr};
  PyObject* const* argument_array = !arguments.empty() ? arguments.data()
                                    : null_array       ? nullptr
                                                       : no_arguments;
  PyObject* kwnames = keyword_count == 0 ? nullptr : PyList_AsTuple(names);

  // The objects whose counts the call must leave as they were: the keyword
  // tuple, and each value and name that is not shared with the interpreter.
  // Which they are is asked first, so that no model code runs once counting
  // has begun.
  const bool value_counted = !shared_with_the_interpreter(value);
  std::vector<bool> name_counted;
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    name_counted.push_back(!shared_with_the_interpreter(PyList_GET_ITEM(names, k)));
  }
  const Py_ssize_t value_count = Py_REFCNT(value);
  const Py_ssize_t kwnames_count = kwnames == nullptr ? 0 : Py_REFCNT(kwnames);
  std::vector<Py_ssize_t> name_counts;
  for (Py_ssize_t k = 0; k < keyword_count; ++k)
    name_counts.push_back(Py_REFCNT(PyList_GET_ITEM(names, k)));

  const auto entry = closing_only ? &kerbrin::python::get_closing_string_for_partial_json_entry
                                  : &kerbrin::python::complete_json_entry;
  PyObject* result = with_stderr_muted(native_expected, [&] {
    return entry(nullptr, argument_array, positional, kwnames);
  });
  if ((result == nullptr) != (PyErr_Occurred() != nullptr))
    fail("a result together with an exception, or neither");

  PyObject *type = nullptr, *error = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &error, &traceback);
  PyErr_NormalizeException(&type, &error, &traceback);
  PyObject* verdict = PyObject_CallFunction(model_function("check"), "OOO", expected,
                                            result ? result : Py_None, error ? error : Py_None);
  if (verdict == nullptr) fail("check raised");
  if (verdict != Py_None) {
    PyObject* repr_value = PyObject_Repr(value);
    PyObject* repr_names = PyObject_Repr(names);
    std::fprintf(stderr, "%s(%zd positional, keywords %s, value %s):\n  %s\n", function_name,
                 positional, repr_names ? PyUnicode_AsUTF8(repr_names) : "?",
                 repr_value ? PyUnicode_AsUTF8(repr_value) : "?", PyUnicode_AsUTF8(verdict));
    fail("the outcome differs from the model's");
  }
  Py_DECREF(verdict);
  // The exception may refer to an argument (a UnicodeEncodeError holds the
  // text it could not encode), so counts are compared once it is gone.
  Py_XDECREF(type);
  Py_XDECREF(error);
  Py_XDECREF(traceback);
  // The result may be one of the interpreter's shared empty and
  // one-character strings, and so the very object passed in.
  const auto held_by_result = [&](PyObject* object) -> Py_ssize_t {
    return object == result ? 1 : 0;
  };
  if (value_counted && Py_REFCNT(value) != value_count + held_by_result(value)) {
    fail("the value's reference count changed");
  }
  if (kwnames != nullptr && Py_REFCNT(kwnames) != kwnames_count)
    fail("the keyword tuple's reference count changed");
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    PyObject* name = PyList_GET_ITEM(names, k);  // borrowed
    if (name_counted[index] && Py_REFCNT(name) != name_counts[index] + held_by_result(name)) {
      fail("a keyword name's reference count changed");
    }
  }
  // Otherwise a new result is the caller's alone.
  if (result != nullptr && PyUnicode_Check(result) && PyUnicode_GET_LENGTH(result) > 1 &&
      Py_REFCNT(result) != 1) {
    fail("the result has references besides the caller's");
  }

  Py_XDECREF(result);
  Py_XDECREF(kwnames);
  Py_DECREF(expected);
  Py_DECREF(names);
  Py_DECREF(value);
  Py_DECREF(text);
  return 0;
}
