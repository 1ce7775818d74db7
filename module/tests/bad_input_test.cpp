// Calls that only native code can make, through both entry points as the
// interpreter would call them: keyword-name tuples holding objects that are not
// `str`, no argument array at all, positional counts above the parameter list.
// Each must give exactly one pending TypeError with its fixed message (no
// argument prefix for a keyword name), read nothing past the arguments it was
// given, and leave every object's reference count as it was.
#include <Python.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "embedded_interpreter.hpp"
#include "shipped_module.hpp"

namespace {

// New references, made by evaluating Python expressions.
PyObject* evaluate(const char* expression) {
  PyObject* globals = kerbrin_test::snippet_globals();
  PyObject* value = PyRun_String(expression, Py_eval_input, globals, globals);
  if (value == nullptr) PyErr_Print();
  return value;
}

using kerbrin_test::entry_point;

struct function_under_test {
  const char* name;
  entry_point entry;
};

// Filled from the imported module in main().
function_under_test functions[] = {
    {"complete_json", nullptr},
    {"get_closing_string_for_partial_json", nullptr},
};

struct native_call {
  const char* reason;
  // The argument array as Python expressions (positional values first, then
  // keyword values); `null_array` passes no array at all.
  std::vector<const char*> arguments;
  bool null_array;
  // The positional count; the rest of `arguments` are keyword values.
  Py_ssize_t positional;
  // A tuple expression for the keyword names, or null for none.
  const char* kwnames;
  // The message, with {f} for the function name; empty for a success.
  std::string message;
};

const native_call calls[] = {
    {"a keyword name that is an int",
     {"'['"},
     false,
     0,
     "(5,)",
     "'int' object cannot be converted to 'str'"},
    {"a keyword name that is None",
     {"'['"},
     false,
     0,
     "(None,)",
     "'NoneType' object cannot be converted to 'str'"},
    {"a keyword name that is bytes spelling input",
     {"'['"},
     false,
     0,
     "(b'input',)",
     "'bytes' object cannot be converted to 'str'"},
    {"a keyword name of a nested type",
     {"'['"},
     false,
     0,
     "(__import__('collections').OrderedDict(),)",
     "'OrderedDict' object cannot be converted to 'str'"},
    {"input by keyword, then a name that is not a str",
     {"'['", "'['"},
     false,
     0,
     "('input', 1.5)",
     "'float' object cannot be converted to 'str'"},
    {"a name that is not a str before input",
     {"'['", "'['"},
     false,
     0,
     "((), 'input')",
     "'tuple' object cannot be converted to 'str'"},
    {"an unexpected name comes first",
     {"'['", "'['"},
     false,
     0,
     "('text', 5)",
     "{f}() got an unexpected keyword argument 'text'"},
    {"input by position, then a name that is not a str",
     {"'['", "'['"},
     false,
     1,
     "(5,)",
     "'int' object cannot be converted to 'str'"},
    {"no argument array and no arguments",
     {},
     true,
     0,
     nullptr,
     "{f}() missing 1 required positional argument: 'input'"},
    {"a positional count of one with no argument array",
     {},
     true,
     1,
     nullptr,
     "{f}() missing 1 required positional argument: 'input'"},
    {"an empty argument array and no arguments",
     {},
     false,
     0,
     nullptr,
     "{f}() missing 1 required positional argument: 'input'"},
    {"an empty keyword tuple",
     {},
     false,
     0,
     "()",
     "{f}() missing 1 required positional argument: 'input'"},
    {"two positional values",
     {"'['", "'['"},
     false,
     2,
     nullptr,
     "{f}() takes 1 positional arguments but 2 were given"},
    {"three positional values",
     {"'['", "'['", "'['"},
     false,
     3,
     nullptr,
     "{f}() takes 1 positional arguments but 3 were given"},
    {"too many positional values before a name that is not a str",
     {"'['", "'['", "'['"},
     false,
     2,
     "(5,)",
     "{f}() takes 1 positional arguments but 2 were given"},
    {"a positional count far above the array, which must not be read",
     {"'['"},
     false,
     1000000,
     nullptr,
     "{f}() takes 1 positional arguments but 1000000 were given"},
    {"a positional value that is not a str, with too many",
     {"5", "5"},
     false,
     2,
     nullptr,
     "{f}() takes 1 positional arguments but 2 were given"},
    {"input by keyword alone, from C", {"'[{'"}, false, 0, "('input',)", ""},
    {"input by position and an empty keyword tuple", {"'[{'"}, false, 1, "()", ""},
};

void PrintTo(const native_call& call, std::ostream* out) { *out << call.reason; }

std::string with_function_name(std::string message, const char* function) {
  for (std::size_t at; (at = message.find("{f}")) != std::string::npos;)
    message.replace(at, 3, function);
  return message;
}

class NativeCall : public testing::TestWithParam<native_call> {};

TEST_P(NativeCall, GivesItsFixedOutcome) {
  const native_call& call = GetParam();
  for (const function_under_test& function : functions) {
    SCOPED_TRACE(function.name);
    std::vector<PyObject*> arguments;
    for (const char* expression : call.arguments) arguments.push_back(evaluate(expression));
    PyObject* kwnames = call.kwnames == nullptr ? nullptr : evaluate(call.kwnames);
    std::vector<PyObject*> watched = arguments;
    if (kwnames != nullptr) {
      watched.push_back(kwnames);
      for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
        watched.push_back(PyTuple_GET_ITEM(kwnames, k));
    }
    std::vector<Py_ssize_t> counts;
    for (PyObject* object : watched) counts.push_back(Py_REFCNT(object));

    // Exactly as many slots as there are arguments, on the heap, so that a
    // read past them is caught by the sanitizers; a non-null pointer even
    // when there are none.
    std::vector<PyObject*> array(arguments.empty() ? 1 : arguments.size(), nullptr);
    std::copy(arguments.begin(), arguments.end(), array.begin());
    PyObject* const* argument_array = call.null_array ? nullptr : array.data();

    PyObject* result = function.entry(nullptr, argument_array, call.positional, kwnames);

    if (call.message.empty()) {
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(PyErr_Occurred(), nullptr);
      const std::string wanted = std::string_view(function.name) == "complete_json" ? "[{}]" : "}]";
      EXPECT_EQ(PyUnicode_AsUTF8(result), wanted);
      Py_DECREF(result);
    } else {
      ASSERT_EQ(result, nullptr);
      PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
      PyErr_Fetch(&type, &value, &traceback);
      PyErr_NormalizeException(&type, &value, &traceback);
      EXPECT_EQ(type, PyExc_TypeError);  // exactly TypeError
      PyObject* text = PyObject_Str(value);
      EXPECT_EQ(PyUnicode_AsUTF8(text), with_function_name(call.message, function.name));
      EXPECT_EQ(PyException_GetCause(value), nullptr);
      Py_XDECREF(text);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
    }
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    for (std::size_t i = 0; i < watched.size(); ++i) {
      EXPECT_EQ(Py_REFCNT(watched[i]), counts[i]) << "reference count of object " << i;
    }
    Py_XDECREF(kwnames);
    for (PyObject* argument : arguments) Py_DECREF(argument);
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, NativeCall, testing::ValuesIn(calls),
                         [](const testing::TestParamInfo<native_call>& info) {
                           std::string name;
                           for (const char* c = info.param.reason; *c != '\0'; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  Py_InitializeEx(0);
  PyObject* module = kerbrin_test::import_shipped_module();
  if (module == nullptr) {
    PyErr_Print();
    return 1;
  }
  for (function_under_test& function : functions) {
    PyObject* object = PyObject_GetAttrString(module, function.name);
    function.entry = kerbrin_test::entry_of(object);
    Py_DECREF(object);
  }
  const int status = RUN_ALL_TESTS();
  Py_DECREF(module);
  return Py_FinalizeEx() < 0 ? 1 : status;
}
