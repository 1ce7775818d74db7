// Failure containment: error values, taking errors from the interpreter and
// handing them back, the failure exception type, the call scope and the entry
// boundary. Every failure inside the module reaches the interpreter through
// here, or ends the process where it cannot.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kerbrin/allocator.hpp"
#include "kerbrin/core.hpp"
#include "kerbrin/native_failure.hpp"
#include "kerbrin/native_failure_report.hpp"
#include "reference.hpp"

namespace kerbrin::python {

// The temporaries of one entry: every new reference that the entry holds only
// for the length of the call is registered here and released when the scope
// closes, in the order of registration. A scope lives in its entry's frame
// and is handed down to whatever registers, so an entry reached again from
// Python code that a release runs opens its own scope and can never release
// another's. Holding a scope also means holding the interpreter lock: the
// interpreter gave it with the call, and the module never lets it go.
class call_scope {
 public:
  call_scope() noexcept = default;
  call_scope(const call_scope&) = delete;
  call_scope& operator=(const call_scope&) = delete;
  // Inline, as every call closes a scope and most hold nothing.
  ~call_scope() {
    if (!temporaries_.empty()) release_temporaries();
  }

  // Registers a new reference and returns it borrowed; it stays valid until
  // the scope closes. Null passes through.
  PyObject* hold(reference object);

 private:
  void release_temporaries() noexcept;

  // Empty, and without storage, on every call that takes no temporary.
  std::vector<PyObject*, allocator<PyObject*>> temporaries_;
};

// An exception as the interpreter holds it: type, value and traceback, any of
// which may be null until it is normalized.
struct error_triple {
  reference type, value, traceback;

  // PyErr_NormalizeException: afterwards the value is an instance of the
  // type (for a type that is an exception class).
  void normalize();
};

// The failure outcome of an operation of the module. It is one of
//   - described: an exception type and a message text; no Python object is
//     made for it until it is handed to the interpreter;
//   - deferred: an exception type and an object whose message is worded only
//     when it is needed (the conversion error, which must read the type's
//     `__qualname__`); it holds a reference to that object until then;
//   - fetched: an exception taken over from the interpreter.
class error_value {
 public:
  // Words the message of a deferred error from its subject and detail.
  using wording = text (*)(call_scope& scope, PyObject* subject, std::string_view detail);

  // `type` is a borrowed exception class that outlives the process's use of
  // the module (the interpreter's built-in exception types).
  static error_value described(PyObject* type, text message) {
    return error_value(described_error{type, std::move(message)});
  }
  // An error of the failure exception type, which is made only when the error
  // is handed over.
  static error_value native(text message) {
    return error_value(described_error{nullptr, std::move(message)});
  }
  static error_value deferred(PyObject* type, PyObject* subject, std::string_view detail,
                              wording word) {
    return error_value(deferred_error{type, reference::add(subject), detail, word});
  }
  static error_value fetched(error_triple triple) { return error_value(std::move(triple)); }

  // The exception type, when the error carries it (always, but for the
  // failure exception type before it is made); borrowed.
  PyObject* type() const noexcept;

  // The exception as the interpreter would hold it, unnormalized: a described
  // error's value is its message as a `str` (a 1-tuple of it for the failure
  // exception type).
  error_triple into_triple(call_scope& scope) &&;

 private:
  friend void restore(call_scope& scope, error_value error);

  struct described_error {
    PyObject* type;  // borrowed; null for the failure exception type
    text message;
  };
  // GCC's sanitizer builds see the move of the variant's other alternatives
  // through this one's implicit move constructor and warn that its members
  // may be uninitialized there; the variant only moves the alternative it
  // holds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  struct deferred_error {
    PyObject* type;  // borrowed
    reference subject;
    std::string_view detail;
    wording word;
  };
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  using variant = std::variant<described_error, deferred_error, error_triple>;
  explicit error_value(variant error) : error_(std::move(error)) {}

