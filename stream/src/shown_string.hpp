// The str that shows a string still open in the value. Read after every
// chunk, a new str of the whole text so far would cost the length of the
// string each time; instead the str is made with room to grow and, while
// nobody but the builder and the value's own slot holds it, the text that
// arrived since is written at its end, as CPython's own `s += t` does for a
// str that nobody else can see. A str that anyone else holds (the caller, a
// snapshot, a cached hash or UTF-8 form that someone asked for) is never
// written again: the next read makes a new one.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "byte_buffer.hpp"
#include "kerbrin/utf8.hpp"
#include "reference.hpp"

namespace kerbrin::stream {

namespace shown_detail {

// Writing into a str relies, beyond the documented API, on what CPython's
// own headers of 3.11 to 3.14 declare of a compact str: PyASCIIObject's
// `length` (set below the characters allocated, with the terminating NUL
// moved to match), its cached `hash` (which 3.15 reads through
// PyUnstable_Unicode_GET_CACHED_HASH), PyUnicode_CHECK_INTERNED, the cached
// UTF-8 form of PyCompactUnicodeObject, and 3.11's `wstr`. Elsewhere (a later
// version, the free-threaded build, whose reference counts are split between
// threads, the limited API) every read makes a new str of exactly the text,
// as it costs without this class.
#if !defined(Py_LIMITED_API) && !defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030B0000 && \
    PY_VERSION_HEX < 0x030F0000
constexpr bool grows_in_place = true;
#else
constexpr bool grows_in_place = false;
#endif

// What a read of the value writes through: one reference of the
// builder's and one of the value's slot. Any other means that someone
// else may hold the str, which must then never change.
constexpr Py_ssize_t own_references = 2;

// True when nothing but this builder can reach `str`, which has exactly
// `references` references (own_references for a str the value shows, one
// for the spare that the builder alone holds), and nothing cached of it
// would go stale: it may then be written. An interned str stays in the
// interpreter's table, whose references are not counted from 3.12 on; a
// hash or UTF-8 form cached by anyone's use would describe the old text.
// A reference that the 3.14 interpreter borrows on its stack is borrowed
// from a variable, which counts.
inline bool unshared(PyObject* str, Py_ssize_t references = own_references) noexcept {
  if constexpr (!grows_in_place) {
    return false;
  } else {
    if (Py_REFCNT(str) != references) return false;
    if (PyUnicode_CHECK_INTERNED(str)) return false;
    if (reinterpret_cast<PyASCIIObject*>(str)->hash != -1) return false;
    if (!PyUnicode_IS_ASCII(str) &&
        reinterpret_cast<PyCompactUnicodeObject*>(str)->utf8 != nullptr) {
      return false;
    }
#if PY_VERSION_HEX < 0x030C0000
    if (reinterpret_cast<PyASCIIObject*>(str)->wstr != nullptr) return false;
#endif
    return true;
  }
}

// Makes `str` (a compact str with room for at least `length` characters)
// `length` characters long.
inline void set_length(PyObject* str, Py_ssize_t length) noexcept {
  if constexpr (grows_in_place) {
    reinterpret_cast<PyASCIIObject*>(str)->length = length;
    PyUnicode_WRITE(PyUnicode_KIND(str), PyUnicode_DATA(str), length, 0);
  }
}

}  // namespace shown_detail

class shown_string {
 public:
  // The widest character a str holds, in the order of the four layouts of
  // a compact str: an ASCII str has a shorter header than a Latin-1 one, so
  // that even that step needs a new object.
  enum class width : unsigned char { ascii, latin1, ucs2, ucs4 };

  // The str shown, borrowed; null before the string is shown.
  PyObject* get() const noexcept { return str_.get(); }
  // Lets go of the str; the caller releases it, with the builder already
  // without it.
  python::reference forget() noexcept {
    length_ = capacity_ = 0;
    decoded_ = 0;
    shown_width_ = width::ascii;
    return std::move(str_);
  }
  // Lets go of the str once its string has closed and the caller has put
  // the string's whole str in its place. A small one that nobody else
  // holds is kept for the next open string, which then needs no new
  // object; what is let go passes to the caller to release.
  python::reference retire() noexcept;
  // Lets go of the str kept for the next open string.
  python::reference forget_spare() noexcept {
    spare_capacity_ = 0;
    return std::move(spare_);
  }

  // Shows `text`, the open string's whole UTF-8 so far, which begins with
  // the text shown before. `in_place` says the value's slot still holds the
  // str; if, besides, nobody else holds it and it has room, the new text is
  // written at its end: false in `made`. Otherwise a new str with room to
  // grow is made, held here for the caller to place: true in `made`, and
  // the str shown before in `previous`. False with an exception set when
  // memory runs out, with the str as it was.
  bool show(std::string_view text, bool in_place, bool& made, python::reference& previous) noexcept;

  // What nearly every read inside a long string comes to: the text that
  // arrived since the last show is ASCII, the str has room for it and
  // nobody else holds it, so it is written at the str's end. False, with
  // nothing changed, for anything else, which show() then handles. The
  // caller has found the str in the value's slot.
  bool append_ascii(std::string_view text) noexcept {
    PyObject* const str = str_.get();
    const char* const added = text.data() + decoded_;
    const std::size_t size = text.size() - decoded_;
    if (str == nullptr || static_cast<Py_ssize_t>(size) > capacity_ - length_ ||
        PyUnicode_KIND(str) != PyUnicode_1BYTE_KIND || !is_ascii(added, size) ||
        !shown_detail::unshared(str)) {
      return false;
    }
    copy_bytes(static_cast<char*>(PyUnicode_DATA(str)) + length_, added, size);
    length_ += static_cast<Py_ssize_t>(size);
    shown_detail::set_length(str, length_);
    decoded_ = text.size();
    return true;
  }

 private:
  // Writes `added`, UTF-8 that is not all ASCII, at the end of the str
  // shown when it has the room and width and nobody else holds it; false,
  // with the str as it was, otherwise.
  bool grow_in_place(std::string_view added) noexcept;

  python::reference str_;
  // A str that an earlier string showed, held by nobody else: the next one
  // is written into it when it has the width and the room.
  python::reference spare_;
  Py_ssize_t spare_capacity_ = 0;
  width spare_width_ = width::ascii;
  Py_ssize_t length_ = 0;    // characters shown
  Py_ssize_t capacity_ = 0;  // characters the str has room for
  std::size_t decoded_ = 0;  // bytes of the text that the str shows
  width shown_width_ = width::ascii;
};

}  // namespace kerbrin::stream
