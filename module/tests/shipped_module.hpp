// The extension as it ships, for the C++ tests: the shared library that the
// build made (with the same flags as the wheel in a release build), imported
// by the embedded interpreter from where the build put it. The tests call
// its real entry points and its own PyInit_kerbrin, never a copy of the
// module's code linked into the test.
#pragma once

#include <Python.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kerbrin_test {

// The path of the built extension, from the build system.
inline constexpr const char* shipped_module_path = KERBRIN_SHIPPED_MODULE;

// Imports `kerbrin` from the build's directory (a new reference), making sure
// it is the built file and not some other installed copy; ends the test
// program when it is not. Python errors of the import are left pending.
inline PyObject* import_shipped_module() {
  std::string directory = shipped_module_path;
  directory.erase(directory.rfind('/'));
  PyObject* path = PySys_GetObject("path");  // borrowed
  PyObject* entry = PyUnicode_FromString(directory.c_str());
  PyList_Insert(path, 0, entry);
  Py_DECREF(entry);
  PyObject* module = PyImport_ImportModule("kerbrin");
  if (module == nullptr) return nullptr;
  PyObject* file = PyObject_GetAttrString(module, "__file__");
  const char* name = file != nullptr ? PyUnicode_AsUTF8(file) : nullptr;
  if (name == nullptr || std::string(name) != shipped_module_path) {
    std::fprintf(stderr, "imported kerbrin from %s, not %s\n", name ? name : "?",
                 shipped_module_path);
    std::exit(2);
  }
  Py_DECREF(file);
  return module;
}

// A symbol of the loaded extension, such as PyInit_kerbrin.
inline void* shipped_symbol(const char* name) {
  void* library = ::dlopen(shipped_module_path, RTLD_NOW | RTLD_NOLOAD);
  return library != nullptr ? ::dlsym(library, name) : nullptr;
}

// The entry point of one of the module's functions, as the interpreter calls
// it: the function object's own method record points at it.
using entry_point = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

inline entry_point entry_of(PyObject* function) {
  PyMethodDef* record = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
  return reinterpret_cast<entry_point>(reinterpret_cast<void (*)()>(record->ml_meth));
}

}  // namespace kerbrin_test
