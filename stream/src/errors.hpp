// MalformedJSON, the wording of each parse error, and the failure a parser
// keeps once it has failed.
#pragma once

#include <Python.h>

#include <cstdint>

#include "kerbrin/json_parser.hpp"
#include "module.hpp"
#include "reference.hpp"

namespace kerbrin::stream {

// A new reference to MalformedJSON, a subclass of `json_decode_error` made for
// `module`; null with an exception set on failure.
PyObject* make_malformed_json_type(PyObject* module, PyObject* json_decode_error);

// An exception taken from the interpreter, to be raised again later; in
// between, the interpreter may run code (which it must not with an exception
// pending).
class pending_error {
 public:
  // Takes the pending exception, normalized; SystemError when none is
  // pending.
  void fetch() noexcept;
  PyObject* value() const noexcept { return value_.get(); }

 private:
  python::reference value_;
};

// Why a parser failed, kept so that every later feed and finish raises the
// same error: a parse error with its place, raised as a new MalformedJSON
// each time, or an exception the interpreter raised while the value was
// built (MemoryError, the ValueError of an int above the digit limit, an
// error of a key's __eq__), raised again as that same object, with the
// traceback it had when it was recorded, since an exception that cannot be
// made again from its arguments must still be the caller's to catch.
class parser_failure {
 public:
  bool failed() const noexcept { return failed_; }

  // Records a parse error; `pos`, `lineno` and `colno` as MalformedJSON has
  // them.
  void set_malformed(json_error error, std::uint64_t pos, std::uint64_t lineno,
                     std::uint64_t colno) noexcept;
  // Records an exception the interpreter raised.
  void set_exception(const pending_error& error) noexcept;
  // Records MemoryError, made anew on each raise.
  void set_memory_error() noexcept;

  // Raises the recorded error; returns null for the caller to return.
  PyObject* raise(const module_state& state) const noexcept;

  int traverse(visitproc visit, void* arg) const noexcept;
  void clear() noexcept;

 private:
  bool failed_ = false;
  json_error error_ = json_error::none;  // none when the error is an exception
  std::uint64_t pos_ = 0, lineno_ = 0, colno_ = 0;
  // For json_error::none: the exception and its traceback as recorded; no
  // exception stands for MemoryError.
  python::reference exception_, traceback_;
};

}  // namespace kerbrin::stream
