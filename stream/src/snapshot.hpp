// The deep copy that Parser.snapshot() gives.
#pragma once

#include <Python.h>

namespace kerbrin::stream {

// A new reference to a copy of `value` in which every list and dict (exactly
// those types) is new and the rest is shared; null with an exception set.
PyObject* deep_copy(PyObject* value) noexcept;

}  // namespace kerbrin::stream
