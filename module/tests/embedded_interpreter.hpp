// The main() of the module's C++ tests: GoogleTest inside an embedded
// interpreter, started once the tests' built-in modules are registered.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <initializer_list>

namespace kerbrin_test {

// The globals that the tests' Python snippets run in: the builtins and
// whatever the snippets define. Borrowed; made on first use.
inline PyObject* snippet_globals() {
  static PyObject* globals = [] {
    PyObject* dict = PyDict_New();
    PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins());
    return dict;
  }();
  return globals;
}

struct built_in_module {
  const char* name;
  PyObject* (*init)();
};

enum class death_tests { none, in_fresh_processes };

inline int run_tests_in_interpreter(int argc, char** argv,
                                    std::initializer_list<built_in_module> built_ins,
                                    death_tests deaths) {
  testing::InitGoogleTest(&argc, argv);
  if (deaths == death_tests::in_fresh_processes) {
    // Every death test in a process of its own, started afresh: the dying
    // paths depend on process-wide state (the failure type, the first
    // report). The reports must not depend on the caller's environment, and
    // the aborting children must not spend time writing core files.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::unsetenv("KERBRIN_BACKTRACE");
    const rlimit no_core_files{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core_files);
  }
  for (const built_in_module& module : built_ins) PyImport_AppendInittab(module.name, module.init);
  Py_InitializeEx(0);
  const int status = RUN_ALL_TESTS();
  return Py_FinalizeEx() < 0 ? 1 : status;
}

}  // namespace kerbrin_test
