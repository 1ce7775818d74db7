// The module kerbrin_stream: multi-phase initialization, its state, and the
// objects it exports.
#include <Python.h>

#include "entry.hpp"
#include "kerbrin/native_failure.hpp"
#include "kerbrin/scanner_choice.hpp"
#include "errors.hpp"
#include "module.hpp"
#include "parser_type.hpp"
#include "reference.hpp"

namespace kerbrin::stream {
namespace {

using python::reference;

module_state& state_of_module(PyObject* module) {
  return *static_cast<module_state*>(PyModule_GetState(module));
}

// The members in the order of module_state::state_members.
constexpr const char* state_names[3] = {"EMPTY", "PARTIAL", "COMPLETE"};

// The call module.function(*args, **kwargs) of a standard-library function
// that makes one of this module's classes; `args` and `kwargs` are new
// references (null: the call is not made, the exception stays set).
reference call_library(const char* module, const char* function, reference args, reference kwargs) {
  if (!args || !kwargs) return {};
  reference library = reference::take(PyImport_ImportModule(module));
  if (!library) return {};
  reference callable = reference::take(PyObject_GetAttrString(library.get(), function));
  if (!callable) return {};
  return reference::take(PyObject_Call(callable.get(), args.get(), kwargs.get()));
}

// State, made with the enum module's functional API, as a Python class whose
// pickles name this module.
PyObject* make_state_enum() {
  reference members = reference::take(
      Py_BuildValue("[(si)(si)(si)]", state_names[0], 1, state_names[1], 2, state_names[2], 3));
  if (!members) return nullptr;
  return call_library("enum", "Enum",
                      reference::take(Py_BuildValue("(sO)", "State", members.get())),
                      reference::take(
                          Py_BuildValue("{ssss}", "module", "kerbrin_stream", "qualname", "State")))
      .release();
}

// values() and avalues(): generators over a parser, written in Python,
// since a generator's protocol (send, throw, close, and their async forms)
// is the interpreter's own; every chunk is still read by the native parser.
constexpr const char* iterators_source = R"(
def _after_chunk(parser, chunk, multiple):
    if multiple:
        parser.feed(chunk)
        return parser.take()
    return (parser.feed_value(chunk),)


def _at_end(parser, multiple):
    if multiple:
        return parser.finish()
    was_complete = parser.state is State.COMPLETE
    value = parser.finish()
    return () if was_complete else (value,)


def values(chunks, **options):
    """values(chunks, **options)

    Feeds each chunk of an iterable to a new Parser(**options) and yields the
    value after it: the live value, or with multiple=True each value that the
    chunk completed. The input's end runs finish(), so a truncated stream
    raises MalformedJSON there; a value that only finish() completes (a
    top-level number) is yielded once more, last."""
    parser = Parser(**options)
    multiple = bool(options.get("multiple"))
    for chunk in chunks:
        yield from _after_chunk(parser, chunk, multiple)
    yield from _at_end(parser, multiple)


async def avalues(chunks, **options):
    """avalues(chunks, **options)

    values() over an asynchronous iterable of chunks, as an async generator."""
    parser = Parser(**options)
    multiple = bool(options.get("multiple"))
    async for chunk in chunks:
        for value in _after_chunk(parser, chunk, multiple):
            yield value
    for value in _at_end(parser, multiple):
        yield value
)";

// Runs the iterators' source in the module's namespace, where Parser and
// State already are.
int add_iterators(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);
  reference done = reference::take(PyRun_String(iterators_source, Py_file_input, globals, globals));
  return done ? 0 : -1;
}

constexpr const char* change_op_names[4] = {"add", "append", "replace", "complete"};
constexpr const char* patch_key_names[3] = {"op", "path", "value"};

// Change, a collections.namedtuple, so that it is the named tuple users
// know (_fields, _asdict, _replace, pickling); the parser makes its
// instances as a tuple of three, without the class's Python __new__.
PyObject* make_change_type() {
  reference type =
      call_library("collections", "namedtuple",
                   reference::take(Py_BuildValue("(s[sss])", "Change", "op", "path", "value")),
                   reference::take(Py_BuildValue("{ss}", "module", "kerbrin_stream")));
  if (!type) return nullptr;
  reference doc = reference::take(PyUnicode_FromString(
      "Change(op, path, value): one change of a Parser's value, as Parser.changes()\n"
      "gives it. op is \"add\", \"append\", \"replace\" or \"complete\"; path the tuple of\n"
      "keys and indices from the top-level value down; value what was added, the\n"
      "text appended, or the value completed."));
  if (!doc || PyObject_SetAttrString(type.get(), "__doc__", doc.get()) < 0) return nullptr;
  return type.release();
}

