#include "failure.hpp"

#include "utf8.hpp"

namespace kerbrin::python {
namespace {

constexpr std::string_view failure_type_name = "kerbrin_runtime.NativeFailure";
constexpr std::string_view failure_type_doc =
    "\n"
    "The exception raised when native code called from Python fails.\n"
    "\n"
    "Like SystemExit, it derives from BaseException and not from Exception, so\n"
    "that handlers of Exception let it pass: it usually travels up through the\n"
    "whole stack and ends the interpreter.\n";

// Filled once under the interpreter lock; the type is never released.
PyObject* failure_type_slot = nullptr;

error_triple take_pending() noexcept {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  return {reference::take(type), reference::take(value), reference::take(traceback)};
}

// A NUL-terminated copy, for the C API; `failure_message` when `view` holds a
// NUL byte of its own.
text nul_terminated(std::string_view view, std::string_view failure_message) {
  if (view.find('\0') != std::string_view::npos) raise_native_failure(failure_message);
  return as_text(view);  // c_str() adds the terminator
}

text repr_text(PyObject* object) {
  if (object == nullptr) return as_text("None");
  reference repr = reference::take(PyObject_Repr(object));
  if (!repr) {
    // Already inside the making of a failure message: nothing better to do
    // with an error of the rendering than to drop it.
    discard_pending_error();
    return as_text("<unprintable object>");
  }
  Py_ssize_t length = 0;
  const char* data = PyUnicode_AsUTF8AndSize(repr.get(), &length);
  if (data == nullptr) {
    discard_pending_error();
    return as_text("<repr without a UTF-8 form>");
  }
  return text(data, static_cast<std::size_t>(length));
}

// The error of an interpreter call that signalled failure with nothing pending.
error_value nothing_pending_error() {
  return error_value::described(PyExc_SystemError,
                                as_text("attempted to fetch exception but none was set"));
}

// The error of the failed PyErr_NewExceptionWithDoc. It cannot go through
// `fetch`, which would need the very type that could not be made.
error_value fetch_while_making_failure_type() {
  error_triple pending = take_pending();
  if (!pending.type) return nothing_pending_error();
  return error_value::fetched(std::move(pending));
}

PyObject* make_failure_type(call_scope& scope) {
  const text name =
      nul_terminated(failure_type_name, "Failed to initialize nul terminated exception name");
  const text doc =
      nul_terminated(failure_type_doc, "Failed to initialize nul terminated docstring");
  PyObject* type =
      PyErr_NewExceptionWithDoc(name.c_str(), doc.c_str(), PyExc_BaseException, nullptr);
  if (type == nullptr) {
    text message = "Failed to initialize new exception type.: ";
    message += render_error(scope, fetch_while_making_failure_type());
    raise_native_failure(message);
  }
  return type;
}

}  // namespace

void call_scope::release_temporaries() noexcept {
  // A release may run Python code, even code that enters the module again;
  // that entry has a scope of its own, so this one is not touched meanwhile.
  for (PyObject* object : temporaries_) Py_DECREF(object);
}

PyObject* call_scope::hold(reference object) {
  if (!object) return nullptr;
  temporaries_.push_back(object.get());
  return object.release();
}

void error_triple::normalize() {
  PyObject* raw_type = type.release();
  PyObject* raw_value = value.release();
  PyObject* raw_traceback = traceback.release();
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  type = reference::take(raw_type);
  value = reference::take(raw_value);
  traceback = reference::take(raw_traceback);
}

PyObject* error_value::type() const noexcept {
  if (const auto* described = std::get_if<described_error>(&error_)) return described->type;
  if (const auto* deferred = std::get_if<deferred_error>(&error_)) return deferred->type;
  return std::get<error_triple>(error_).type.get();
}

error_triple error_value::into_triple(call_scope& scope) && {
  if (auto* deferred = std::get_if<deferred_error>(&error_)) {
    text message = deferred->word(scope, deferred->subject.get(), deferred->detail);
    deferred->subject = reference();
    error_ = described_error{deferred->type, std::move(message)};
  }
  if (auto* described = std::get_if<described_error>(&error_)) {
    reference message = reference::take(must_succeed(
        PyUnicode_FromStringAndSize(described->message.data(),
                                    static_cast<Py_ssize_t>(described->message.size()))));
    if (described->type != nullptr)
      return {reference::add(described->type), std::move(message), {}};
    // The failure exception type takes its message as a 1-tuple, so that the
    // exception is made with the message as its one argument.
    reference args = reference::take(must_succeed(PyTuple_New(1)));
    PyTuple_SetItem(args.get(), 0, message.release());  // steals the message
    return {reference::add(failure_type(scope)), std::move(args), {}};
  }
  return std::move(std::get<error_triple>(error_));
}

std::optional<error_value> fetch(call_scope& scope) {
  error_triple pending = take_pending();
  if (!pending.type) return std::nullopt;
  if (pending.type.get() != failure_type(scope)) return error_value::fetched(std::move(pending));

  // A native failure raised as an exception was caught by Python code that the
  // module ran and came back here: it goes on as the native failure it is.
  text message = as_text("Unwrapped panic from Python code");
  if (pending.value && PyUnicode_Check(pending.value.get())) {
    Py_ssize_t length = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(pending.value.get(), &length)) {
      message.assign(data, static_cast<std::size_t>(length));
    } else {
      discard_pending_error();
    }
  }
  write_to_stderr(
      "--- kerbrin is resuming a native failure after fetching its exception from Python. ---\n"
      "Python stack trace below:\n");
  PyErr_Restore(pending.type.release(), pending.value.release(), pending.traceback.release());
  PyErr_PrintEx(0);
  resume_native_failure(std::move(message));
}

