#include "arguments.hpp"

#include <charconv>
#include <cstring>

#include "attribute_name.hpp"
#include "utf8.hpp"

namespace kerbrin::python {
namespace {

text display_name(const call_signature& signature) {
  text out = as_text(signature.function_name);
  out += "()";
  return out;
}

error_value type_error(text message) {
  return error_value::described(PyExc_TypeError, std::move(message));
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
text name_list(std::span<const std::string_view> names) {
  text out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) out += ",";
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

error_value too_many_positional(const call_signature& signature, std::size_t given) {
  const std::size_t most = signature.positional_parameters.size();
  const std::size_t least = signature.required_positional_count;
  text message = display_name(signature);
  if (least == most) {
    message += " takes ";
  } else {
    message += " takes from ";
    message += decimal(least);
    message += " to ";
  }
  message += decimal(most);
  message += " positional arguments but ";
  message += decimal(given);
  message += given == 1 ? " was given" : " were given";
  return type_error(std::move(message));
}

error_value missing_arguments(const call_signature& signature, std::string_view kind,
                              std::span<const std::string_view> names) {
  text message = display_name(signature);
  message += " missing ";
  message += decimal(names.size());
  message += " required ";
  message += kind;
  message += names.size() == 1 ? " argument: " : " arguments: ";
  message += name_list(names);
  return type_error(std::move(message));
}

error_value multiple_values(const call_signature& signature, std::string_view keyword) {
  text message = display_name(signature);
  message += " got multiple values for argument '";
  message += keyword;
  message += "'";
  return type_error(std::move(message));
}

using name_list_storage = std::vector<std::string_view, allocator<std::string_view>>;

// The type's `__qualname__` (borrowed, held by the scope), or null when it
// cannot be read. Reading it may run Python code that enters the module
// again, so this frame and its caller's stay small; the wording is done
// after it returns.
[[gnu::noinline]] PyObject* qualified_name(call_scope& scope, PyObject* object_type) {
  PyObject* qualname =
      scope.hold(reference::take(PyObject_GetAttr(object_type, qualname_attribute.get())));
  if (qualname == nullptr)
    fetch(scope);  // dropped; but a native failure resumed by it goes on from here
  return qualname;
}

[[gnu::noinline]] text word_conversion(call_scope& scope, PyObject* qualname,
                                       std::string_view target) {
  std::string_view name = "<failed to extract type name>";
  if (qualname != nullptr) {
    if (outcome<std::string_view> read = extract_str_argument(scope, qualname)) name = read.value();
  }
  text message = "'";
  message += name;
  message += "' object cannot be converted to '";
  message += target;
  message += "'";
  return message;
}

text conversion_message(call_scope& scope, PyObject* object_type, std::string_view target) {
  return word_conversion(scope, qualified_name(scope, object_type), target);
}

// "argument '{name}': {message}", made into a TypeError object whose cause is
// set to `cause` (borrowed; null sets none, which also hides the context).
// Where the interpreter cannot make the object (no memory, or a
// RecursionError near the end of the C stack), its own error is the outcome.
error_value argument_type_error(call_scope& scope, std::string_view parameter_name,
                                std::string_view message, PyObject* cause) {
  text prefixed = "argument '";
  prefixed += parameter_name;
  prefixed += "': ";
  prefixed += message;
  error_triple relabelled =
      error_value::described(PyExc_TypeError, std::move(prefixed)).into_triple(scope);
  relabelled.normalize();
  if (relabelled.type.get() != PyExc_TypeError) return error_value::fetched(std::move(relabelled));
  // Steals a reference to the cause; the caller keeps its own.
  Py_XINCREF(cause);
  PyException_SetCause(relabelled.value.get(), cause);
  return error_value::fetched(std::move(relabelled));
}

// The conversion error is the module's own TypeError, made with its message
// as its one argument and with no cause, so the text that the relabelling
// quotes is that message: it is prefixed as text, and the first exception is
// never made. Making it and asking for its str() would be two more calls into
// the interpreter, the very calls that fail at the deepest level of a
// re-entry from `__qualname__` on 3.14, which measures the C stack itself
// rather than counting calls; the failed str() would be a native failure.
[[gnu::noinline]] error_value relabel_conversion(call_scope& scope, std::string_view parameter_name,
                                                 PyObject* qualname) {
  text message = word_conversion(scope, qualname, text_type_name);
  return argument_type_error(scope, parameter_name, message, nullptr);
}

}  // namespace

text decimal(std::size_t value) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  return text(digits, static_cast<std::size_t>(end - digits));
}

error_value conversion_error(PyObject* object_type, std::string_view target) {
  return error_value::deferred(PyExc_TypeError, object_type, target, &conversion_message);
}

status bind_arguments(call_scope& scope, const call_signature& signature, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots) {
  const auto& positional = signature.positional_parameters;
  const std::size_t given = static_cast<std::size_t>(nargs);
  if (args != nullptr) {
    const std::size_t copied = given < positional.size() ? given : positional.size();
    for (std::size_t i = 0; i < copied; ++i) slots[i] = args[i];
  }
  if (given > positional.size()) return too_many_positional(signature, given);

  // Empty, and so without storage, unless a positional-only parameter is
  // passed by keyword.
  name_list_storage positional_only_by_keyword;
  if (kwnames != nullptr) {
    const Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
      PyObject* name = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + k];
      // Python code cannot pass a name that is not a `str`; native callers can.
      if (!PyType_HasFeature(Py_TYPE(name), Py_TPFLAGS_UNICODE_SUBCLASS)) {
        return conversion_error(reinterpret_cast<PyObject*>(Py_TYPE(name)), text_type_name);
      }
      Py_ssize_t length = 0;
      const char* data = PyUnicode_AsUTF8AndSize(name, &length);
      std::string_view keyword;
      bool may_match = true;
      if (data == nullptr) {
        // A name with a lone surrogate has no UTF-8 form and so cannot be any
        // parameter's name.
        discard_pending_error();
        may_match = false;
      } else {
        keyword = std::string_view(data, static_cast<std::size_t>(length));
      }

      bool matched = false;
      if (may_match) {
        for (std::size_t j = 0; j < signature.keyword_only_parameters.size(); ++j) {
          if (signature.keyword_only_parameters[j].name != keyword) continue;
          PyObject*& slot = slots[positional.size() + j];
          if (slot != nullptr) {
            return multiple_values(signature, keyword);
          }
          slot = value;
          matched = true;
          break;
        }
        for (std::size_t i = 0; !matched && i < positional.size(); ++i) {
          // Lengths first, then bytes: an exact, case-sensitive comparison.
          if (positional[i].size() != keyword.size() ||
              std::memcmp(positional[i].data(), keyword.data(), keyword.size()) != 0) {
            continue;
          }
          matched = true;
          if (i < signature.positional_only_count) {
            positional_only_by_keyword.push_back(positional[i]);
          } else if (slots[i] != nullptr) {
            return multiple_values(signature, keyword);
          } else {
            slots[i] = value;
          }
        }
      }
      if (!matched) {
        text message = display_name(signature);
        message += " got an unexpected keyword argument '";
        message += rendered_text(scope, name);
        message += "'";
        return type_error(std::move(message));
      }
    }
  }

  if (!positional_only_by_keyword.empty()) {
    text message = display_name(signature);
    message += " got some positional-only arguments passed as keyword arguments: ";
    message += name_list(positional_only_by_keyword);
    return type_error(std::move(message));
  }

  // Slots below the positional count are filled whenever there is an array;
  // a native caller that gives a count with no array leaves them empty, and
  // they are reported like any other missing value.
  name_list_storage missing;
  for (std::size_t i = 0; i < signature.required_positional_count; ++i) {
    if (slots[i] == nullptr) missing.push_back(positional[i]);
  }
  if (!missing.empty()) return missing_arguments(signature, "positional", missing);

  name_list_storage missing_keywords;
  for (std::size_t j = 0; j < signature.keyword_only_parameters.size(); ++j) {
    const keyword_only_parameter& parameter = signature.keyword_only_parameters[j];
    if (parameter.required && slots[positional.size() + j] == nullptr) {
      missing_keywords.push_back(parameter.name);
    }
  }
  if (!missing_keywords.empty()) return missing_arguments(signature, "keyword", missing_keywords);
  return {};
}

