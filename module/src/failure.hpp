// Error values, the call scope and the entry boundary: how every failure
// inside the module reaches the interpreter, or ends the process where it
// cannot.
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
#include "reference.hpp"

namespace kerbrin::python {

// The failure outcome of an operation of the module. It is one of
//   - described: an exception type and a message text; no Python object is
//     made for it until it is handed to the interpreter;
//   - a conversion error ("'{type}' object cannot be converted to
//     '{target}'"), which holds the offending type until its message is made;
//   - fetched: an exception taken over from the interpreter, as its type,
//     value and traceback.
class error_value {
 public:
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
  static error_value conversion(PyObject* object_type, std::string_view target) {
    return error_value(conversion_error{reference::add(object_type), target});
  }
  static error_value fetched(reference type, reference value, reference traceback) {
    return error_value(fetched_error{std::move(type), std::move(value), std::move(traceback)});
  }

  // The exception type, when the error carries it as an object already
  // (fetched errors) or as one of the fixed types (described errors);
  // borrowed, may be null.
  PyObject* type() const noexcept;

  // The type, value and traceback of the error as the interpreter would hold
  // them, unnormalized: a described error's value is its message as a `str`
  // (a 1-tuple of it for the failure exception type).
  struct triple {
    reference type, value, traceback;
  };
  triple into_triple() &&;

 private:
  struct described_error {
    PyObject* type;  // borrowed; null for the failure exception type
    text message;
  };
  struct conversion_error {
    reference object_type;
    std::string_view target;
  };
  struct fetched_error {
    reference type, value, traceback;
  };
  using variant = std::variant<described_error, conversion_error, fetched_error>;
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
std::optional<error_value> fetch();

// `fetch`, or SystemError "attempted to fetch exception but none was set" when
// nothing is pending: the error of every interpreter call that signalled
// failure.
error_value fetch_or_system_error();

// For interpreter calls that are not expected to fail (making a `str`, a list,
// a tuple): on null, prints the pending exception with PyErr_Print and raises
// the native failure "Python API call failed". Returns `result` otherwise.
PyObject* must_succeed(PyObject* result,
                       std::source_location where = std::source_location::current());

// The error value of the failure exception type for a caught native failure.
error_value from_native_failure(const native_failure& failure);

// Hands an error value to the interpreter as the pending exception.
void restore(error_value error);

// The failure exception type (borrowed), made on first use.
PyObject* failure_type();

// Seams for the C++ tests only: the dotted name and docstring used when the
// failure exception type is made. They must be set before its first use.
void use_failure_type_texts_for_testing(std::string_view name, std::string_view doc);

// "type: ..., value: ..., traceback: ..." for an error, made from the reprs of
// its parts; for the messages of native failures that wrap a Python error.
text render_error(error_value error);

// The UTF-8 text of `bytes`, with each ill-formed subsequence replaced by
// U+FFFD (the maximal-subpart practice of the Unicode standard).
text decode_utf8_lossy(std::string_view bytes);

// An interned `str` kept in a process-wide slot for the rest of the process;
// made on first need. Only touched under the interpreter lock.
class attribute_name {
 public:
  explicit constexpr attribute_name(std::string_view name) : name_(name) {}
  PyObject* get();  // borrowed

 private:
  std::string_view name_;
  PyObject* interned_ = nullptr;
};

// The call scope: every new reference that an entry holds only for the length
// of the call is registered here and released when the scope closes, in the
// order of registration. The record is per thread; a scope opened while
// another is open on the same thread (an entry reached again from Python code
// that a deallocation runs) releases only what was registered since its own
// opening.
class call_scope {
 public:
  call_scope() noexcept;
  call_scope(const call_scope&) = delete;
  call_scope& operator=(const call_scope&) = delete;
  ~call_scope();

  using record = std::vector<PyObject*, allocator<PyObject*>>;

 private:
  record& temporaries_;  // this thread's, found once per scope
  std::size_t mark_;
};

// Registers a new reference with the innermost open scope and returns it
// borrowed; it stays valid until that scope closes. Null passes through.
PyObject* temporary(reference object);

namespace detail {

// Ends the process, by the abort sequence, when a native failure unwinds
// through an entry boundary: raised outside the boundary's catch, it could
// only cross into the interpreter.
class abort_trap {
 public:
  explicit abort_trap(std::source_location where) noexcept : where_(where) {}
  abort_trap(const abort_trap&) = delete;
  abort_trap& operator=(const abort_trap&) = delete;
  void disarm() noexcept { armed_ = false; }
  ~abort_trap() {
    if (armed_) abort_while_panicking("uncaught panic at ffi boundary", where_);
  }

 private:
  bool armed_ = true;
  std::source_location where_;
};

}  // namespace detail

// Runs the body of an entry point and gives what the interpreter expects of
// one: a new reference, or null with exactly one exception pending. A native
// failure in the body becomes the failure exception type. A native failure
// that escapes the catch (while the scope opens, or while an error is handed
// over) and any foreign C++ exception end the process instead: neither may
// cross into the interpreter.
//
// `Scope` is the call scope; the tests put a failing one in its place.
template <class Scope = call_scope, class Body>
PyObject* entry_boundary(Body&& body,
                         std::source_location where = std::source_location::current()) noexcept {
  // The outer handler only exists so that unwinding really runs the frames'
  // destructors (without a handler the runtime may terminate without
  // unwinding); the armed trap ends the process before it is reached.
  try {
    detail::abort_trap trap(where);
    Scope scope;
    PyObject* result = nullptr;
    std::optional<error_value> caught;
    try {
      outcome<reference> outcome = body();
      if (outcome) {
        result = outcome.value().release();
      } else {
        caught.emplace(std::move(outcome.error()));
      }
    } catch (const native_failure& failure) {
      caught.emplace(from_native_failure(failure));
    } catch (...) {
      fatal_runtime_error("kerbrin cannot catch foreign exceptions");
    }
    if (caught) restore(std::move(*caught));
    trap.disarm();
    return result;
  } catch (...) {
    fatal_runtime_error("an exception escaped the entry boundary");
  }
}

}  // namespace kerbrin::python
