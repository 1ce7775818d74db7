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

#include "reference.hpp"

namespace kerbrin::stream {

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

  // Shows `text`, the open string's whole UTF-8 so far, which begins with
  // the text shown before. `in_place` says the value's slot still holds the
  // str; if, besides, nobody else holds it and it has room, the new text is
  // written at its end: false in `made`. Otherwise a new str with room to
  // grow is made, held here for the caller to place: true in `made`, and
  // the str shown before in `previous`. False with an exception set when
  // memory runs out, with the str as it was.
  bool show(std::string_view text, bool in_place, bool& made, python::reference& previous) noexcept;

  // What a read of the value writes through: one reference of the
  // builder's and one of the value's slot. Any other means that someone
  // else may hold the str, which must then never change.
  static constexpr Py_ssize_t own_references = 2;

 private:
  // Writes `added`, UTF-8 that is not all ASCII, at the end of the str
  // shown when it has the room and width and nobody else holds it; false,
  // with the str as it was, otherwise.
  bool grow_in_place(std::string_view added) noexcept;

  python::reference str_;
  Py_ssize_t length_ = 0;    // characters shown
  Py_ssize_t capacity_ = 0;  // characters the str has room for
  std::size_t decoded_ = 0;  // bytes of the text that the str shows
  width shown_width_ = width::ascii;
};

}  // namespace kerbrin::stream
