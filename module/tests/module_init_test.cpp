// The module's initialization, driven from C++ in an embedded interpreter with
// definitions and objects that Python code cannot hand to it: a definition the
// interpreter refuses, a populate step that fails, function names with NUL
// bytes, and modules whose `__name__` or `__all__` are not what they should be.
#include <Python.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "failure.hpp"
#include "module.hpp"
#include "embedded_interpreter.hpp"

namespace kerbrin::python {
namespace {

struct raised_error {
  PyObject* type;  // borrowed: the built-in exception types live for the process
  std::string message;
};

// Hands `error` to the interpreter as the entry boundary would, then takes it
// back as the exception Python code would see.
raised_error raise(call_scope& scope, error_value error) {
  restore(scope, std::move(error));
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  reference owned_type = reference::take(type), owned_value = reference::take(value),
            owned_traceback = reference::take(traceback);
  reference text = reference::take(PyObject_Str(value));
  return {type, PyUnicode_AsUTF8(text.get())};
}

reference run(const char* expression) {
  PyObject* globals = kerbrin_test::snippet_globals();
  reference result = reference::take(PyRun_String(expression, Py_eval_input, globals, globals));
  if (!result) PyErr_Print();
  return result;
}

status fail_to_populate(call_scope&, PyObject*) {
  return error_value::described(PyExc_RuntimeError, text("populating failed"));
}

// A definition like the module's own, with an `initialized` flag of its own.
// Modules keep a pointer to their definition until the collector frees them,
// which may be as late as finalization: so each one lives to the end of the
// process, like the module's own.
struct fresh_definition_storage {
  module_definition definition{
      .def = {.m_base = PyModuleDef_HEAD_INIT,
              .m_name = "kerbrin_under_test",
              .m_doc = module_def.def.m_doc,
              .m_size = 0,
              .m_methods = nullptr,
              .m_slots = nullptr,
              .m_traverse = nullptr,
              .m_clear = nullptr,
              .m_free = nullptr},
      .populate_module = &populate_module,
      .initialized = false,
  };
};

module_definition& fresh_definition() { return (new fresh_definition_storage)->definition; }

constexpr std::string_view once_message =
    "kerbrin extension modules may only be initialized once per interpreter process";

TEST(CreateModuleOnce, MakesTheModuleOnceAndRefusesEveryLaterCall) {
  call_scope scope;
  module_definition& fresh = fresh_definition();
  outcome<reference> first = create_module_once(scope, fresh);
  ASSERT_TRUE(first);
  EXPECT_TRUE(fresh.initialized.load());
  PyObject* all = PyObject_GetAttrString(first.value().get(), "__all__");
  ASSERT_NE(all, nullptr);
  reference owned_all = reference::take(all);
  reference expected = run("['complete_json', 'get_closing_string_for_partial_json']");
  EXPECT_EQ(PyObject_RichCompareBool(all, expected.get(), Py_EQ), 1);
  EXPECT_EQ(PyErr_Occurred(), nullptr)
      << "the AttributeError of the first __all__ lookup is dropped";

  for (int attempt = 0; attempt < 2; ++attempt) {
    outcome<reference> again = create_module_once(scope, fresh);
    ASSERT_FALSE(again);
    const raised_error error = raise(scope, std::move(again.error()));
    EXPECT_EQ(error.type, PyExc_ImportError);
    EXPECT_EQ(error.message, once_message);
  }
  // The first module's functions still work.
  reference function =
      reference::take(PyObject_GetAttrString(first.value().get(), "complete_json"));
  reference result = reference::take(PyObject_CallOneArg(function.get(), run("'[1'").get()));
  ASSERT_TRUE(result);
  EXPECT_STREQ(PyUnicode_AsUTF8(result.get()), "[1]");
}

TEST(CreateModuleOnce, AFailedCreationLeavesTheFlagAlone) {
  call_scope scope;
  module_definition& fresh = fresh_definition();
  // The interpreter refuses to make a single-phase module from a definition
  // with slots.
  PyModuleDef_Slot no_slots[] = {{0, nullptr}};
  fresh.def.m_slots = no_slots;
  outcome<reference> refused = create_module_once(scope, fresh);
  ASSERT_FALSE(refused);
  EXPECT_EQ(raise(scope, std::move(refused.error())).type, PyExc_SystemError);
  EXPECT_FALSE(fresh.initialized.load());

  fresh.def.m_slots = nullptr;
  EXPECT_TRUE(create_module_once(scope, fresh)) << "a later attempt may still succeed";
}

TEST(CreateModuleOnce, AFailedPopulationMakesTheModuleUnimportable) {
  call_scope scope;
  module_definition& fresh = fresh_definition();
  fresh.populate_module = &fail_to_populate;
  outcome<reference> failed = create_module_once(scope, fresh);
  ASSERT_FALSE(failed);
  const raised_error first = raise(scope, std::move(failed.error()));
  EXPECT_EQ(first.type, PyExc_RuntimeError);
  EXPECT_EQ(first.message, "populating failed");
  EXPECT_TRUE(fresh.initialized.load());

  fresh.populate_module = &populate_module;
  outcome<reference> next = create_module_once(scope, fresh);
  ASSERT_FALSE(next);
  const raised_error second = raise(scope, std::move(next.error()));
  EXPECT_EQ(second.type, PyExc_ImportError) << "not the first error again";
  EXPECT_EQ(second.message, once_message);
}

// --- new_builtin_function ------------------------------------------------

#define WITH_NUL(literal) std::string_view(literal, sizeof(literal))

TEST(NewBuiltinFunction, RefusesNulBytesInTheNameThenInTheDocstring) {
  call_scope scope;
  reference module = reference::take(PyModule_New("holder"));
  struct row {
    const char* reason;
    method_entry entry;
    const char* message;
  } rows[] = {
      {"NUL in the name",
       {WITH_NUL("na\0me"), WITH_NUL("doc"), nullptr, METH_FASTCALL | METH_KEYWORDS},
       "Function name cannot contain NUL byte."},
      {"NUL in the docstring",
       {WITH_NUL("name"), WITH_NUL("d\0oc"), nullptr, METH_FASTCALL | METH_KEYWORDS},
       "Document cannot contain NUL byte."},
      {"the name is tested first",
       {WITH_NUL("n\0"), WITH_NUL("d\0"), nullptr, METH_FASTCALL | METH_KEYWORDS},
       "Function name cannot contain NUL byte."},
  };
  for (const row& row : rows) {
    outcome<PyObject*> function = new_builtin_function(scope, row.entry, module.get());
    ASSERT_FALSE(function) << row.reason;
    const raised_error error = raise(scope, std::move(function.error()));
    EXPECT_EQ(error.type, PyExc_ValueError) << row.reason;
    EXPECT_EQ(error.message, row.message) << row.reason;
  }
}

TEST(NewBuiltinFunction, PassesOnTheErrorOfAModuleWithoutAName) {
  call_scope scope;
  reference module = reference::take(PyModule_New("holder"));
  ASSERT_EQ(PyObject_SetAttrString(module.get(), "__name__", Py_None), 0);
  const method_entry entry{WITH_NUL("f"), WITH_NUL("doc"), nullptr, METH_FASTCALL | METH_KEYWORDS};
  outcome<PyObject*> function = new_builtin_function(scope, entry, module.get());
  ASSERT_FALSE(function);
  EXPECT_EQ(raise(scope, std::move(function.error())).type, PyExc_SystemError);
}

// --- export_function and module_all_list ---------------------------------

// Objects with a chosen `__name__` or `__all__`, made in Python.
reference object_with(const char* expression) {
  reference object = run(expression);
  EXPECT_TRUE(object) << expression;
  return object;
}

TEST(ExportFunction, TakesTheNameAsAStrOrFails) {
  call_scope scope;
  reference module = reference::take(PyModule_New("holder"));
  reference named = object_with("type('F', (), {'__name__': 5})()");
  status exported = export_function(scope, module.get(), named.get());
  ASSERT_FALSE(exported);
  const raised_error error = raise(scope, std::move(exported.error()));
  EXPECT_EQ(error.type, PyExc_TypeError);
  EXPECT_EQ(error.message, "'int' object cannot be converted to 'str'") << "no argument prefix";
  EXPECT_FALSE(PyObject_HasAttrString(module.get(), "__all__"))
      << "the name is read before __all__";
}

TEST(ExportFunction, NamesGoIntoAllBeforeTheAttributeIsBound) {
  call_scope scope;
  // A holder whose attribute assignment fails: the name is already in
  // `__all__` by then, and stays there.
  reference holder =
      object_with("type('Holder', (), {'__all__': [], '__setattr__': "
                  "lambda self, name, value: (_ for _ in ()).throw(RuntimeError('read-only'))})()");
  reference function = object_with("type('F', (), {'__name__': 'shown'})()");
  status exported = export_function(scope, holder.get(), function.get());
  ASSERT_FALSE(exported);
  const raised_error error = raise(scope, std::move(exported.error()));
  EXPECT_EQ(error.type, PyExc_RuntimeError);
  EXPECT_EQ(error.message, "read-only");
  reference all = reference::take(PyObject_GetAttrString(holder.get(), "__all__"));
  reference expected = run("['shown']");
  EXPECT_EQ(PyObject_RichCompareBool(all.get(), expected.get(), Py_EQ), 1);
}

TEST(ModuleAllList, FindsMakesOrRefusesTheList) {
  struct row {
    const char* reason;
    const char* holder;
    PyObject* error_type;  // null: a list comes back
    const char* message;   // null: any message
  } rows[] = {
      {"missing: made empty", "type('H', (), {})()", nullptr, nullptr},
      {"a list subclass is a list", "type('H', (), {'__all__': type('L', (list,), {})()})()",
       nullptr, nullptr},
      {"not a list", "type('H', (), {'__all__': ('a',)})()", PyExc_TypeError,
       "'tuple' object cannot be converted to 'list'"},
      {"reading fails otherwise", "type('H', (), {'__all__': property(lambda self: 1 / 0)})()",
       PyExc_ZeroDivisionError, "division by zero"},
      // The property stands for a missing `__all__` but cannot take the new
      // list, so the setting fails after the AttributeError was recognised.
      {"an AttributeError subclass counts as missing, then setting fails",
       "type('H', (), {'__all__': property(lambda self: (_ for _ in ()).throw("
       "type('Missing', (AttributeError,), {})()))})()",
       PyExc_AttributeError, nullptr},
  };
  for (const row& row : rows) {
    call_scope scope;
    reference holder = object_with(row.holder);
    outcome<PyObject*> all = module_all_list(scope, holder.get());
    if (row.error_type == nullptr) {
      ASSERT_TRUE(all) << row.reason;
      EXPECT_TRUE(PyList_Check(all.value())) << row.reason;
      EXPECT_EQ(PyErr_Occurred(), nullptr) << row.reason;
      continue;
    }
    ASSERT_FALSE(all) << row.reason;
    const raised_error error = raise(scope, std::move(all.error()));
    EXPECT_EQ(error.type, row.error_type) << row.reason;
    if (row.message != nullptr) {
      EXPECT_EQ(error.message, row.message) << row.reason;
    }
    EXPECT_EQ(std::string(error.message).find("Missing"), std::string::npos)
        << row.reason << ": the recognised AttributeError is not what fails";
  }
}

}  // namespace
}  // namespace kerbrin::python

int main(int argc, char** argv) {
  return kerbrin_test::run_tests_in_interpreter(argc, argv, {}, kerbrin_test::death_tests::none);
}
