// MalformedJSON (its initializer, its pickling and its messages), the
// exception taken from the interpreter when a parse stops, and the failure a
// parser keeps and raises again.
#include "errors.hpp"

#include <cstddef>
#include <utility>

namespace kerbrin::stream {
namespace {

// The messages of json.JSONDecodeError where it has one for the same fault,
// so that a handler written for json.loads reads ours the same way.
const char* message_of(json_error error) noexcept {
  switch (error) {
    case json_error::expected_value:
      return "Expecting value";
    case json_error::expected_comma_or_end:
      return "Expecting ',' delimiter";
    case json_error::expected_colon:
      return "Expecting ':' delimiter";
    case json_error::expected_key:
      return "Expecting property name enclosed in double quotes";
    case json_error::invalid_literal:
      return "Invalid literal";
    case json_error::invalid_number:
      return "Invalid number";
    case json_error::invalid_escape:
      return "Invalid \\escape";
    case json_error::invalid_unicode_escape:
      return "Invalid \\uXXXX escape";
    case json_error::control_character:
      return "Invalid control character at";
    case json_error::invalid_utf8:
      return "Invalid UTF-8";
    case json_error::extra_data:
      return "Extra data";
    case json_error::unexpected_end:
      return "Unexpected end of data";
    // Never recorded as parse errors: the module turns them into the
    // interpreter's exception first.
    case json_error::none:
    case json_error::stopped_by_consumer:
    case json_error::out_of_memory:
      break;
  }
  return "Invalid JSON";
}

// MalformedJSON(msg, pos, lineno, colno): json.JSONDecodeError's attributes
// and its str(), with `doc` always empty, since the parser keeps no text.
int malformed_json_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"msg", "pos", "lineno", "colno", nullptr};
  PyObject *msg, *pos, *lineno, *colno;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UO!O!O!:MalformedJSON",
                                   const_cast<char**>(keywords), &msg, &PyLong_Type, &pos,
                                   &PyLong_Type, &lineno, &PyLong_Type, &colno)) {
    return -1;
  }
  python::reference text = python::reference::take(
      PyUnicode_FromFormat("%U: line %S column %S (char %S)", msg, lineno, colno, pos));
  if (!text) return -1;
  python::reference message_args = python::reference::take(PyTuple_Pack(1, text.get()));
  if (!message_args) return -1;
  python::reference empty = python::reference::take(PyUnicode_New(0, 0));
  if (!empty) return -1;
  if (PyObject_SetAttrString(self, "args", message_args.get()) < 0 ||
      PyObject_SetAttrString(self, "msg", msg) < 0 ||
      PyObject_SetAttrString(self, "doc", empty.get()) < 0 ||
      PyObject_SetAttrString(self, "pos", pos) < 0 ||
      PyObject_SetAttrString(self, "lineno", lineno) < 0 ||
      PyObject_SetAttrString(self, "colno", colno) < 0) {
    return -1;
  }
  return 0;
}

// Pickling and copying call the class with the four values again (the
// inherited __reduce__ would pass json.JSONDecodeError's three).
PyObject* malformed_json_reduce(PyObject* self, PyObject*) {
  python::reference values[4];
  const char* names[4] = {"msg", "pos", "lineno", "colno"};
  for (std::size_t i = 0; i < 4; ++i) {
    values[i] = python::reference::take(PyObject_GetAttrString(self, names[i]));
    if (!values[i]) return nullptr;
  }
  return Py_BuildValue("O(OOOO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), values[0].get(),
                       values[1].get(), values[2].get(), values[3].get());
}

PyMethodDef malformed_json_methods[] = {
    {"__reduce__", malformed_json_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot malformed_json_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "MalformedJSON(msg, pos, lineno, colno)\n--\n\n"
                    "The text fed to a Parser is not JSON: `pos` is the first character (of a str\n"
                    "stream) or byte (of a bytes stream) that no continuation can make valid,\n"
                    "`lineno` and `colno` its line and column, counted as json.JSONDecodeError\n"
                    "counts them. `doc` is always empty: the parser keeps no text.")},
    {Py_tp_init, reinterpret_cast<void*>(malformed_json_init)},
    {Py_tp_methods, malformed_json_methods},
    {0, nullptr},
};

PyType_Spec malformed_json_type_definition = {
    "kerbrin_stream.MalformedJSON",
    0,  // the base's layout: json.JSONDecodeError is a Python class
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    malformed_json_slots,
};

}  // namespace

PyObject* make_malformed_json_type(PyObject* module, PyObject* json_decode_error) {
  return PyType_FromModuleAndSpec(module, &malformed_json_type_definition, json_decode_error);
}

void parser_failure::set_malformed(json_error error, std::uint64_t pos, std::uint64_t lineno,
                                   std::uint64_t colno) noexcept {
  failed_ = true;
  error_ = error;
  pos_ = pos;
  lineno_ = lineno;
  colno_ = colno;
}

void parser_failure::set_memory_error() noexcept {
  failed_ = true;
  error_ = json_error::none;
  exception_ = {};
  traceback_ = {};
}

void pending_error::fetch() noexcept {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "kerbrin_stream: a parse stopped with no exception set");
  }
#if PY_VERSION_HEX >= 0x030C0000
  value_ = python::reference::take(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  value_ = python::reference::take(value);
#endif
}

void parser_failure::set_exception(const pending_error& error) noexcept {
  failed_ = true;
  error_ = json_error::none;
  exception_ = python::reference::add(error.value());
  traceback_ = python::reference::take(PyException_GetTraceback(error.value()));
}

PyObject* parser_failure::raise(const module_state& state) const noexcept {
  if (error_ == json_error::none) {
    PyObject* exception = exception_.get();
    if (exception == nullptr) return PyErr_NoMemory();
    // Each raise adds the frames it passes to the traceback: starting from
    // the recorded one, the traceback does not grow from raise to raise.
    PyException_SetTraceback(exception, traceback_ ? traceback_.get() : Py_None);
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(Py_NewRef(exception));
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), Py_NewRef(exception),
                  Py_XNewRef(traceback_.get()));
#endif
    return nullptr;
  }
  PyObject* error = PyObject_CallFunction(state.malformed_json, "sKKK", message_of(error_),
                                          static_cast<unsigned long long>(pos_),
                                          static_cast<unsigned long long>(lineno_),
                                          static_cast<unsigned long long>(colno_));
  if (error == nullptr) return nullptr;
  PyErr_SetObject(state.malformed_json, error);
  Py_DECREF(error);
  return nullptr;
}

int parser_failure::traverse(visitproc visit, void* arg) const noexcept {
  Py_VISIT(exception_.get());
  Py_VISIT(traceback_.get());
  return 0;
}

void parser_failure::clear() noexcept {
  // The collector breaks a cycle through the parser: it is done, as after
  // finish(), and what the failure held goes.
  failed_ = false;
  error_ = json_error::none;
  python::reference exception = std::move(exception_);
  python::reference traceback = std::move(traceback_);
}

}  // namespace kerbrin::stream
