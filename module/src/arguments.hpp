// Binding a call's arguments to a function's parameters, reading a `str`
// argument in place, and the wording of argument errors.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "failure.hpp"

namespace kerbrin::python {

// The fixed names of the expected types in conversion errors.
inline constexpr std::string_view text_type_name = "str";
inline constexpr std::string_view list_type_name = "list";

// `__qualname__`, read from types to word conversion errors.
extern attribute_name qualname_attribute;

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
status bind_arguments(const call_signature& signature, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, std::span<PyObject*> slots);

// The UTF-8 form of a `str` (or of an instance of a subclass of it, whose own
// text is used: no method of the subclass is called). The view is owned by
// the object and valid as long as it is. Anything but a `str` is the
// conversion error naming `text_type_name`.
outcome<std::string_view> extract_str_argument(PyObject* object);

// Relabels an argument's conversion TypeError as
// "argument '{name}': {message}", keeping its cause; any other error passes
// through unchanged.
error_value prefix_argument_error(std::string_view parameter_name, error_value error);

// str(object) as UTF-8. Lone surrogates, which have no UTF-8 form, become
// U+FFFD each (three, one per byte of their surrogatepass encoding). A failing
// str() is a native failure.
text rendered_text(PyObject* object);

}  // namespace kerbrin::python