outcome<std::string_view> extract_str_argument(call_scope& scope, PyObject* object) {
  Py_ssize_t length = 0;
  if (const char* data = str_argument_utf8(object, length)) {
    return std::string_view(data, static_cast<std::size_t>(length));
  }
  if (!PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_UNICODE_SUBCLASS)) {
    return conversion_error(reinterpret_cast<PyObject*>(Py_TYPE(object)), text_type_name);
  }
  return fetch_or_system_error(scope);
}

error_value str_argument_error(call_scope& scope, std::string_view parameter_name,
                               PyObject* object) {
  if (!PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_UNICODE_SUBCLASS)) {
    // The relabelling needs the conversion message at once. Reading the
    // type's name may run Python code that calls the module again, thousands
    // of levels deep at worst, so it is read first, from this small frame,
    // and the message is made once it has returned.
    return relabel_conversion(scope, parameter_name,
                              qualified_name(scope, reinterpret_cast<PyObject*>(Py_TYPE(object))));
  }
  return prefix_argument_error(scope, parameter_name, fetch_or_system_error(scope));
}

text rendered_text(call_scope& scope, PyObject* object) {
  PyObject* string = scope.hold(reference::take(PyObject_Str(object)));
  if (string == nullptr) {
    text message = "could not make the text of an object for an error message: ";
    message += render_error(scope, fetch_or_system_error(scope));
    raise_native_failure(message);
  }
  Py_ssize_t length = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(string, &length)) {
    return text(data, static_cast<std::size_t>(length));
  }
  discard_pending_error();  // no UTF-8 form: lone surrogates, recovered below
  PyObject* bytes = scope.hold(
      reference::take(must_succeed(PyUnicode_AsEncodedString(string, "utf-8", "surrogatepass"))));
  const char* data = PyBytes_AsString(bytes);
  const Py_ssize_t size = PyBytes_Size(bytes);
  return decode_utf8_lossy(std::string_view(data, static_cast<std::size_t>(size)));
}

namespace {

// The second half of `prefix_argument_error`, in a frame of its own: the
// first half words the error, which can run Python code that enters the
// module again, and only its small frame is live meanwhile.
[[gnu::noinline]] error_value relabel_argument_error(call_scope& scope,
                                                     std::string_view parameter_name,
                                                     error_triple first) {
  first.normalize();
  if (first.type.get() != PyExc_TypeError) return error_value::fetched(std::move(first));

  text message = rendered_text(scope, first.value.get());
  PyObject* cause = scope.hold(reference::take(PyException_GetCause(first.value.get())));
  return argument_type_error(scope, parameter_name, message, cause);
}

}  // namespace

error_value prefix_argument_error(call_scope& scope, std::string_view parameter_name,
                                  error_value error) {
  return relabel_argument_error(scope, parameter_name, std::move(error).into_triple(scope));
}

}  // namespace kerbrin::python
