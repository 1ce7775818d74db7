// The Parser type: one JSON text per parser, fed in chunks, with its value,
// state and closing string readable at any time.
#pragma once

#include <Python.h>

namespace kerbrin::stream {

// A new reference to the Parser type made for `module`; null with an
// exception set on failure.
PyObject* make_parser_type(PyObject* module);

}  // namespace kerbrin::stream
