// The core's incremental parser alone, as an anchor for kerbrin_stream's
// whole-document benchmark: one feed of a bytes object and finish(), with a
// consumer that takes every report and keeps nothing, so that what is timed
// is the reading kerbrin_stream's builder sits on, without a Python object
// made. Built by scripts/bench.sh beside the benchmarks, never installed.
//
//   import kerbrin_parser_floor
//   kerbrin_parser_floor.parse(b'{"a": [1, "b"]}')  ->  the number of reports
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string_view>

#include "kerbrin/json_parser.hpp"

namespace {

// Counts the reports, so that none of them is left out by the optimiser.
struct counting final : kerbrin::json_consumer {
  std::size_t reports = 0;
  bool begin_array() override { return ++reports, true; }
  bool end_array() override { return ++reports, true; }
  bool begin_object() override { return ++reports, true; }
  bool end_object() override { return ++reports, true; }
  bool begin_key() override { return ++reports, true; }
  bool key_text(std::string_view) override { return ++reports, true; }
  bool end_key() override { return ++reports, true; }
  bool begin_string() override { return ++reports, true; }
  bool string_text(std::string_view) override { return ++reports, true; }
  bool end_string() override { return ++reports, true; }
  bool begin_number() override { return ++reports, true; }
  bool number_text(std::string_view) override { return ++reports, true; }
  bool end_number(bool) override { return ++reports, true; }
  bool literal(kerbrin::json_literal) override { return ++reports, true; }
  // As kerbrin_stream's builder takes them: one call each.
  bool whole_key(std::string_view) override { return ++reports, true; }
  bool whole_string(std::string_view) override { return ++reports, true; }
};

// parse(data: bytes) -> int; ValueError when data is not one JSON text.
PyObject* parse(PyObject*, PyObject* data) {
  if (!PyBytes_Check(data)) {
    PyErr_SetString(PyExc_TypeError, "parse() takes bytes");
    return nullptr;
  }
  counting consumer;
  kerbrin::json_parser parser(consumer);
  const std::string_view text(PyBytes_AS_STRING(data),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
  if (parser.feed(text) != kerbrin::json_status::ok ||
      parser.finish() != kerbrin::json_status::ok) {
    PyErr_SetString(PyExc_ValueError, "not a JSON text");
    return nullptr;
  }
  return PyLong_FromSize_t(consumer.reports);
}

PyMethodDef methods[] = {
    {"parse", parse, METH_O, "The core parser over one whole text; the number of its reports."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT,
                      "kerbrin_parser_floor",
                      nullptr,
                      -1,
                      methods,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_kerbrin_parser_floor() { return PyModule_Create(&module); }
