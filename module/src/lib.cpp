// The module definition, its initialization and the two functions.
#include <Python.h>

#include <cstring>

#include "arguments.hpp"
#include "kerbrin/core.hpp"
#include "module.hpp"

namespace kerbrin::python {
namespace {

text as_text(std::string_view view) { return text(view.data(), view.size()); }

// Both are looked up through `get()`, which yields the Python string object that PyObject_GetAttr
// and PyObject_SetAttr expect.
attribute_name name_attribute{"__name__"};
attribute_name all_attribute{"__all__"};

// A `str` of UTF-8 bytes that are valid by construction; a failure here is
// the interpreter's (memory), not the input's.
PyObject* new_str(std::string_view bytes) {
  // The length is passed explicitly, so the bytes need no terminating NUL and an embedded one
  // would be kept. Callers need no null check, because `must_succeed` does not return on null.
  return must_succeed(PyUnicode_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// --- calls ---------------------------------------------------------------

constexpr std::string_view input_parameter[] = {"input"};

// With no positional-only parameters and one required, `input` may be given either way:
// `complete_json(s)` and `complete_json(input=s)` both bind to slot 0.
constexpr call_signature complete_json_signature{
    .function_name = "complete_json",
    .positional_parameters = input_parameter,
    .positional_only_count = 0,
    .required_positional_count = 1,
    .keyword_only_parameters = {},
};

constexpr call_signature get_closing_string_signature{
    .function_name = "get_closing_string_for_partial_json",
    .positional_parameters = input_parameter,
    .positional_only_count = 0,
    .required_positional_count = 1,
    .keyword_only_parameters = {},
};

using core_operation = std::optional<text> (*)(std::string_view input);

// The shared path of both functions: bind the argument, view it as UTF-8, run the core operation,
// then wrap its text in a new `str`. Expected failures come back as error values, which
// `entry_boundary` hands to the interpreter.
outcome<reference> call_body(const call_signature& signature, core_operation operation,
                             PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1] = {nullptr};
  // In this calling convention `nargs` counts positional arguments only. `f(input=s)` therefore
  // arrives with `nargs` 0 and a non-null `kwnames`, and takes the general path, as do calls with
  // missing or surplus arguments.
  if (nargs == 1 && kwnames == nullptr && args != nullptr) {
    // The usual call, f(text), binds exactly as the general rules would.
    slots[0] = args[0];
  } else if (status bound = bind_arguments(signature, args, nargs, kwnames, slots); !bound) {
    return std::move(bound.error());
  }
  PyObject* input = slots[0];  // filled: `input` is required
  outcome<std::string_view> view = extract_str_argument(input);
  // The parameter's name is passed along here because the extraction step is given only the object
  // and cannot say which argument was wrong.
  if (!view) return prefix_argument_error("input", std::move(view.error()));

  // The view does not own its bytes, so `input` has to stay alive until the operation returns; the
  // caller's hold on its arguments ensures that for the length of the call.
  std::optional<text> result = operation(view.value());
  // Only an absent result means malformed input; an empty text is a success and gives an empty
  // `str`. The error is BaseException itself, so a Python `except Exception` does not catch it.
  if (!result) {
    return error_value::described(PyExc_BaseException, as_text("The input JSON string is malformed."));
  }
  // The core's text is valid UTF-8, so only the interpreter's memory can make
  // this fail.
  reference string = reference::take(new_str(*result));
  return string;
}

}  // namespace

// The parameter list must agree with the METH_FASTCALL | METH_KEYWORDS flags in the method entry,
// since the interpreter picks the call's shape from those flags. The first argument, the bound
// module, is not needed.
PyObject* complete_json_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry_boundary([&] {
    return call_body(complete_json_signature, &kerbrin::complete_json, args, nargs, kwnames);
  });
}

PyObject* get_closing_string_for_partial_json_entry(PyObject*, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject* kwnames) {
  return entry_boundary([&] {
    return call_body(get_closing_string_signature, &kerbrin::get_closing_string_for_partial_json,
                     args, nargs, kwnames);
  });
}

// --- the module ----------------------------------------------------------

namespace {

// The texts keep their terminating NUL inside the view.
constexpr std::string_view with_nul(const char* text, std::size_t size_with_nul) {
  return std::string_view(text, size_with_nul);
}
// Works on string literals only: `sizeof` counts an array's bytes with its NUL, so "complete_json"
// gives 14 for 13 characters, whereas for a pointer it would give the pointer's own size.
#define KERBRIN_WITH_NUL(literal) with_nul(literal, sizeof(literal))

// The `complete_json(input)\n--\n\n` head of the doc text follows the form from which CPython
// derives `__text_signature__`; the text after it becomes `__doc__`. The detour through `void
// (*)()` lets a four-parameter function be stored as a PyCFunction.
const method_entry complete_json_method{
    KERBRIN_WITH_NUL("complete_json"),
    KERBRIN_WITH_NUL("complete_json(input)\n--\n\nExport complete_json to Python."),
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete_json_entry)),
    METH_FASTCALL | METH_KEYWORDS,
};

