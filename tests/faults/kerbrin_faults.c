/* An interpreter allocation fault injector, for the tests only: it makes the
 * interpreter's next allocation of one exact size fail, so that a test can
 * reach the paths where kerbrin asks the interpreter for an object and gets
 * NULL with MemoryError (the message `str` of an error, the failure exception
 * type). Matching a size rather than counting allocations keeps a test
 * independent of what the interpreter allocates on its own between arming
 * and the call; every size the tests use is that of an object kerbrin makes,
 * such as sys.getsizeof() of a message.
 *
 * Importing it wraps the three allocator domains once, for the rest of the
 * process; an unarmed hook passes every call through. Never installed. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyMemAllocatorEx wrapped[3];
static size_t failing_size;
static Py_ssize_t failures_left;

static int fails(size_t size) {
  if (failures_left > 0 && size == failing_size) {
    --failures_left;
    return 1;
  }
  return 0;
}

static void* hook_malloc(void* ctx, size_t size) {
  PyMemAllocatorEx* next = ctx;
  return fails(size) ? NULL : next->malloc(next->ctx, size);
}

static void* hook_calloc(void* ctx, size_t count, size_t size) {
  PyMemAllocatorEx* next = ctx;
  return fails(count * size) ? NULL : next->calloc(next->ctx, count, size);
}

static void* hook_realloc(void* ctx, void* pointer, size_t size) {
  PyMemAllocatorEx* next = ctx;
  return fails(size) ? NULL : next->realloc(next->ctx, pointer, size);
}

static void hook_free(void* ctx, void* pointer) {
  PyMemAllocatorEx* next = ctx;
  next->free(next->ctx, pointer);
}

static PyObject* fail_next(PyObject* self, PyObject* args) {
  Py_ssize_t size, count = 1;
  (void)self;
  if (!PyArg_ParseTuple(args, "n|n:fail_next", &size, &count)) return NULL;
  failing_size = (size_t)size;
  failures_left = count;
  Py_RETURN_NONE;
}

static PyObject* armed(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  return PyLong_FromSsize_t(failures_left);
}

static PyMethodDef methods[] = {
    {"fail_next", fail_next, METH_VARARGS,
     "fail_next(size, count=1)\n--\n\nFail the next `count` allocations of exactly `size` bytes."},
    {"armed", armed, METH_NOARGS, "armed()\n--\n\nHow many failures are still to come."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "kerbrin_faults",
    "Interpreter allocation faults for kerbrin's tests.",
    -1,
    methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit_kerbrin_faults(void) {
  static int installed = 0;
  if (!installed) {
    const PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
    for (int i = 0; i < 3; ++i) {
      PyMem_GetAllocator(domains[i], &wrapped[i]);
      PyMemAllocatorEx hook = {&wrapped[i], hook_malloc, hook_calloc, hook_realloc, hook_free};
      PyMem_SetAllocator(domains[i], &hook);
    }
    installed = 1;
  }
  return PyModule_Create(&definition);
}
