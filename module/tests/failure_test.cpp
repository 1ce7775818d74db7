// The pieces of the module's failure containment, driven from C++ in an
// embedded interpreter with what no call of the module can hand them: error
// values of every kind handed to the interpreter, `fetch` and its resume
// path, `must_succeed`, the failure exception type, the call scope, and the
// boundary meeting what the module itself never throws. The boundary as it
// ships, with the paths that end the process, is tested through the built
// extension (entry_test.cpp).
#include <Python.h>
// GCC 12, optimizing under the sanitizers, warns -Wmaybe-uninitialized inside
// libstdc++'s <regex> (on its std::function members, from <functional>, which
// GoogleTest includes) wherever this file's patterns instantiate it: the
// library's code, not ours, so the warning is off for these headers only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "failure.hpp"
#include "utf8.hpp"
#include "embedded_interpreter.hpp"

PyMODINIT_FUNC PyInit_kerbrin();

namespace kerbrin::python {
namespace {

std::string utf8_of(PyObject* string) {
  Py_ssize_t length = 0;
  const char* data = PyUnicode_AsUTF8AndSize(string, &length);
  if (data == nullptr) {
    PyErr_Clear();
    return "<no UTF-8 form>";
  }
  return std::string(data, static_cast<std::size_t>(length));
}

std::string message_of(const native_failure& failure) { return std::string(failure.message()); }

// The scope the tests' own calls run in, as an entry's would.
call_scope& test_scope() {
  static call_scope scope;
  return scope;
}

// The snippets' globals, with the failure exception type as `NativeFailure`
// once asked for.
using kerbrin_test::snippet_globals;

PyObject* globals_with_failure_type() {
  PyDict_SetItemString(snippet_globals(), "NativeFailure", failure_type(test_scope()));
  return snippet_globals();
}

// Runs statements; a failing snippet leaves its exception pending.
bool run_python(const char* source, PyObject* globals = snippet_globals()) {
  reference result = reference::take(PyRun_String(source, Py_file_input, globals, globals));
  return static_cast<bool>(result);
}

reference eval_python(const char* expression, PyObject* globals = snippet_globals()) {
  return reference::take(PyRun_String(expression, Py_eval_input, globals, globals));
}

// Redirects descriptor 2, which the failure reports and Python's sys.stderr
// both end in, to a temporary file for as long as it lives.
class stderr_capture {
 public:
  stderr_capture() {
    flush_python_stderr();
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;
  ~stderr_capture() { finish(); }

  std::string finish() {
    if (file_ == nullptr) return written_;
    flush_python_stderr();
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::rewind(file_);
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file_)) != 0)
      written_.append(buffer, count);
    std::fclose(file_);
    file_ = nullptr;
    return written_;
  }

 private:
  // sys.stderr is a buffered text stream; leaves a pending exception as it
  // found it.
  static void flush_python_stderr() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyObject* stream = PySys_GetObject("stderr")) {  // borrowed
      PyObject* result = PyObject_CallMethod(stream, "flush", nullptr);
      if (result == nullptr) PyErr_Clear();
      Py_XDECREF(result);
    }
    PyErr_Restore(type, value, traceback);
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
  std::string written_;
};

// The pending exception, normalized, with the interpreter left clear.
struct pending_exception {
  reference type, value, traceback;

  static pending_exception take() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type != nullptr) PyErr_NormalizeException(&type, &value, &traceback);
    return {reference::take(type), reference::take(value), reference::take(traceback)};
  }

  // The message when `args` is the 1-tuple of a `str`, as every exception
  // that leaves the module must have.
  std::optional<std::string> only_argument() const {
    if (!value) return std::nullopt;
    reference args = reference::take(PyObject_GetAttrString(value.get(), "args"));
    if (!args || !PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) != 1 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(args.get(), 0))) {
      PyErr_Clear();
      return std::nullopt;
    }
    return utf8_of(PyTuple_GET_ITEM(args.get(), 0));
  }
};

// What one report line of a native failure raised in this file looks like,
// followed by the note that only the first report of the process carries.
// Stack traces are not asked for: main() clears the variable.
std::string report_of(std::string_view message_pattern, std::string_view file_pattern) {
  std::string out = "thread '<unnamed>' panicked at '";
  out += message_pattern;
  out += "', ";
  out += file_pattern;
  out += R"(:\d+:\d+\n(note: run with `KERBRIN_BACKTRACE=1` )"
         R"(environment variable to display a backtrace\n)?)";
  return out;
}
const std::string this_file = R"(module/tests/failure_test\.cpp)";