const method_entry get_closing_string_method{
    KERBRIN_WITH_NUL("get_closing_string_for_partial_json"),
    KERBRIN_WITH_NUL("get_closing_string_for_partial_json(input)\n--\n\n"
                     "Export get_closing_string_for_partial_json to Python."),
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&get_closing_string_for_partial_json_entry)),
    METH_FASTCALL | METH_KEYWORDS,
};

#undef KERBRIN_WITH_NUL

// The first invalid byte's offset in `bytes`, or npos when it is valid UTF-8.
std::size_t invalid_utf8_offset(std::string_view bytes) {
  // Valid input is recognized by decoding leaving it unchanged. Sizes are compared first, so that
  // `memcmp` never reads past the shorter buffer.
  const text decoded = decode_utf8_lossy(bytes);
  if (decoded.size() == bytes.size() && std::memcmp(decoded.data(), bytes.data(), bytes.size()) == 0) {
    return std::string_view::npos;
  }
  // Finds the first position where the two texts differ; if one is a prefix of the other, that is
  // the shorter one's length.
  std::size_t i = 0;
  while (i < bytes.size() && i < decoded.size() && bytes[i] == decoded[i]) ++i;
  return i;
}

}  // namespace

// Must have static storage, as the interpreter keeps pointing to `def`. `m_slots` has to stay null
// for PyModule_Create2, and `m_methods` is null because `populate_module` adds the functions
// itself.
module_definition module_def{
    .def =
        {
            .m_base = PyModuleDef_HEAD_INIT,
            .m_name = "kerbrin",
            .m_doc = "Closing strings for cut-off JSON texts, a Python module implemented in C++.",
            .m_size = 0,
            .m_methods = nullptr,
            .m_slots = nullptr,
            .m_traverse = nullptr,
            .m_clear = nullptr,
            .m_free = nullptr,
        },
    .populate_module = &populate_module,
    .initialized = false,
};

outcome<reference> create_module_once(module_definition& definition) {
  reference module = reference::take(PyModule_Create2(&definition.def, 1013));
  if (!module) return fetch_or_system_error();
  // Setting the flag and reading its old value is one atomic step, so of two racing calls only one
  // goes on. It comes after creation, so a failed creation leaves the flag clear, but it is not
  // cleared when populating fails: a later attempt then gets the ImportError.
  if (definition.initialized.exchange(true, std::memory_order_seq_cst)) {
    return error_value::described(
        PyExc_ImportError,
        as_text("kerbrin extension modules may only be initialized once per interpreter process"));
  }
  // On failure, or a native failure unwinding through here, `module` is
  // released and the interpreter never sees it.
  if (status populated = definition.populate_module(module.get()); !populated) {
    return std::move(populated.error());
  }
  return module;
}

// Adds the functions in array order, which is also their order in `__all__`, and stops at the
// first failure.
status populate_module(PyObject* module) {
  for (const method_entry* entry : {&complete_json_method, &get_closing_string_method}) {
    outcome<PyObject*> function = new_builtin_function(*entry, module);
    if (!function) return std::move(function.error());
    if (status exported = export_function(module, function.value()); !exported) return exported;
  }
  return {};
}

