// The module definition, its initialization and the two functions.
#include <Python.h>

#include <cstring>

#include "arguments.hpp"
#include "attribute_name.hpp"
#include "kerbrin/core.hpp"
#include "module.hpp"
#include "utf8.hpp"

namespace kerbrin::python {
namespace {

// A `str` of UTF-8 bytes that are valid by construction; a failure here is
// the interpreter's (memory), not the input's.
PyObject* new_str(std::string_view bytes) {
  return must_succeed(
      PyUnicode_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// --- calls ---------------------------------------------------------------

constexpr std::string_view input_parameter[] = {"input"};

// Both functions take one required parameter, `input`, by position or by
// keyword, and nothing else.
constexpr call_signature input_only(std::string_view function_name) {
  return {
      .function_name = function_name,
      .positional_parameters = input_parameter,
      .positional_only_count = 0,
      .required_positional_count = 1,
      .keyword_only_parameters = {},
  };
}

constexpr call_signature complete_json_signature = input_only("complete_json");
constexpr call_signature get_closing_string_signature =
    input_only("get_closing_string_for_partial_json");

using core_operation = std::optional<text> (*)(std::string_view input);

// The call's `input`, bound by the general rules. Kept out of `call_body`, as
// are the other rare paths below, so that the frame of a call is small: a
// call can be entered again from Python code that an error message runs
// (a type's `__qualname__`), thousands of levels deep.
[[gnu::noinline]] outcome<PyObject*> bind_input(call_scope& scope, const call_signature& signature,
                                                PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  PyObject* slots[1] = {nullptr};
  if (status bound = bind_arguments(scope, signature, args, nargs, kwnames, slots); !bound) {
    return std::move(bound.error());
  }
  return slots[0];  // filled: `input` is required
}

[[gnu::noinline, gnu::cold]] error_value malformed_input() {
  return error_value::described(PyExc_BaseException,
                                as_text("The input JSON string is malformed."));
}

// Inlined into each entry with its core operation, so that the usual call
// makes no indirect call of its own and its outcome is handled in one frame.
template <core_operation operation>
[[gnu::always_inline]] inline outcome<reference> call_body(call_scope& scope,
                                                           const call_signature& signature,
                                                           PyObject* const* args, Py_ssize_t nargs,
                                                           PyObject* kwnames) {
  PyObject* input = nullptr;
  if (nargs == 1 && kwnames == nullptr && args != nullptr) {
    // The usual call, f(text), binds exactly as the general rules would.
    input = args[0];
  } else {
    outcome<PyObject*> bound = bind_input(scope, signature, args, nargs, kwnames);
    if (!bound) return std::move(bound.error());
    input = bound.value();
  }
  Py_ssize_t length = 0;
  const char* data = str_argument_utf8(input, length);
  if (data == nullptr) return str_argument_error(scope, "input", input);

  std::optional<text> result = operation(std::string_view(data, static_cast<std::size_t>(length)));
  if (!result) return malformed_input();
  // The core's text is valid UTF-8, so only the interpreter's memory can make
  // this fail.
  return reference::take(new_str(*result));
}

}  // namespace

PyObject* complete_json_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return entry_boundary([&](call_scope& scope) {
    return call_body<&kerbrin::complete_json>(scope, complete_json_signature, args, nargs, kwnames);
  });
}

PyObject* get_closing_string_for_partial_json_entry(PyObject*, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject* kwnames) {
  return entry_boundary([&](call_scope& scope) {
    return call_body<&kerbrin::get_closing_string_for_partial_json>(scope,
                                                                    get_closing_string_signature,
                                                                    args, nargs, kwnames);
  });
}

// --- the module ----------------------------------------------------------

namespace {

// The texts keep their terminating NUL inside the view.
constexpr std::string_view with_nul(const char* text, std::size_t size_with_nul) {
  return std::string_view(text, size_with_nul);
}
#define KERBRIN_WITH_NUL(literal) with_nul(literal, sizeof(literal))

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
    reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&get_closing_string_for_partial_json_entry)),
    METH_FASTCALL | METH_KEYWORDS,
};

#undef KERBRIN_WITH_NUL

}  // namespace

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