// Table rows print as their names in test output.
template <class Row>
  requires std::is_same_v<decltype(Row::name), const char*>
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

// --- error values handed to the interpreter ----------------------------------

struct restored_case {
  const char* name;
  error_value (*make)();
  PyObject* (*expected_type)();  // a function: the failure type is made on demand
  std::string expected_message;
};

PyObject* failure_type_object() { return failure_type(test_scope()); }
PyObject* value_error() { return PyExc_ValueError; }
PyObject* type_error() { return PyExc_TypeError; }
PyObject* system_error() { return PyExc_SystemError; }

text word_for_test(call_scope&, PyObject* subject, std::string_view detail) {
  text out = as_text(detail);
  out += Py_TYPE(subject)->tp_name;
  return out;
}

const restored_case restored_cases[] = {
    // A described error makes its Python objects only now.
    {"described_error",
     [] { return error_value::described(PyExc_ValueError, as_text("described")); }, value_error,
     "described"},
    {"native_error_value", [] { return error_value::native(as_text("handed over as a value")); },
     failure_type_object, "handed over as a value"},
    {"deferred_error_is_worded_when_handed_over",
     [] { return error_value::deferred(PyExc_TypeError, Py_None, "worded for ", &word_for_test); },
     type_error, "worded for NoneType"},
    // A type object that is not an exception class cannot be raised.
    {"described_with_non_exception_type",
     [] {
       return error_value::described(reinterpret_cast<PyObject*>(&PyUnicode_Type), as_text("lost"));
     },
     type_error, "exceptions must derive from BaseException"},
    // A failed interpreter call that left nothing pending.
    {"nothing_pending", [] { return fetch_or_system_error(test_scope()); }, system_error,
     "attempted to fetch exception but none was set"},
};

class Restore : public testing::TestWithParam<restored_case> {};

TEST_P(Restore, HandsOverOneExceptionWithItsMessage) {
  const restored_case& row = GetParam();
  stderr_capture capture;
  restore(test_scope(), row.make());
  pending_exception raised = pending_exception::take();
  EXPECT_EQ(capture.finish(), "");
  ASSERT_TRUE(raised.type) << "no exception pending";
  EXPECT_EQ(raised.type.get(), row.expected_type());
  EXPECT_EQ(raised.only_argument(), std::optional<std::string>(row.expected_message));
}

