// The boundary of every function the interpreter calls: no C++ exception
// crosses into it. Running out of memory is the interpreter's MemoryError;
// anything else thrown is a fault of this module, reported as SystemError.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

namespace kerbrin::stream {

// Sets the exception that stands for the C++ exception being handled.
inline void raise_for_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_SystemError, "kerbrin_stream: unexpected C++ exception: %s", error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "kerbrin_stream: unexpected C++ exception");
  }
}

// Runs `body`, which returns what the interpreter expects of the entry (an
// object or null, a status); `failed` is that value for an exception.
template <class Result, class Body>
Result guarded(Result failed, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    raise_for_current_exception();
    return failed;
  }
}

}  // namespace kerbrin::stream
