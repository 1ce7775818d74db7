#include "failure.hpp"

#include <cstring>

#include "arguments.hpp"

namespace kerbrin::python {
namespace {

std::string_view failure_type_name = "kerbrin_runtime.NativeFailure";
std::string_view failure_type_doc =
    "\n"
    "The exception raised when native code called from Python fails.\n"
    "\n"
    "Like SystemExit, it derives from BaseException and not from Exception, so\n"
    "that handlers of Exception let it pass: it usually travels up through the\n"
    "whole stack and ends the interpreter.\n";

// Filled once under the interpreter lock; the type is never released.
PyObject* failure_type_slot = nullptr;

text as_text(std::string_view view) { return text(view.data(), view.size()); }

// A NUL-terminated copy, for the C API; `failure_message` when `view` holds a
// NUL byte of its own.
text nul_terminated(std::string_view view, std::string_view failure_message) {
  if (view.find('\0') != std::string_view::npos) raise_native_failure(std::string(failure_message));
  return as_text(view);  // c_str() adds the terminator
}

text repr_text(PyObject* object) {
  if (object == nullptr) return as_text("None");
  reference repr = reference::take(PyObject_Repr(object));
  if (!repr) {
    // Already inside the making of a failure message: nothing better to do
    // with an error of the rendering than to drop it.
    PyErr_Clear();
    return as_text("<unprintable object>");
  }
  Py_ssize_t length = 0;
  const char* data = PyUnicode_AsUTF8AndSize(repr.get(), &length);
  if (data == nullptr) {
    PyErr_Clear();
    return as_text("<repr without a UTF-8 form>");
  }
  return text(data, static_cast<std::size_t>(length));
}

text conversion_message(PyObject* object_type, std::string_view target) {
  text type_name = as_text("<failed to extract type name>");
  PyObject* qualname =
      temporary(reference::take(PyObject_GetAttr(object_type, qualname_attribute.get())));
  if (qualname == nullptr) {
    fetch();  // dropped; but a native failure resumed by it goes on from here
  } else if (outcome<std::string_view> name = extract_str_argument(qualname)) {
    type_name = as_text(name.value());
  }
  text message = "'";
  message += type_name;
  message += "' object cannot be converted to '";
  message += target;
  message += "'";
  return message;
}

// The error of the failed PyErr_NewExceptionWithDoc. It cannot go through
// `fetch`, which would need the very type that could not be made.
error_value fetch_while_making_failure_type() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return error_value::described(PyExc_SystemError,
                                  as_text("attempted to fetch exception but none was set"));
  }
  return error_value::fetched(reference::take(type), reference::take(value),
                              reference::take(traceback));
}

PyObject* make_failure_type() {
  const text name = nul_terminated(failure_type_name,
                                   "Failed to initialize nul terminated exception name");
  const text doc = nul_terminated(failure_type_doc, "Failed to initialize nul terminated docstring");
  PyObject* type = PyErr_NewExceptionWithDoc(name.c_str(), doc.c_str(), PyExc_BaseException, nullptr);
  if (type == nullptr) {
    text message = "Failed to initialize new exception type.: ";
    message += render_error(fetch_while_making_failure_type());
    raise_native_failure(std::string(message.data(), message.size()));
  }
  return type;
}

}  // namespace

PyObject* error_value::type() const noexcept {
  if (const auto* described = std::get_if<described_error>(&error_)) return described->type;
  if (std::holds_alternative<conversion_error>(error_)) return PyExc_TypeError;
  return std::get<fetched_error>(error_).type.get();
}

error_value::triple error_value::into_triple() && {
  if (auto* described = std::get_if<described_error>(&error_)) {
    reference message = reference::take(must_succeed(
        PyUnicode_FromStringAndSize(described->message.data(),
                                    static_cast<Py_ssize_t>(described->message.size()))));
    if (described->type != nullptr) return {reference::add(described->type), std::move(message), {}};
    // The failure exception type takes its message as a 1-tuple, so that the
    // exception is made with the message as its one argument.
    reference args = reference::take(must_succeed(PyTuple_New(1)));
    PyTuple_SetItem(args.get(), 0, message.release());  // steals the message
    return {reference::add(failure_type()), std::move(args), {}};
  }
  if (auto* conversion = std::get_if<conversion_error>(&error_)) {
    const text message = conversion_message(conversion->object_type.get(), conversion->target);
    conversion->object_type = reference();
    return error_value::described(PyExc_TypeError, message).into_triple();
  }
  auto& fetched = std::get<fetched_error>(error_);
  return {std::move(fetched.type), std::move(fetched.value), std::move(fetched.traceback)};
}

