/*
 * Turns fixed attribute names into Python strings, building each on demand and then handing out
 * the same pointer.
 */
#include "attribute_name.hpp"

#include "failure.hpp"

namespace kerbrin::python {

attribute_name name_attribute{"__name__"};
attribute_name all_attribute{"__all__"};
attribute_name qualname_attribute{"__qualname__"};

PyObject* attribute_name::get() {
  if (interned_ == nullptr) {
    PyObject* name = must_succeed(
        PyUnicode_FromStringAndSize(name_.data(), static_cast<Py_ssize_t>(name_.size())));
    // May swap `name` for an equal string interned earlier; either way it stays one owned
    // reference.
    PyUnicode_InternInPlace(&name);
    if (interned_ != nullptr) {
      Py_DECREF(name);
    } else {
      interned_ = name;
    }
  }
  return interned_;
}

}  // namespace kerbrin::python
