// Binding a call's arguments to a function's parameters, reading a `str`
// argument in place, and the wording of argument errors.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "failure.hpp"

namespace kerbrin::python {

// `value` in decimal digits, with no separators, for the counts and offsets
// that messages give.
text decimal(std::size_t value);

// The fixed names of the expected types in conversion errors.
inline constexpr std::string_view text_type_name = "str";
inline constexpr std::string_view list_type_name = "list";

struct keyword_only_parameter {
  std::string_view name;
  bool required;
};

// What a function accepts. Fixed when the module is built.
struct call_signature {
  std::string_view function_name;
  std::span<const std::string_view> positional_parameters;
  std::size_t positional_only_count;
  std::size_t required_positional_count;
  std::span<const keyword_only_parameter> keyword_only_parameters;
};

// Fills `slots` (one per positional parameter, then one per keyword-only
// parameter, all null on entry) from the fast-call arguments: `args` holds
// `nargs` positional values followed by one value per name in `kwnames`
// (null when there are none). The references put into the slots are borrowed
// from the caller. Every failure is a TypeError worded from `signature`.
status bind_arguments(call_scope& scope, const call_signature& signature, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots);

// "'{type}' object cannot be converted to '{target}'" for an object of type
// `object_type`, worded only when the error is first needed: {type} is the
// type's `__qualname__`, which may run Python code.
error_value conversion_error(PyObject* object_type, std::string_view target);

// The UTF-8 form of a `str` (or of an instance of a subclass of it, whose own
// text is used: no method of the subclass is called). The view is owned by
// the object and valid as long as it is. Anything but a `str` is the
// conversion error naming `text_type_name`.
outcome<std::string_view> extract_str_argument(call_scope& scope, PyObject* object);

// `extract_str_argument` followed by `prefix_argument_error` in two halves,
// for the call path, which keeps the error half out of its own frame. The
// first gives the text, or null when `object` is not a `str` or has no UTF-8
// form (the interpreter's error then pending); the second is the relabelled
// error in that case.
inline const char* str_argument_utf8(PyObject* object, Py_ssize_t& length) {
  if (!PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_UNICODE_SUBCLASS)) return nullptr;
  return PyUnicode_AsUTF8AndSize(object, &length);
}
[[gnu::cold]] error_value str_argument_error(call_scope& scope, std::string_view parameter_name,
                                             PyObject* object);

// Relabels an argument's conversion TypeError as
// "argument '{name}': {message}", keeping its cause; any other error passes
// through unchanged.
error_value prefix_argument_error(call_scope& scope, std::string_view parameter_name,
                                  error_value error);

// str(object) as UTF-8. Lone surrogates, which have no UTF-8 form, become
// U+FFFD each (three, one per byte of their surrogatepass encoding). A failing
// str() is a native failure.
text rendered_text(call_scope& scope, PyObject* object);

}  // namespace kerbrin::python
