// The module's one owning reference type. A raw PyObject* in this module is
// always borrowed; whatever owns a reference holds it in a `reference`.
#pragma once

#include <Python.h>

#include <utility>

namespace kerbrin::python {

class reference {
 public:
  reference() noexcept = default;

  // Takes over a new reference, such as a C API call returns; null stays null.
  static reference take(PyObject* object) noexcept { return reference(object); }
  // Adds a reference of its own to a borrowed object.
  static reference add(PyObject* object) noexcept {
    Py_XINCREF(object);
    return reference(object);
  }

  reference(reference&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  reference& operator=(reference&& other) noexcept {
    reference(std::move(other)).swap(*this);
    return *this;
  }
  reference(const reference&) = delete;
  reference& operator=(const reference&) = delete;
  ~reference() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  // Gives up ownership: the caller now owns the reference.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  void swap(reference& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit reference(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace kerbrin::python
