// Interned attribute names (`__name__`, `__all__`, `__qualname__`), each kept
// in a process-wide slot for the rest of the process.
#pragma once

#include <Python.h>

#include <string_view>

namespace kerbrin::python {

// Made on first need and interned in place; only touched under the
// interpreter lock. If the slot is found filled once the `str` is made (making
// it can run Python code that needs the same name), the new one is dropped.
class attribute_name {
 public:
  explicit constexpr attribute_name(std::string_view name) : name_(name) {}
  PyObject* get();  // borrowed

 private:
  std::string_view name_;
  PyObject* interned_ = nullptr;
};

extern attribute_name name_attribute;
extern attribute_name all_attribute;
extern attribute_name qualname_attribute;

}  // namespace kerbrin::python