int add_type(PyObject* module, const char* name, PyObject* object) {
  return PyModule_AddObjectRef(module, name, object);
}

// The parser reads with the kernel that goes with the closing-string
// scanner chosen for the machine, which KERBRIN_SCANNER may name: a name that
// kerbrin refuses on every call refuses the import here, with the same
// message, rather than leaving a parser on another kernel than asked.
bool scanner_choice_accepted() noexcept {
  try {
    check_scanner_choice();
    return true;
  } catch (const native_failure& refused) {
    const text& message = refused.message();
    PyObject* error =
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (error != nullptr) {
      PyErr_SetObject(PyExc_ImportError, error);
      Py_DECREF(error);
    }
    return false;
  } catch (...) {
    raise_for_current_exception();
    return false;
  }
}

int exec_module(PyObject* module) {
  if (!scanner_choice_accepted()) return -1;
  return guarded<int>(-1, [&]() -> int {
    module_state& state = state_of_module(module);
    reference json = reference::take(PyImport_ImportModule("json"));
    if (!json) return -1;
    state.json_decode_error = PyObject_GetAttrString(json.get(), "JSONDecodeError");
    if (state.json_decode_error == nullptr) return -1;

    state.malformed_json = make_malformed_json_type(module, state.json_decode_error);
    if (state.malformed_json == nullptr) return -1;
    state.state_enum = make_state_enum();
    if (state.state_enum == nullptr) return -1;
    for (std::size_t i = 0; i < 3; ++i) {
      state.state_members[i] = PyObject_GetAttrString(state.state_enum, state_names[i]);
      if (state.state_members[i] == nullptr) return -1;
    }
    state.change_type = make_change_type();
    if (state.change_type == nullptr) return -1;
    for (std::size_t i = 0; i < 4; ++i) {
      state.change_ops[i] = PyUnicode_InternFromString(change_op_names[i]);
      if (state.change_ops[i] == nullptr) return -1;
    }
    for (std::size_t i = 0; i < 3; ++i) {
      state.patch_keys[i] = PyUnicode_InternFromString(patch_key_names[i]);
      if (state.patch_keys[i] == nullptr) return -1;
    }
    state.parser_type = make_parser_type(module);
    if (state.parser_type == nullptr) return -1;

    if (add_type(module, "MalformedJSON", state.malformed_json) < 0 ||
        add_type(module, "Parser", state.parser_type) < 0 ||
        add_type(module, "State", state.state_enum) < 0 ||
        add_type(module, "Change", state.change_type) < 0) {
      return -1;
    }
    if (add_iterators(module) < 0) return -1;
    reference all = reference::take(Py_BuildValue("[ssssss]", "Change", "MalformedJSON", "Parser",
                                                  "State", "avalues", "values"));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;
    return 0;
  });
}

// Every reference the module state owns, in one list for traverse and clear,
// so that a field added to the state cannot be missed by one of them.
template <class each_reference>
void for_each_owned(module_state& state, each_reference&& each) {
  each(state.parser_type);
  each(state.malformed_json);
  each(state.json_decode_error);
  each(state.state_enum);
  for (PyObject*& member : state.state_members) each(member);
  each(state.change_type);
  for (PyObject*& name : state.change_ops) each(name);
  for (PyObject*& name : state.patch_keys) each(name);
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  module_state* state = static_cast<module_state*>(PyModule_GetState(module));
  if (state == nullptr) return 0;
  int result = 0;
  for_each_owned(*state, [&](PyObject* object) {
    if (result == 0 && object != nullptr) result = visit(object, arg);
  });
  return result;
}

int clear_module(PyObject* module) {
  module_state* state = static_cast<module_state*>(PyModule_GetState(module));
  if (state == nullptr) return 0;
  for_each_owned(*state, [](PyObject*& object) { Py_CLEAR(object); });
  return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // Everything the module holds lives in its state and its parsers; the
    // core's one process-wide choice, its scanner, is made once and safely
    // from any thread.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kerbrin_stream",
    "A live Python value from every chunk of a JSON stream, at the cost of the chunk.",
    sizeof(module_state),
    nullptr,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace
}  // namespace kerbrin::stream

PyMODINIT_FUNC PyInit_kerbrin_stream() { return PyModuleDef_Init(&kerbrin::stream::module_def); }