std::optional<error_value> fetch() {
  PyObject *raw_type = nullptr, *raw_value = nullptr, *raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  reference type = reference::take(raw_type);
  reference value = reference::take(raw_value);
  reference traceback = reference::take(raw_traceback);
  if (!type) return std::nullopt;
  if (type.get() != failure_type()) {
    return error_value::fetched(std::move(type), std::move(value), std::move(traceback));
  }

  // A native failure raised as an exception was caught by Python code that the
  // module ran and came back here: it goes on as the native failure it is.
  std::string message = "Unwrapped panic from Python code";
  if (value && PyUnicode_Check(value.get())) {
    Py_ssize_t length = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(value.get(), &length)) {
      message.assign(data, static_cast<std::size_t>(length));
    } else {
      PyErr_Clear();
    }
  }
  write_to_stderr(
      "--- kerbrin is resuming a native failure after fetching its exception from Python. ---\n"
      "Python stack trace below:\n");
  PyErr_Restore(type.release(), value.release(), traceback.release());
  PyErr_PrintEx(0);
  resume_native_failure(std::move(message));
}

error_value fetch_or_system_error() {
  if (std::optional<error_value> error = fetch()) return std::move(*error);
  return error_value::described(PyExc_SystemError,
                                as_text("attempted to fetch exception but none was set"));
}

PyObject* must_succeed(PyObject* result, std::source_location where) {
  if (result == nullptr) {
    PyErr_Print();
    raise_native_failure("Python API call failed", where);
  }
  return result;
}

error_value from_native_failure(const native_failure& failure) {
  if (const std::string* message = failure.text()) return error_value::native(as_text(*message));
  return error_value::native(as_text(non_text_payload_message));
}

void restore(error_value error) {
  error_value::triple triple = std::move(error).into_triple();
  if (!PyExceptionClass_Check(triple.type.get())) {
    triple = error_value::described(PyExc_TypeError,
                                    as_text("exceptions must derive from BaseException"))
                 .into_triple();
  }
  PyErr_Restore(triple.type.release(), triple.value.release(), triple.traceback.release());
}

PyObject* failure_type() {
  if (failure_type_slot == nullptr) {
    PyObject* type = make_failure_type();
    if (failure_type_slot != nullptr) {
      Py_DECREF(type);
    } else {
      failure_type_slot = type;
    }
  }
  return failure_type_slot;
}

void use_failure_type_texts_for_testing(std::string_view name, std::string_view doc) {
  failure_type_name = name;
  failure_type_doc = doc;
}

text render_error(error_value error) {
  error_value::triple triple = std::move(error).into_triple();
  if (!Py_IsInitialized()) return as_text("<the interpreter is not running>");
  const PyGILState_STATE state = PyGILState_Ensure();
  PyObject* type = triple.type.release();
  PyObject* value = triple.value.release();
  PyObject* traceback = triple.traceback.release();
  PyErr_NormalizeException(&type, &value, &traceback);
  triple = {reference::take(type), reference::take(value), reference::take(traceback)};
  text out = "type: ";
  out += repr_text(triple.type.get());
  out += ", value: ";
  out += repr_text(triple.value.get());
  out += ", traceback: ";
  out += repr_text(triple.traceback.get());
  triple = {};
  PyGILState_Release(state);
  return out;
}

text decode_utf8_lossy(std::string_view bytes) {
  text out;
  out.reserve(bytes.size());
  static constexpr char replacement[] = "\xEF\xBF\xBD";
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < n) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // The length of the sequence and the range allowed for its second byte;
    // the ranges exclude overlong forms, surrogates and code points above
    // U+10FFFF (Unicode Table 3-7).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out.append(replacement);
      ++i;
      continue;
    }
    // Take the longest well-formed prefix; a maximal subpart that stops short
    // is replaced by one U+FFFD and the scan resumes at the offending byte.
    std::size_t taken = 1;
    while (taken < length && i + taken < n) {
      const unsigned char next = byte(i + taken);
      const unsigned char lo = taken == 1 ? low : 0x80;
      const unsigned char hi = taken == 1 ? high : 0xBF;
      if (next < lo || next > hi) break;
      ++taken;
    }
    if (taken == length) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(replacement);
    }
    i += taken;
  }
  return out;
}

PyObject* attribute_name::get() {
  if (interned_ == nullptr) {
    PyObject* name =
        must_succeed(PyUnicode_FromStringAndSize(name_.data(), static_cast<Py_ssize_t>(name_.size())));
    PyUnicode_InternInPlace(&name);
    if (interned_ != nullptr) {
      Py_DECREF(name);
    } else {
      interned_ = name;
    }
  }
  return interned_;
}

namespace {
call_scope::record& temporaries_of_this_thread() noexcept {
  thread_local call_scope::record temporaries;
  return temporaries;
}
}  // namespace

call_scope::call_scope() noexcept
    : temporaries_(temporaries_of_this_thread()), mark_(temporaries_.size()) {}

call_scope::~call_scope() {
  auto& temporaries = temporaries_;
  // A release may run Python code that enters the module again: that inner
  // scope opens at the current end, above everything this scope still holds,
  // and gives the record back as it found it. So go by index (the record may
  // move while it grows) up to the end as it stood when this close began.
  const std::size_t end = temporaries.size();
  for (std::size_t i = mark_; i < end; ++i) {
    PyObject* object = std::exchange(temporaries[i], nullptr);
    Py_DECREF(object);
  }
  temporaries.resize(mark_);
}

PyObject* temporary(reference object) {
  if (!object) return nullptr;
  temporaries_of_this_thread().push_back(object.get());
  return object.release();
}

}  // namespace kerbrin::python