outcome<PyObject*> new_builtin_function(const method_entry& entry, PyObject* module) {
  const char* module_name = PyModule_GetName(module);
  if (module_name == nullptr) return fetch_or_system_error();
  const std::string_view name_bytes(module_name);
  if (const std::size_t bad = invalid_utf8_offset(name_bytes); bad != std::string_view::npos) {
    // Leaves by exception instead of an error value; `entry_boundary` turns it into the failure
    // exception type.
    raise_native_failure("PyModule_GetName expected to return utf8: invalid UTF-8 at byte " +
                         std::to_string(bad));
  }
  PyObject* module_name_str = temporary(reference::take(new_str(name_bytes)));

  // Drops the terminating NUL, which each entry's texts must therefore have, so that the checks
  // below look for interior ones only.
  const std::string_view name = entry.name.substr(0, entry.name.size() - 1);
  const std::string_view doc = entry.doc.substr(0, entry.doc.size() - 1);
  // PyMethodDef holds plain C strings, so an interior NUL would silently cut the text short:
  // "a\0b" would be read as "a".
  if (name.find('\0') != std::string_view::npos) {
    return error_value::described(PyExc_ValueError, as_text("Function name cannot contain NUL byte."));
  }
  if (doc.find('\0') != std::string_view::npos) {
    return error_value::described(PyExc_ValueError, as_text("Document cannot contain NUL byte."));
  }

  // The function object keeps a pointer to its record for as long as it
  // lives, and nothing tells when that ends: the record is never released.
  auto* record = static_cast<PyMethodDef*>(allocate_or_abort(sizeof(PyMethodDef)));
  *record = PyMethodDef{entry.name.data(), entry.entry, entry.flags,
                        entry.doc.data()};

  // The module is passed as the function's `self` and its name as the function's `__module__`. The
  // last argument, a defining class, is null because the flags lack METH_METHOD.
  PyObject* function = temporary(reference::take(PyCMethod_New(record, module, module_name_str, nullptr)));
  if (function == nullptr) return fetch_or_system_error();
  return function;
}

// Publishes a function under its own `__name__`: first listed in `__all__`, then set as an
// attribute of the module.
status export_function(PyObject* module, PyObject* function) {
  PyObject* name_object = temporary(reference::take(PyObject_GetAttr(function, name_attribute.get())));
  if (name_object == nullptr) return fetch_or_system_error();
  outcome<std::string_view> name = extract_str_argument(name_object);
  if (!name) return std::move(name.error());

  outcome<PyObject*> all = module_all_list(module);
  if (!all) return std::move(all.error());

  // The list takes its own reference to the name. A failed append is raised as a native failure
  // whose message includes the rendered Python error, which is taken from the interpreter first.
  if (PyList_Append(all.value(), temporary(reference::take(new_str(name.value())))) != 0) {
    raise_native_failure("could not append __name__ to __all__: " + [] {
      const text rendered = render_error(fetch_or_system_error());
      return std::string(rendered.data(), rendered.size());
    }());
  }
  if (PyObject_SetAttr(module, temporary(reference::take(new_str(name.value()))), function) != 0) {
    return fetch_or_system_error();
  }
  return {};
}

// Returns the module's `__all__`, borrowed, creating and attaching an empty list when the
// attribute is missing. The first export creates it and the second finds it.
outcome<PyObject*> module_all_list(PyObject* module) {
  PyObject* all = temporary(reference::take(PyObject_GetAttr(module, all_attribute.get())));
  if (all != nullptr) {
    if (PyList_Check(all)) return all;
    return error_value::conversion(reinterpret_cast<PyObject*>(Py_TYPE(all)), list_type_name);
  }
  error_value error = fetch_or_system_error();
  // Only an AttributeError means that the list is missing; any other error is passed on. A null
  // type marks a failure exception type not yet made, so it cannot match.
  if (error.type() == nullptr || !PyErr_GivenExceptionMatches(error.type(), PyExc_AttributeError)) {
    return error;
  }
  PyObject* list = temporary(reference::take(must_succeed(PyList_New(0))));
  // The module takes its own reference here, which keeps the list alive beyond the temporary one.
  if (PyObject_SetAttr(module, all_attribute.get(), list) != 0) return fetch_or_system_error();
  return list;  // the AttributeError is dropped with `error`
}

}  // namespace kerbrin::python

// The interpreter finds this function by name: `PyInit_` followed by the module's name. It returns
// the finished module, or null with an exception pending.
PyMODINIT_FUNC PyInit_kerbrin() {
  using namespace kerbrin::python;
  return entry_boundary([] { return create_module_once(module_def); });
}
