// The failure containment of the module, driven from C++ in an embedded
// interpreter: the entry boundary with injected faults, error values handed to
// the interpreter, `fetch` and its resume path, `must_succeed`, the failure
// exception type and the call scope. The paths that end the process are death
// tests, each in a fresh process (the "threadsafe" style re-runs this program
// for every death test, so the child has its own interpreter and its own,
// not yet made, failure exception type).
#include <Python.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <any>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "failure.hpp"

PyMODINIT_FUNC PyInit_kerbrin();

namespace kerbrin::python {
namespace {

text as_text(std::string_view view) { return text(view.data(), view.size()); }

std::string utf8_of(PyObject* string) {
  Py_ssize_t length = 0;
  const char* data = PyUnicode_AsUTF8AndSize(string, &length);
  if (data == nullptr) {
    PyErr_Clear();
    return "<no UTF-8 form>";
  }
  return std::string(data, static_cast<std::size_t>(length));
}

// A caught failure's message, when its payload is text.
std::optional<std::string> message_of(const native_failure& failure) {
  if (const auto message = failure.text()) return std::string(*message);
  return std::nullopt;
}

// The globals of the Python snippets the tests run: the builtins and, once
// asked for, the failure exception type as `NativeFailure`.
PyObject* snippet_globals() {
  static PyObject* globals = [] {
    PyObject* dict = PyDict_New();
    PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins());
    return dict;
  }();
  return globals;
}

PyObject* globals_with_failure_type() {
  PyDict_SetItemString(snippet_globals(), "NativeFailure", failure_type());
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
    while ((count = std::fread(buffer, 1, sizeof buffer, file_)) != 0) written_.append(buffer, count);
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
  out += R"(:\d+:\d+\n(note: run with `KERBRIN_BACKTRACE=1` environment variable to display a backtrace\n)?)";
  return out;
}
const std::string this_file = R"(module/tests/failure_test\.cpp)";

// Table rows print as their names in test output.
template <class Row>
  requires std::is_same_v<decltype(Row::name), const char*>
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

// --- the entry boundary, for the paths that return to the interpreter ------

using body_function = std::function<outcome<reference>()>;

PyObject* call_boundary(const body_function& body) {
  return entry_boundary([&] { return body(); });
}

struct returned_error_case {
  const char* name;
  body_function body;
  PyObject* (*expected_type)();  // a function: the failure type is made on demand
  std::string expected_message;
  std::string expected_stderr;  // an ECMAScript pattern for all that is written
};

PyObject* failure_type_object() { return failure_type(); }
PyObject* value_error() { return PyExc_ValueError; }
PyObject* type_error() { return PyExc_TypeError; }
PyObject* system_error() { return PyExc_SystemError; }

const std::string marker_lines =
    R"(--- kerbrin is resuming a native failure after fetching its exception from Python\. ---\n)"
    R"(Python stack trace below:\n)";

const returned_error_case returned_error_cases[] = {
    // The main path: a native failure anywhere in a body becomes the failure
    // type, reported once where it was raised.
    {"raised_text", []() -> outcome<reference> { raise_native_failure("the body gave up"); },
     failure_type_object, "the body gave up", report_of("the body gave up", this_file)},
    // Only text payloads carry a message; any other value gets a fixed one.
    {"raised_payload_not_text",
     []() -> outcome<reference> { raise_native_failure_with_payload(std::any(42)); },
     failure_type_object, "kerbrin failed in native code with a payload that is not text",
     report_of("[^'\n]*", this_file)},
    // A constant text is a text payload as much as an owned one.
    {"raised_constant_text",
     []() -> outcome<reference> {
       raise_native_failure_with_payload(std::any(static_cast<const char*>("a constant text")));
     },
     failure_type_object, "a constant text", report_of("[^'\n]*", this_file)},
    // A described error makes its Python objects only now, and is not a
    // failure report.
    {"described_error",
     []() -> outcome<reference> {
       return error_value::described(PyExc_ValueError, as_text("described by the body"));
     },
     value_error, "described by the body", ""},
    {"native_error_value",
     []() -> outcome<reference> { return error_value::native(as_text("handed over as a value")); },
     failure_type_object, "handed over as a value", ""},
    {"conversion_error",
     []() -> outcome<reference> {
       return error_value::conversion(reinterpret_cast<PyObject*>(&PyLong_Type), "str");
     },
     type_error, "'int' object cannot be converted to 'str'", ""},
    // A type object that is not an exception class cannot be raised.
    {"described_with_non_exception_type",
     []() -> outcome<reference> {
       return error_value::described(reinterpret_cast<PyObject*>(&PyUnicode_Type), as_text("lost"));
     },
     type_error, "exceptions must derive from BaseException", ""},
    // A failed interpreter call that left nothing pending.
    {"nothing_pending", []() -> outcome<reference> { return fetch_or_system_error(); }, system_error,
     "attempted to fetch exception but none was set", ""},
    // The interpreter's error is printed first, then the failure is reported
    // at the call of must_succeed.
    {"must_succeed_on_null",
     []() -> outcome<reference> {
       PyErr_SetString(PyExc_LookupError, "lost in the interpreter");
       return reference::take(must_succeed(nullptr));
     },
     failure_type_object, "Python API call failed",
     "LookupError: lost in the interpreter\n" + report_of("Python API call failed", this_file)},
    // Python code raised the failure type itself; its traceback is printed
    // and the failure goes on without a second report.
    {"failure_type_raised_by_python",
     []() -> outcome<reference> {
       if (run_python("raise NativeFailure('raised by Python code')", globals_with_failure_type())) {
         return reference::take(Py_NewRef(Py_None));
       }
       return fetch_or_system_error();
     },
     failure_type_object, "Unwrapped panic from Python code",
     marker_lines + R"(Traceback \(most recent call last\):\n  File "<string>", line 1, in <module>\n)"
                    R"(kerbrin_runtime\.NativeFailure: raised by Python code\n)"},
};

class ReturnedError : public testing::TestWithParam<returned_error_case> {};

TEST_P(ReturnedError, HandsOverOneExceptionAndReturnsNull) {
  const returned_error_case& row = GetParam();
  stderr_capture capture;
  PyObject* result = call_boundary(row.body);
  pending_exception raised = pending_exception::take();
  const std::string written = capture.finish();

  EXPECT_EQ(result, nullptr);
  ASSERT_TRUE(raised.type) << "no exception pending";
  EXPECT_EQ(raised.type.get(), row.expected_type());
  EXPECT_EQ(raised.only_argument(), std::optional<std::string>(row.expected_message));
  EXPECT_TRUE(std::regex_match(written, std::regex(row.expected_stderr))) << written;
}

INSTANTIATE_TEST_SUITE_P(EntryBoundary, ReturnedError, testing::ValuesIn(returned_error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EntryBoundary, ReturnsTheBodysNewReference) {
  PyObject* made = PyUnicode_FromString("the result");
  const Py_ssize_t count = Py_REFCNT(made);
  PyObject* result = call_boundary([&] { return outcome<reference>(reference::add(made)); });
  EXPECT_EQ(result, made);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  // The caller owns exactly the one reference the body handed over.
  EXPECT_EQ(Py_REFCNT(made), count + 1);
  Py_XDECREF(result);
  Py_DECREF(made);
}

// An exception taken over from the interpreter goes back as the very objects
// it was, through `fetch` and through the boundary.
TEST(EntryBoundary, RestoresAFetchedErrorUnchanged) {
  ASSERT_FALSE(run_python("def fail():\n    raise KeyError('k')\nfail()\n"));
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  ASSERT_NE(traceback, nullptr);
  Py_INCREF(type);
  Py_INCREF(value);
  Py_INCREF(traceback);
  PyErr_Restore(type, value, traceback);

  std::optional<error_value> fetched = fetch();
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  EXPECT_EQ(fetched->type(), type);

  PyObject* result = call_boundary([&] { return outcome<reference>(std::move(*fetched)); });
  EXPECT_EQ(result, nullptr);
  PyObject *type_after, *value_after, *traceback_after;
  PyErr_Fetch(&type_after, &value_after, &traceback_after);
  EXPECT_EQ(type_after, type);
  EXPECT_EQ(value_after, value);
  EXPECT_EQ(traceback_after, traceback);
  Py_XDECREF(type_after);
  Py_XDECREF(value_after);
  Py_XDECREF(traceback_after);
  Py_DECREF(type);
  Py_DECREF(value);
  Py_DECREF(traceback);
}

// --- fetch ------------------------------------------------------------------

TEST(Fetch, NothingPendingIsNoError) {
  ASSERT_EQ(PyErr_Occurred(), nullptr);
  EXPECT_FALSE(fetch().has_value());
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
    {"str_value", "'resumed text'", "resumed text", R"(kerbrin_runtime\.NativeFailure: resumed text)"},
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
  PyErr_Restore(Py_NewRef(failure_type()), value.release(), nullptr);

  stderr_capture capture;
  std::optional<std::string> message;
  try {
    fetch();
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
  std::optional<error_value> fetched = fetch();
  EXPECT_EQ(capture.finish(), "");
  ASSERT_TRUE(fetched.has_value());
  EXPECT_NE(fetched->type(), failure_type());
  EXPECT_EQ(PyObject_IsSubclass(fetched->type(), failure_type()), 1);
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
  EXPECT_EQ(message_of(*caught), std::optional<std::string>("Python API call failed"));
  EXPECT_EQ(std::string_view(caught->where().file_name()), "module/tests/failure_test.cpp");
  EXPECT_EQ(caught->where().line(), line);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  EXPECT_TRUE(std::regex_match(
      written, std::regex("LookupError: lost in the interpreter\n" +
                          report_of("Python API call failed", this_file))))
      << written;
}

// --- the failure exception type -------------------------------------------------

TEST(FailureType, IsMadeOnceWithItsDottedName) {
  PyObject* type = failure_type();
  EXPECT_EQ(failure_type(), type);
  ASSERT_TRUE(PyExceptionClass_Check(type));
  EXPECT_EQ(reinterpret_cast<PyTypeObject*>(type)->tp_base,
            reinterpret_cast<PyTypeObject*>(PyExc_BaseException));
  reference module = reference::take(PyObject_GetAttrString(type, "__module__"));
  reference name = reference::take(PyObject_GetAttrString(type, "__name__"));
  ASSERT_TRUE(module && name);
  EXPECT_EQ(utf8_of(module.get()), "kerbrin_runtime");
  EXPECT_EQ(utf8_of(name.get()), "NativeFailure");
}

// Making the type fails; the failure names why. Each row runs in a fresh
// process whose type is not made yet, with the texts replaced.
struct creation_failure_case {
  const char* name;
  std::string_view type_name;
  std::string_view doc;
  const char* message;  // a POSIX extended pattern
};

constexpr char nul_in_name[] = "kerbrin_runtime.Native\0Failure";
constexpr char nul_in_doc[] = "\nThe docstring\0 of the failure type.\n";
constexpr std::string_view good_doc = "\nThe failure type, in a test.\n";

const creation_failure_case creation_failure_cases[] = {
    // PyErr_NewExceptionWithDoc wants "module.class".
    {"not_dotted", "NativeFailure", good_doc,
     "Failed to initialize new exception type\\.: type: <class 'SystemError'>, value: "
     "SystemError\\('PyErr_NewException: name must be module\\.class'\\), traceback: None"},
    {"nul_in_name", std::string_view(nul_in_name, sizeof nul_in_name - 1), good_doc,
     "Failed to initialize nul terminated exception name"},
    {"nul_in_doc", "kerbrin_runtime.NativeFailure", std::string_view(nul_in_doc, sizeof nul_in_doc - 1),
     "Failed to initialize nul terminated docstring"},
};

class FailureTypeCreation : public testing::TestWithParam<creation_failure_case> {};

TEST_P(FailureTypeCreation, IsANativeFailureWithItsReason) {
  const creation_failure_case& row = GetParam();
  // The child reports what it caught on standard error, after the failure's
  // own report, and leaves with 0 only when nothing stayed pending.
  EXPECT_EXIT(
      {
        use_failure_type_texts_for_testing(row.type_name, row.doc);
        try {
          failure_type();
          write_to_stderr("no failure\n");
        } catch (const native_failure& failure) {
          write_to_stderr("caught: ");
          write_to_stderr(message_of(failure).value_or("<not text>"));
          write_to_stderr("\n");
        }
        std::_Exit(PyErr_Occurred() == nullptr ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      std::string("^thread '<unnamed>' panicked at '") + row.message +
          "', module/src/failure\\.cpp:[0-9]+:[0-9]+\n"
          "note: run with `KERBRIN_BACKTRACE=1` environment variable to display a backtrace\n"
          "caught: " +
          row.message + "\n$");
}

INSTANTIATE_TEST_SUITE_P(FailureType, FailureTypeCreation, testing::ValuesIn(creation_failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the paths that end the process ----------------------------------------------

// A call scope that cannot open: boundary step 2 fails outside the catch.
struct failing_scope {
  failing_scope() { raise_native_failure("the scope could not open"); }
};

// Runs the boundary in the dying child. The frame guard and the exit handler
// would write if anything unwound past the boundary or the process exited
// normally; the anchored patterns below show that neither happens.
template <class Scope = call_scope>
void die_in_boundary(const std::function<void()>& prepare, const body_function& body) {
  std::atexit([] { write_to_stderr("exit handler ran\n"); });
  struct frame_guard {
    ~frame_guard() { write_to_stderr("unwound past the boundary\n"); }
  } guard;
  prepare();
  entry_boundary<Scope>([&] { return body(); });
}

void failure_type_cannot_be_made() { use_failure_type_texts_for_testing("NativeFailure", good_doc); }
void nothing_to_prepare() {}

const std::string note_line =
    "note: run with `KERBRIN_BACKTRACE=1` environment variable to display a backtrace\n";
// The trap's own report, a full stack trace, the last line.
const std::string abort_sequence =
    "thread '<unnamed>' panicked at 'uncaught panic at ffi boundary', "
    "module/tests/failure_test\\.cpp:[0-9]+:[0-9]+\n"
    "stack backtrace:\n"
    "([^\n]+\n)+"
    "thread panicked while panicking\\. aborting\\.\n$";
const std::string type_failure_report =
    "thread '<unnamed>' panicked at 'Failed to initialize new exception type\\.: [^\n]*', "
    "module/src/failure\\.cpp:[0-9]+:[0-9]+\n";

TEST(AbortSequence, FailureWhileAReturnedErrorIsHandedOver) {
  EXPECT_EXIT(die_in_boundary(failure_type_cannot_be_made,
                              [] { return outcome<reference>(error_value::native(as_text("handed over"))); }),
              testing::KilledBySignal(SIGABRT), "^" + type_failure_report + note_line + abort_sequence);
}

TEST(AbortSequence, FailureWhileACaughtFailureIsHandedOver) {
  EXPECT_EXIT(die_in_boundary(failure_type_cannot_be_made,
                              []() -> outcome<reference> { raise_native_failure("the body gave up"); }),
              testing::KilledBySignal(SIGABRT),
              "^thread '<unnamed>' panicked at 'the body gave up', module/tests/failure_test\\.cpp:[0-9]+:[0-9]+\n" +
                  note_line + type_failure_report + abort_sequence);
}

TEST(AbortSequence, FailureWhileTheCallScopeOpens) {
  EXPECT_EXIT(die_in_boundary<failing_scope>(nothing_to_prepare,
                                             [] {
                                               write_to_stderr("the body ran\n");
                                               return outcome<reference>(reference::take(Py_NewRef(Py_None)));
                                             }),
              testing::KilledBySignal(SIGABRT),
              "^thread '<unnamed>' panicked at 'the scope could not open', "
              "module/tests/failure_test\\.cpp:[0-9]+:[0-9]+\n" +
                  note_line + abort_sequence);
}

// Only native failures are ours to catch: anything else thrown through the
// boundary ends the process after one line.
TEST(AbortSequence, ForeignExceptionsEndTheProcess) {
  const std::string fatal_line = "^fatal runtime error: kerbrin cannot catch foreign exceptions\n$";
  EXPECT_EXIT(die_in_boundary(nothing_to_prepare,
                              []() -> outcome<reference> { throw std::runtime_error("not ours"); }),
              testing::KilledBySignal(SIGABRT), fatal_line);
  EXPECT_EXIT(die_in_boundary(nothing_to_prepare, []() -> outcome<reference> { throw 7; }),
              testing::KilledBySignal(SIGABRT), fatal_line);
}

// A hardware fault is no exception: the boundary leaves it to the operating
// system and writes nothing.
TEST(AbortSequence, HardwareFaultsAreNotCaught) {
  EXPECT_EXIT(die_in_boundary(nothing_to_prepare,
                              []() -> outcome<reference> {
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
    temporary(logged("a"));
    temporary(logged("b"));
    {
      call_scope inner;
      temporary(logged("c"));
      temporary(logged("d"));
    }
    EXPECT_EQ(released(), (names{"c", "d"}));
    temporary(logged("e"));
    EXPECT_EQ(released(), (names{"c", "d"}));
  }
  EXPECT_EQ(released(), (names{"c", "d", "a", "b", "e"}));
  EXPECT_EQ(temporary(reference()), nullptr);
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
    temporary(std::move(reentering));
    temporary(logged("after"));
  }
  EXPECT_EQ(released(), (names{"[1, {}]", "argument 'input': 'int' object cannot be converted to 'str'",
                               "reentering", "after"}));
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// --- lossy UTF-8 decoding ------------------------------------------------------------

struct decode_case {
  const char* reason;
  std::string_view bytes;
  std::string_view expected;
};

#define R3 "\xEF\xBF\xBD"  // U+FFFD

const decode_case decode_cases[] = {
    {"empty", "", ""},
    {"ascii with a NUL kept", std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
    {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"last before the surrogates, first after", "\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},
    {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"lone surrogate: three subparts", "\xED\xA0\x80", R3 R3 R3},
    {"low surrogate", "\xED\xBF\xBF", R3 R3 R3},
    {"truncated three bytes at the end", "\xE2\x82", R3},
    {"truncated four bytes at the end", "\xF0\x9F\x98", R3},
    {"truncated, then ASCII", "\xE2\x82" "A", R3 "A"},
    {"truncated, then a lead byte", "\xC3\xC3\xA9", R3 "\xC3\xA9"},
    {"overlong two bytes", "\xC0\x80", R3 R3},
    {"overlong two bytes, C1", "\xC1\xBF", R3 R3},
    {"overlong three bytes", "\xE0\x80\x80", R3 R3 R3},
    {"overlong three bytes, highest", "\xE0\x9F\xBF", R3 R3 R3},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", R3 R3 R3 R3},
    {"above U+10FFFF", "\xF4\x90\x80\x80", R3 R3 R3 R3},
    {"F5 never leads", "\xF5\x80\x80\x80", R3 R3 R3 R3},
    {"FE and FF", "\xFE\xFF", R3 R3},
    {"lone continuation bytes", "\x80\xBF", R3 R3},
    // The example of the Unicode standard for the maximal-subpart practice.
    {"standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" R3 R3 R3 "b" R3 "c" R3 R3 "d"},
};

#undef R3

TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpart) {
  for (const decode_case& row : decode_cases) {
    const text decoded = decode_utf8_lossy(row.bytes);
    EXPECT_EQ(std::string_view(decoded), row.expected) << row.reason;
  }
}

// The interpreter's own decoder with "replace" follows the same practice; short
// random strings over the bytes where the ranges change.
TEST(DecodeUtf8Lossy, AgreesWithTheInterpretersDecoder) {
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> length(0, 10), pick(0, sizeof edges - 1);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(length(random), '\0');
    for (char& c : bytes) c = static_cast<char>(edges[pick(random)]);
    reference decoded = reference::take(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
    ASSERT_TRUE(decoded);
    const text ours = decode_utf8_lossy(bytes);
    ASSERT_EQ(std::string_view(ours), utf8_of(decoded.get())) << testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace kerbrin::python

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Every death test in a process of its own, started afresh: the dying paths
  // depend on process-wide state (the failure type, the first report).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The reports must not depend on the caller's environment, and the aborting
  // children must not spend time writing core files.
  ::unsetenv("KERBRIN_BACKTRACE");
  const rlimit no_core_files{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core_files);

  PyImport_AppendInittab("kerbrin", &PyInit_kerbrin);
  Py_InitializeEx(0);
  const int status = RUN_ALL_TESTS();
  return Py_FinalizeEx() < 0 ? 1 : status;
}
