/* The floor: the least an extension can do for a closing string, as an
 * anchor for the benchmarks. It has kerbrin's call shape (fastcall with
 * keywords, one `str` argument named `input`, its UTF-8 form borrowed with
 * PyUnicode_AsUTF8AndSize, the result made with PyUnicode_FromStringAndSize)
 * and none of its care: no failure containment, no exact messages, the
 * closing string by a plain loop over the bytes. Built by scripts/bench.sh
 * beside the benchmarks, never installed.
 *
 *   import kerbrin_floor
 *   kerbrin_floor.get_closing_string_for_partial_json('{"a": [1')  ->  ']}'
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdlib.h>
#include <string.h>

/* The closing string of `input`, written to `out` (room for n + 1 bytes);
 * returns its length, or -1 when a bracket closes nothing or the other kind.
 * The stack grows from the end of `out` down: its top is the first byte of
 * the closing string, so no reversal is needed. */
static Py_ssize_t closing_string(const char* input, Py_ssize_t n, char* out) {
  char* const end = out + n + 1;
  char* top = end;
  int in_string = 0;
  int escaped = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char c = input[i];
    if (in_string) {
      if (escaped) {
        escaped = 0;
      } else if (c == '"') {
        in_string = 0;
      } else if (c == '\\') {
        escaped = 1;
      }
    } else if (c == '"') {
      in_string = 1;
    } else if (c == '[') {
      *--top = ']';
    } else if (c == '{') {
      *--top = '}';
    } else if (c == ']' || c == '}') {
      if (top == end || *top != c) return -1;
      ++top;
    }
  }
  if (in_string) *--top = '"';
  const Py_ssize_t length = end - top;
  memmove(out, top, (size_t)length);
  return length;
}

static PyObject* get_closing_string(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  (void)self;
  PyObject* input = NULL;
  const Py_ssize_t nkw = kwnames == NULL ? 0 : PyTuple_GET_SIZE(kwnames);
  if (nargs == 1 && nkw == 0) {
    input = args[0];
  } else if (nargs == 0 && nkw == 1 &&
             PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "input") == 0) {
    input = args[0];
  } else {
    PyErr_SetString(PyExc_TypeError,
                    "get_closing_string_for_partial_json() takes one argument, input");
    return NULL;
  }
  if (!PyUnicode_Check(input)) {
    PyErr_SetString(PyExc_TypeError, "argument 'input' must be str");
    return NULL;
  }
  Py_ssize_t n = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(input, &n);
  if (bytes == NULL) return NULL;
  /* Short inputs close on the C stack, as a short closing string would. */
  char small[256];
  char* out = n < (Py_ssize_t)sizeof(small) ? small : malloc((size_t)n + 1);
  if (out == NULL) return PyErr_NoMemory();
  const Py_ssize_t length = closing_string(bytes, n, out);
  PyObject* result = NULL;
  if (length < 0) {
    PyErr_SetString(PyExc_BaseException, "The input JSON string is malformed.");
  } else {
    result = PyUnicode_FromStringAndSize(out, length);
  }
  if (out != small) free(out);
  return result;
}

static PyMethodDef floor_methods[] = {
    {"get_closing_string_for_partial_json", (PyCFunction)(void (*)(void))get_closing_string,
     METH_FASTCALL | METH_KEYWORDS, "The closing string by a plain loop: a benchmark anchor."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    "kerbrin_floor",
    "The least an extension can do: a benchmark anchor.",
    -1,
    floor_methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit_kerbrin_floor(void) { return PyModule_Create(&floor_module); }
