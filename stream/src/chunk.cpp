// A chunk made readable by the parser: the UTF-8 form of a str, written in a
// buffer the parser reuses, and the bytes of a bytes-like object for the
// length of a feed.
#include "chunk.hpp"

#include <cstdint>

#include "kerbrin/utf8.hpp"

namespace kerbrin::stream {
namespace {

// Writes the UTF-8 form of `length` code units of `units` at `out`; returns
// the end of what it wrote. A lone surrogate gets the three-byte form that
// Python's "surrogatepass" error handler writes, which the parser reads in
// its utf8_with_surrogates mode.
template <class Unit>
char* write_units(const Unit* units, std::size_t length, char* out) noexcept {
  return write_utf8_units(units, length, out);
}

}  // namespace

bool text_encoder::encode(PyObject* text, std::string_view& bytes) noexcept {
  const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  if (PyUnicode_IS_ASCII(text)) {
    bytes = {static_cast<const char*>(PyUnicode_DATA(text)), length};
    return true;
  }
  // A code unit of kind k (1, 2 or 4 bytes) takes at most k + 1 bytes of
  // UTF-8 (2, 3 or 4).
  const int kind = PyUnicode_KIND(text);
  const std::size_t per_unit =
      kind == PyUnicode_4BYTE_KIND ? 4 : static_cast<std::size_t>(kind) + 1;
  if (length > static_cast<std::size_t>(PY_SSIZE_T_MAX) / per_unit) return false;
  buffer_.clear();
  char* const start = buffer_.room(length * per_unit);
  if (start == nullptr) return false;
  const void* data = PyUnicode_DATA(text);
  char* end = nullptr;
  switch (kind) {
    case PyUnicode_1BYTE_KIND:
      end = write_units(static_cast<const Py_UCS1*>(data), length, start);
      break;
    case PyUnicode_2BYTE_KIND:
      end = write_units(static_cast<const Py_UCS2*>(data), length, start);
      break;
    default:
      end = write_units(static_cast<const Py_UCS4*>(data), length, start);
      break;
  }
  buffer_.commit(static_cast<std::size_t>(end - start));
  bytes = buffer_.view();
  return true;
}

bool byte_view::acquire(PyObject* object) noexcept {
  release();
  if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) < 0) return false;
  held_ = true;
  return true;
}

void byte_view::release_held() noexcept {
  held_ = false;
  PyBuffer_Release(&view_);
}

}  // namespace kerbrin::stream