void discard_pending_error() noexcept { take_pending(); }

error_value fetch_or_system_error(call_scope& scope) {
  if (std::optional<error_value> error = fetch(scope)) return std::move(*error);
  return nothing_pending_error();
}

void interpreter_call_failed(std::source_location where) {
  PyErr_Print();
  raise_native_failure("Python API call failed", where);
}

error_value from_native_failure(const native_failure& failure) {
  return error_value::native(failure.message());
}

void restore(call_scope& scope, error_value error) {
  // The module's own errors name their type; should one ever name something
  // that is not an exception class, the interpreter could not raise it. An
  // error taken from the interpreter goes back exactly as it came.
  const bool own = !std::holds_alternative<error_triple>(error.error_);
  error_triple triple = std::move(error).into_triple(scope);
  if (own && !PyExceptionClass_Check(triple.type.get())) {
    triple = error_value::described(PyExc_TypeError,
                                    as_text("exceptions must derive from BaseException"))
                 .into_triple(scope);
  }
  PyErr_Restore(triple.type.release(), triple.value.release(), triple.traceback.release());
}

PyObject* failure_type(call_scope& scope) {
  if (failure_type_slot == nullptr) {
    PyObject* type = make_failure_type(scope);
    if (failure_type_slot != nullptr) {
      Py_DECREF(type);
    } else {
      failure_type_slot = type;
    }
  }
  return failure_type_slot;
}

text render_error(call_scope& scope, error_value error) {
  // Every caller runs inside an entry, on the thread state that the
  // interpreter called the module with, which holds the lock: asking for the
  // lock again through PyGILState_Ensure would take the main interpreter's
  // thread state, and inside a sub-interpreter wait for ever on the lock this
  // thread already holds.
  error_triple triple = std::move(error).into_triple(scope);
  triple.normalize();
  text out = "type: ";
  out += repr_text(triple.type.get());
  out += ", value: ";
  out += repr_text(triple.value.get());
  out += ", traceback: ";
  out += repr_text(triple.traceback.get());
  return out;
}

}  // namespace kerbrin::python