INSTANTIATE_TEST_SUITE_P(ErrorValue, Restore, testing::ValuesIn(restored_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// An exception taken over from the interpreter goes back as the very objects
// it was, through `fetch` and `restore`: even a "type" that is no exception
// class, which only C code can make pending.
TEST(ErrorValue, AFetchedErrorGoesBackUnchanged) {
  ASSERT_FALSE(run_python("def fail():\n    raise KeyError('k')\nfail()\n"));
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  ASSERT_NE(traceback, nullptr);
  struct row {
    PyObject *type, *value, *traceback;
  };
  for (const row& pending : {row{type, value, traceback},
                             row{reinterpret_cast<PyObject*>(&PyLong_Type), value, nullptr}}) {
    Py_XINCREF(pending.type);
    Py_XINCREF(pending.value);
    Py_XINCREF(pending.traceback);
    PyErr_Restore(pending.type, pending.value, pending.traceback);

    std::optional<error_value> fetched = fetch(test_scope());
    ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(fetched->type(), pending.type);
    restore(test_scope(), std::move(*fetched));

    PyObject *type_after, *value_after, *traceback_after;
    PyErr_Fetch(&type_after, &value_after, &traceback_after);
    EXPECT_EQ(type_after, pending.type);
    EXPECT_EQ(value_after, pending.value);
    EXPECT_EQ(traceback_after, pending.traceback);
    Py_XDECREF(type_after);
    Py_XDECREF(value_after);
    Py_XDECREF(traceback_after);
  }
  Py_DECREF(type);
  Py_DECREF(value);
  Py_DECREF(traceback);
}

// --- fetch ------------------------------------------------------------------

const std::string marker_lines =
    R"(--- kerbrin is resuming a native failure after fetching its exception from Python\. ---\n)"
    R"(Python stack trace below:\n)";

TEST(Fetch, NothingPendingIsNoError) {
  ASSERT_EQ(PyErr_Occurred(), nullptr);
  EXPECT_FALSE(fetch(test_scope()).has_value());
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// The failure type pending in the interpreter, with each kind of value it can
// carry: fetch resumes the native failure with the value's text where the
// value is a str.
struct resume_case {
  const char* name;
  const char* value;  // a Python expression; null for no value at all
  const char* message;
  const char* printed;  // the last line of the printed traceback (a pattern)
};

const resume_case resume_cases[] = {
    {"str_value", "'resumed text'", "resumed text",
     R"(kerbrin_runtime\.NativeFailure: resumed text)"},
    // Its own text, not what an overridden __str__ says.
    {"str_subclass_value",
     "type('Quiet', (str,), {'__str__': lambda self: 'not this'})('own text')", "own text",
     R"(kerbrin_runtime\.NativeFailure: (own text|not this))"},
    // An exception instance (what `raise` makes) is not a str.
    {"exception_instance_value", "NativeFailure('inside')", "Unwrapped panic from Python code",
     R"(kerbrin_runtime\.NativeFailure: inside)"},
    {"int_value", "7", "Unwrapped panic from Python code", R"(kerbrin_runtime\.NativeFailure: 7)"},
    {"no_value", nullptr, "Unwrapped panic from Python code", R"(kerbrin_runtime\.NativeFailure)"},
    // A str without a UTF-8 form: the error of reading it is dropped.
    {"str_with_lone_surrogate", "'\\udc80'", "Unwrapped panic from Python code",
     R"(kerbrin_runtime\.NativeFailure: .*)"},
};

class Resume : public testing::TestWithParam<resume_case> {};

TEST_P(Resume, PrintsTheTracebackAndRaisesWithoutASecondReport) {
  const resume_case& row = GetParam();
  PyObject* globals = globals_with_failure_type();
  reference value;
  if (row.value != nullptr) {
    value = eval_python(row.value, globals);
    ASSERT_TRUE(value);
  }
  PyErr_Restore(Py_NewRef(failure_type(test_scope())), value.release(), nullptr);

  stderr_capture capture;
  std::optional<std::string> message;
  try {
    fetch(test_scope());
  } catch (const native_failure& failure) {
    message = message_of(failure);
  }
  const std::string written = capture.finish();

  EXPECT_EQ(message, std::optional<std::string>(row.message));
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  EXPECT_TRUE(std::regex_match(written, std::regex(marker_lines + row.printed + "\n"))) << written;
}

INSTANTIATE_TEST_SUITE_P(Fetch, Resume, testing::ValuesIn(resume_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Identity, not subclass: a subclass of the failure type is an ordinary
// exception.
TEST(Fetch, SubclassOfTheFailureTypeIsOrdinary) {
  ASSERT_FALSE(run_python("class Derived(NativeFailure): pass\nraise Derived('mine')\n",
                          globals_with_failure_type()));
  stderr_capture capture;
  std::optional<error_value> fetched = fetch(test_scope());
  EXPECT_EQ(capture.finish(), "");
  ASSERT_TRUE(fetched.has_value());
  EXPECT_NE(fetched->type(), failure_type(test_scope()));
  EXPECT_EQ(PyObject_IsSubclass(fetched->type(), failure_type(test_scope())), 1);
}

// --- must_succeed -------------------------------------------------------------

TEST(MustSucceed, PassesAResultThrough) {
  PyObject* made = PyUnicode_FromString("made");
  EXPECT_EQ(must_succeed(made), made);
  Py_DECREF(made);
}

TEST(MustSucceed, PrintsThePendingErrorThenFailsAtTheCaller) {
  PyErr_SetString(PyExc_LookupError, "lost in the interpreter");
  stderr_capture capture;
  std::optional<native_failure> caught;
  const unsigned line = __LINE__ + 2;
  try {
    must_succeed(nullptr);
  } catch (const native_failure& failure) {
    caught = failure;
  }
  const std::string written = capture.finish();
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(message_of(*caught), "Python API call failed");
  EXPECT_EQ(std::string_view(caught->where().file_name()), "module/tests/failure_test.cpp");
  EXPECT_EQ(caught->where().line(), line);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  EXPECT_TRUE(std::regex_match(written, std::regex("LookupError: lost in the interpreter\n" +
                                                   report_of("Python API call failed", this_file))))
      << written;
}

// --- the failure exception type -------------------------------------------------

TEST(FailureType, IsMadeOnceWithItsDottedName) {
  PyObject* type = failure_type(test_scope());
  EXPECT_EQ(failure_type(test_scope()), type);
  ASSERT_TRUE(PyExceptionClass_Check(type));
  EXPECT_EQ(reinterpret_cast<PyTypeObject*>(type)->tp_base,
            reinterpret_cast<PyTypeObject*>(PyExc_BaseException));
  reference module = reference::take(PyObject_GetAttrString(type, "__module__"));
  reference name = reference::take(PyObject_GetAttrString(type, "__name__"));
  ASSERT_TRUE(module && name);
  EXPECT_EQ(utf8_of(module.get()), "kerbrin_runtime");
  EXPECT_EQ(utf8_of(name.get()), "NativeFailure");
}

// --- what the module never throws ---------------------------------------------------

// Only native failures are the module's: anything else thrown through the
// boundary ends the process after one line, and a hardware fault is no
// exception at all. No code of the module throws either, so the boundary
// meets them here, in a body of the test's own.
template <class Body>
void die_in_boundary(Body body) {
  std::atexit([] { write_to_stderr("exit handler ran\n"); });
  entry_boundary([&](call_scope&) -> outcome<reference> { return body(); });
}

TEST(EntryBoundary, ForeignExceptionsEndTheProcess) {
  const std::string fatal_line = "^fatal runtime error: kerbrin cannot catch foreign exceptions\n$";
  EXPECT_EXIT(die_in_boundary([]() -> outcome<reference> { throw std::runtime_error("not ours"); }),
              testing::KilledBySignal(SIGABRT), fatal_line);
  EXPECT_EXIT(die_in_boundary([]() -> outcome<reference> { throw 7; }),
              testing::KilledBySignal(SIGABRT), fatal_line);
}

TEST(EntryBoundary, HardwareFaultsAreNotCaught) {
  EXPECT_EXIT(die_in_boundary([]() -> outcome<reference> {
                std::raise(SIGSEGV);
                return reference::take(Py_NewRef(Py_None));
              }),
              testing::KilledBySignal(SIGSEGV), "^$");
}

// --- the call scope ----------------------------------------------------------------

// Objects that log their release, so the order of releases can be read back.
class ReleaseLog : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run_python("released = []\n"
                           "class Logged:\n"
                           "    def __init__(self, name, on_release=None):\n"
                           "        self.name, self.on_release = name, on_release\n"
                           "    def __del__(self):\n"
                           "        if self.on_release: self.on_release()\n"
                           "        released.append(self.name)\n"));
  }

  static reference logged(const char* name) {
    std::string call = "Logged('";
    call += name;
    call += "')";
    return eval_python(call.c_str());
  }

  static std::vector<std::string> released() {
    std::vector<std::string> out;
    PyObject* list = PyDict_GetItemString(snippet_globals(), "released");  // borrowed
    for (Py_ssize_t i = 0; list != nullptr && i < PyList_GET_SIZE(list); ++i) {
      out.push_back(utf8_of(PyList_GET_ITEM(list, i)));
    }
    return out;
  }
};

using names = std::vector<std::string>;

TEST_F(ReleaseLog, NestedScopesReleaseOnlyTheirOwnInOrder) {
  {
    call_scope outer;
    outer.hold(logged("a"));
    outer.hold(logged("b"));
    {
      call_scope inner;
      inner.hold(logged("c"));
      inner.hold(logged("d"));
    }
    EXPECT_EQ(released(), (names{"c", "d"}));
    outer.hold(logged("e"));
    EXPECT_EQ(released(), (names{"c", "d"}));
    EXPECT_EQ(outer.hold(reference()), nullptr);
  }
  EXPECT_EQ(released(), (names{"c", "d", "a", "b", "e"}));
}

// A release that runs Python code which calls the module again: the inner call
// opens and closes its own scope while the outer one is closing.
TEST_F(ReleaseLog, ACallFromAReleaseUsesItsOwnScope) {
  ASSERT_TRUE(run_python("import kerbrin\n"
                         "def call_again():\n"
                         "    released.append(kerbrin.complete_json('[1, {'))\n"
                         "    try:\n"
                         "        kerbrin.get_closing_string_for_partial_json(5)\n"
                         "    except TypeError as error:\n"
                         "        released.append(str(error))\n"
                         "reentering = Logged('reentering', call_again)\n"));
  reference reentering = eval_python("reentering");
  ASSERT_TRUE(run_python("del reentering\n"));
  {
    call_scope outer;
    outer.hold(std::move(reentering));
    outer.hold(logged("after"));
  }
  EXPECT_EQ(released(),
            (names{"[1, {}]", "argument 'input': 'int' object cannot be converted to 'str'",
                   "reentering", "after"}));
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

}  // namespace
}  // namespace kerbrin::python

int main(int argc, char** argv) {
  return kerbrin_test::run_tests_in_interpreter(argc, argv, {{"kerbrin", &PyInit_kerbrin}},
                                                kerbrin_test::death_tests::in_fresh_processes);
}
