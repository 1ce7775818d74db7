// The entry boundary of the module as it ships, driven from C++: the built
// extension is imported by an embedded interpreter, and every test goes
// through its real entry points or its own PyInit_kerbrin. The failures that
// cannot become exceptions are death tests, each in a freshly started
// process ("threadsafe" style), with the interpreter's allocations failing
// where a test asks (the fault injector of the Python tests, linked in).
#include <Python.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "shipped_module.hpp"
#include "embedded_interpreter.hpp"

extern "C" PyObject* PyInit_kerbrin_faults(void);

namespace {

using kerbrin_test::snippet_globals;

// Runs statements in the shared globals; false, with the error printed,
// when they raise.
bool run(const std::string& source) {
  PyObject* result =
      PyRun_String(source.c_str(), Py_file_input, snippet_globals(), snippet_globals());
  if (result == nullptr) {
    PyErr_Print();
    return false;
  }
  Py_DECREF(result);
  return true;
}

PyObject* global(const char* name) {
  return PyDict_GetItemString(snippet_globals(), name);
}  // borrowed

// The snippets' view of the module: `kerbrin`, the shipped extension, and
// `faults`, the allocation fault injector.
void import_modules() {
  PyObject* module = kerbrin_test::import_shipped_module();
  if (module == nullptr) {
    PyErr_Print();
    std::_Exit(3);
  }
  PyDict_SetItemString(snippet_globals(), "kerbrin", module);
  Py_DECREF(module);
  if (!run("import sys, kerbrin_faults as faults\n")) std::_Exit(3);
}

// In the dying child: an exit handler and a frame above the entry would
// write if the process exited normally or anything unwound past the entry;
// the anchored patterns show that neither happens.
template <class Statement>
void die(Statement statement) {
  std::atexit([] { static_cast<void>(::write(2, "exit handler ran\n", 17)); });
  struct frame_guard {
    ~frame_guard() { static_cast<void>(::write(2, "unwound past the entry\n", 23)); }
  } guard;
  statement();
}

const std::string note_line =
    "note: run with `KERBRIN_BACKTRACE=1` environment variable to display a backtrace\n";
const std::string out_of_memory = "MemoryError\n"
                                  "thread '<unnamed>' panicked at 'Python API call failed', "
                                  "module/src/failure\\.cpp:[0-9]+:[0-9]+\n" +
                                  note_line;
// The boundary's own report, a full stack trace, the last line; nothing after.
const std::string abort_sequence = "thread '<unnamed>' panicked at 'uncaught panic at ffi "
                                   "boundary', module/src/module\\.cpp:[0-9]+:[0-9]+\n"
                                   "stack backtrace:\n"
                                   "([^\n]+\n)+"
                                   "thread panicked while panicking\\. aborting\\.\n$";

constexpr const char* functions[] = {"complete_json", "get_closing_string_for_partial_json"};

// A native caller's keyword name that is not a str: its error is worded only
// while it is handed over, and the type's `__qualname__` raises the failure
// exception type there, so the failure is resumed outside the body.
TEST(AbortSequence, KeywordNameWordedWhileHandedOver) {
  for (const char* function : functions) {
    SCOPED_TRACE(function);
    EXPECT_EXIT(die([&] {
                  import_modules();
                  if (!run("class Bad(str):\n"
                           "    def __str__(self): raise ValueError('no text')\n"
                           "try:\n"
                           "    kerbrin.complete_json(**{Bad('x'): 1})\n"
                           "except BaseException as error:\n"
                           "    Failure = type(error)\n"
                           "class Meta(type):\n"
                           "    def __getattribute__(cls, name):\n"
                           "        if name == '__qualname__': raise Failure('named')\n"
                           "        return super().__getattribute__(name)\n"
                           "class Odd(metaclass=Meta): pass\n"
                           "name = Odd()\n")) {
                    return;
                  }
                  PyObject* callable = PyObject_GetAttrString(global("kerbrin"), function);
                  PyObject* arguments[] = {PyUnicode_FromString("["), PyUnicode_FromString("x")};
                  PyObject* kwnames = PyTuple_Pack(1, global("name"));
                  kerbrin_test::entry_of(callable)(nullptr, arguments, 1, kwnames);
                }),
                testing::KilledBySignal(SIGABRT),
                "^thread '<unnamed>' panicked at 'could not make the text of an object[^\n]*\n" +
                    note_line +
                    "--- kerbrin is resuming a native failure after fetching its exception from "
                    "Python\\. ---\n"
                    "Python stack trace below:\n"
                    "([^\n]+\n)+"
                    "kerbrin_runtime\\.NativeFailure: named\n" +
                    abort_sequence);
  }
}

// The interpreter cannot make the message str of a malformed-input error.
TEST(AbortSequence, MessageStrCannotBeMade) {
  for (const char* function : functions) {
    SCOPED_TRACE(function);
    EXPECT_EXIT(
        die([&] {
          import_modules();
          PyObject* callable = PyObject_GetAttrString(global("kerbrin"), function);
          PyObject* input = PyUnicode_FromString("]");
          if (!run("faults.fail_next(sys.getsizeof('The input JSON string is malformed.'))\n"))
            return;
          kerbrin_test::entry_of(callable)(nullptr, &input, 1, nullptr);
        }),
        testing::KilledBySignal(SIGABRT), "^" + out_of_memory + abort_sequence);
  }
}

// The library's own init entry, called again: the ImportError that refuses
// it cannot be made.
TEST(AbortSequence, ImportRefusalCannotBeMade) {
  EXPECT_EXIT(die([] {
                import_modules();
                auto init = reinterpret_cast<PyObject* (*)()>(
                    kerbrin_test::shipped_symbol("PyInit_kerbrin"));
                if (init == nullptr) return;
                if (!run("faults.fail_next(sys.getsizeof("
                         "'kerbrin extension modules may only be initialized once per interpreter "
                         "process'))\n")) {
                  return;
                }
                init();
              }),
              testing::KilledBySignal(SIGABRT), "^" + out_of_memory + abort_sequence);
}

// The first import makes the failure exception type and cannot; the failure
// that says so must itself become that type, which still cannot be made.
TEST(AbortSequence, FailureTypeCannotBeMadeDuringTheFirstImport) {
  const std::string type_report =
      "thread '<unnamed>' panicked at 'Failed to initialize new exception type\\.: type: <class "
      "'MemoryError'>, "
      "value: MemoryError\\(\\), traceback: None', module/src/failure\\.cpp:[0-9]+:[0-9]+\n";
  EXPECT_EXIT(
      die([] {
        if (!run(
                "import sys, kerbrin_faults as faults\n"
                "faults.fail_next(sys.getsizeof(" +
                std::string(
                    R"('\nThe exception raised when native code called from Python fails.\n\n)"
                    R"(Like SystemExit, it derives from BaseException and not from Exception, so\n)"
                    R"(that handlers of Exception let it pass: it usually travels up through the\n)"
                    R"(whole stack and ends the interpreter.\n'), 2)
)"))) {
          return;
        }
        import_modules();
      }),
      testing::KilledBySignal(SIGABRT),
      "^" + type_report + note_line + type_report + abort_sequence);
}

// What does return to the interpreter: one exception, and the entry's null.
TEST(EntryBoundary, ANativeFailureInTheBodyBecomesTheFailureType) {
  import_modules();
  ASSERT_TRUE(run("class Bad(str):\n"
                  "    def __str__(self): raise ValueError('no text')\n"
                  "name = Bad('x')\n"));
  PyObject* callable = PyObject_GetAttrString(global("kerbrin"), "complete_json");
  PyObject* input = PyUnicode_FromString("[");
  PyObject* kwnames = PyTuple_Pack(1, global("name"));
  PyObject* result = kerbrin_test::entry_of(callable)(nullptr, &input, 0, kwnames);
  EXPECT_EQ(result, nullptr);
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  ASSERT_NE(type, nullptr);
  PyObject* name = PyObject_GetAttrString(type, "__qualname__");
  EXPECT_STREQ(PyUnicode_AsUTF8(name), "NativeFailure");
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  Py_XDECREF(name);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  Py_DECREF(kwnames);
  Py_DECREF(input);
  Py_DECREF(callable);
}

}  // namespace

int main(int argc, char** argv) {
  return kerbrin_test::run_tests_in_interpreter(argc, argv,
                                                {{"kerbrin_faults", &PyInit_kerbrin_faults}},
                                                kerbrin_test::death_tests::in_fresh_processes);
}