outcome<reference> create_module_once(call_scope& scope, module_definition& definition) {
  reference module = reference::take(PyModule_Create2(&definition.def, 1013));
  if (!module) return fetch_or_system_error(scope);
  if (definition.initialized.exchange(true, std::memory_order_seq_cst)) {
    return error_value::described(
        PyExc_ImportError,
        as_text("kerbrin extension modules may only be initialized once per interpreter process"));
  }
  // On failure, or a native failure unwinding through here, `module` is
  // released and the interpreter never sees it.
  if (status populated = definition.populate_module(scope, module.get()); !populated) {
    return std::move(populated.error());
  }
  return module;
}

status populate_module(call_scope& scope, PyObject* module) {
  for (const method_entry* entry : {&complete_json_method, &get_closing_string_method}) {
    outcome<PyObject*> function = new_builtin_function(scope, *entry, module);
    if (!function) return std::move(function.error());
    if (status exported = export_function(scope, module, function.value()); !exported)
      return exported;
  }
  return {};
}

outcome<PyObject*> new_builtin_function(call_scope& scope, const method_entry& entry,
                                        PyObject* module) {
  const char* module_name = PyModule_GetName(module);
  if (module_name == nullptr) return fetch_or_system_error(scope);
  const std::string_view name_bytes(module_name);
  if (const std::size_t bad = first_invalid_utf8(name_bytes); bad != std::string_view::npos) {
    text message = "PyModule_GetName expected to return utf8: invalid UTF-8 at byte ";
    message += decimal(bad);
    raise_native_failure(message);
  }
  PyObject* module_name_str = scope.hold(reference::take(new_str(name_bytes)));

  const std::string_view name = entry.name.substr(0, entry.name.size() - 1);
  const std::string_view doc = entry.doc.substr(0, entry.doc.size() - 1);
  if (name.find('\0') != std::string_view::npos) {
    return error_value::described(PyExc_ValueError,
                                  as_text("Function name cannot contain NUL byte."));
  }
  if (doc.find('\0') != std::string_view::npos) {
    return error_value::described(PyExc_ValueError, as_text("Document cannot contain NUL byte."));
  }

  // The function object keeps a pointer to its record for as long as it
  // lives, and nothing tells when that ends: the record is never released.
  auto* record = static_cast<PyMethodDef*>(allocate_or_abort(sizeof(PyMethodDef)));
  *record = PyMethodDef{entry.name.data(), entry.entry, entry.flags, entry.doc.data()};

  PyObject* function =
      scope.hold(reference::take(PyCMethod_New(record, module, module_name_str, nullptr)));
  if (function == nullptr) return fetch_or_system_error(scope);
  return function;
}

status export_function(call_scope& scope, PyObject* module, PyObject* function) {
  PyObject* name_object =
      scope.hold(reference::take(PyObject_GetAttr(function, name_attribute.get())));
  if (name_object == nullptr) return fetch_or_system_error(scope);
  outcome<std::string_view> name = extract_str_argument(scope, name_object);
  if (!name) return std::move(name.error());

  outcome<PyObject*> all = module_all_list(scope, module);
  if (!all) return std::move(all.error());

  if (PyList_Append(all.value(), scope.hold(reference::take(new_str(name.value())))) != 0) {
    text message = "could not append __name__ to __all__: ";
    message += render_error(scope, fetch_or_system_error(scope));
    raise_native_failure(message);
  }
  if (PyObject_SetAttr(module, scope.hold(reference::take(new_str(name.value()))), function) != 0) {
    return fetch_or_system_error(scope);
  }
  return {};
}

outcome<PyObject*> module_all_list(call_scope& scope, PyObject* module) {
  PyObject* all = scope.hold(reference::take(PyObject_GetAttr(module, all_attribute.get())));
  if (all != nullptr) {
    if (PyList_Check(all)) return all;
    return conversion_error(reinterpret_cast<PyObject*>(Py_TYPE(all)), list_type_name);
  }
  error_value error = fetch_or_system_error(scope);
  if (error.type() == nullptr || !PyErr_GivenExceptionMatches(error.type(), PyExc_AttributeError)) {
    return error;
  }
  PyObject* list = scope.hold(reference::take(must_succeed(PyList_New(0))));
  if (PyObject_SetAttr(module, all_attribute.get(), list) != 0) return fetch_or_system_error(scope);
  return list;  // the AttributeError is dropped with `error`
}

}  // namespace kerbrin::python

PyMODINIT_FUNC PyInit_kerbrin() {
  using namespace kerbrin::python;
  return entry_boundary([](call_scope& scope) { return create_module_once(scope, module_def); });
}
