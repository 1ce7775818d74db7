// The module object: its definition, its initialization and its two
// functions' entry points.
#pragma once

#include <Python.h>

#include <atomic>
#include <string_view>

#include "failure.hpp"

namespace kerbrin::python {

// A module function as its definition describes it. `name` and `doc` are
// stored with their terminating NUL, which their lengths count, so the
// interpreter can use them in place as C strings.
struct method_entry {
  std::string_view name;
  std::string_view doc;
  PyCFunction entry;  // in fact a _PyCFunctionFastWithKeywords, as `flags` say
  int flags;
};

struct module_definition {
  PyModuleDef def;  // written by the interpreter on first use
  status (*populate_module)(call_scope& scope, PyObject* module);
  // Set by the first initialization that gets a module object; never cleared.
  std::atomic<bool> initialized;
};

extern module_definition module_def;

// Makes and fills the module; fails for every call but the first that got as
// far as a module object.
outcome<reference> create_module_once(call_scope& scope, module_definition& definition);

status populate_module(call_scope& scope, PyObject* module);

// A new function object for `entry`, bound to `module`; the reference is a
// temporary of the call scope.
outcome<PyObject*> new_builtin_function(call_scope& scope, const method_entry& entry,
                                        PyObject* module);

// Records the function's name in `__all__`, then binds it as an attribute.
status export_function(call_scope& scope, PyObject* module, PyObject* function);

// The module's `__all__` list (borrowed, held by the scope), made empty on
// first use.
outcome<PyObject*> module_all_list(call_scope& scope, PyObject* module);

// The entry points of the two functions, in the fast calling convention with
// keywords.
PyObject* complete_json_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* get_closing_string_for_partial_json_entry(PyObject* self, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kerbrin::python