  variant error_;
};

// Either a value or an error value.
template <class T>
class outcome {
 public:
  outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  outcome(error_value error) : state_(std::in_place_index<1>, std::move(error)) {}

  explicit operator bool() const noexcept { return state_.index() == 0; }
  T& value() noexcept { return *std::get_if<0>(&state_); }
  error_value& error() noexcept { return *std::get_if<1>(&state_); }

 private:
  std::variant<T, error_value> state_;
};

// The outcome of an operation that gives nothing on success.
class status {
 public:
  status() = default;
  status(error_value error) : error_(std::move(error)) {}
  explicit operator bool() const noexcept { return !error_; }
  error_value& error() noexcept { return *error_; }

 private:
  std::optional<error_value> error_;
};

// Takes the interpreter's pending exception, if any. When it is the failure
// exception type, a native failure is travelling back through Python code:
// its traceback is printed and the failure resumed (raised again, without a
// second report).
std::optional<error_value> fetch(call_scope& scope);

// Takes the interpreter's pending exception, if any, and drops it. For the
// errors that the module expects and has no use for (a name without a UTF-8
// form). Unlike `fetch`, a failure exception taken here is dropped too: only
// an error that the module goes on to report needs resuming.
void discard_pending_error() noexcept;

// `fetch`, or SystemError "attempted to fetch exception but none was set" when
// nothing is pending: the error of every interpreter call that signalled
// failure.
error_value fetch_or_system_error(call_scope& scope);

// Prints the pending exception with PyErr_Print and raises the native
// failure "Python API call failed" at `where`.
[[noreturn]] void interpreter_call_failed(std::source_location where);

// For interpreter calls that are not expected to fail (making a `str`, a list,
// a tuple): on null, `interpreter_call_failed`. Returns `result` otherwise.
// Inline, as every call's result goes through it.
inline PyObject* must_succeed(PyObject* result,
                              std::source_location where = std::source_location::current()) {
  if (result == nullptr) [[unlikely]]
    interpreter_call_failed(where);
  return result;
}

// The error value of the failure exception type for a caught native failure.
error_value from_native_failure(const native_failure& failure);

// Hands an error value to the interpreter as the pending exception.
void restore(call_scope& scope, error_value error);

// The failure exception type (borrowed), made on first use.
PyObject* failure_type(call_scope& scope);

// "type: ..., value: ..., traceback: ..." for an error, made from the reprs of
// its parts; for the messages of native failures that wrap a Python error.
text render_error(call_scope& scope, error_value error);

// Runs the body of an entry point, `body(scope)`, and gives what the
// interpreter expects of one: a new reference, or null with exactly one
// exception pending.
//   - An error value from the body is handed over; a native failure in the
//     body becomes the failure exception type.
//   - A native failure while an error is handed over cannot become an
//     exception: the outer handler ends the process by the abort sequence,
//     once the scope has been closed by the unwinding that the handler
//     starts.
//   - Any other C++ exception ends the process: none may cross into the
//     interpreter.
// Each outcome is an explicit handler, so what happens does not depend on
// what the optimiser makes of a destructor run during unwinding.
template <class Body>
[[gnu::always_inline]] inline PyObject* entry_boundary(
    Body&& body, std::source_location where = std::source_location::current()) noexcept {
  try {
    call_scope scope;
    outcome<reference> result = [&]() -> outcome<reference> {
      try {
        return body(scope);
      } catch (const native_failure& failure) {
        return from_native_failure(failure);
      } catch (...) {
        fatal_runtime_error("kerbrin cannot catch foreign exceptions");
      }
    }();
    if (result) return result.value().release();
    restore(scope, std::move(result.error()));
    return nullptr;
  } catch (const native_failure&) {
    abort_while_panicking("uncaught panic at ffi boundary", where);
  } catch (...) {
    fatal_runtime_error("kerbrin cannot catch foreign exceptions");
  }
}

}  // namespace kerbrin::python
