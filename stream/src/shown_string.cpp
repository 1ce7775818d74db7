// The str of the open string: made with room, and written at its end while
// nobody else can see it change.
#include "shown_string.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#include "byte_buffer.hpp"
#include "kerbrin/utf8.hpp"

namespace kerbrin::stream {
namespace {

using python::reference;
using shown_detail::grows_in_place;
using shown_detail::set_length;
using shown_detail::unshared;

shown_string::width width_of(PyObject* str) noexcept {
  if (PyUnicode_IS_ASCII(str)) return shown_string::width::ascii;
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND:
      return shown_string::width::latin1;
    case PyUnicode_2BYTE_KIND:
      return shown_string::width::ucs2;
    default:
      return shown_string::width::ucs4;
  }
}

Py_UCS4 widest_character(shown_string::width width) noexcept {
  switch (width) {
    case shown_string::width::ascii:
      return 0x7F;
    case shown_string::width::latin1:
      return 0xFF;
    case shown_string::width::ucs2:
      return 0xFFFF;
    case shown_string::width::ucs4:
      return 0x10FFFF;
  }
  return 0x10FFFF;
}

template <class From, class To>
void widen(const void* from, Py_ssize_t count, void* to) noexcept {
  const From* units = static_cast<const From*>(from);
  To* out = static_cast<To*>(to);
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = units[i];
}

// Copies `count` code units of kind `from_kind` to `to`, of kind `to_kind`,
// no narrower.
void copy_units(int from_kind, const void* from, Py_ssize_t count, int to_kind, void* to) noexcept {
  // Nothing to copy may come from no memory at all (the view of an empty
  // text), which memcpy must not be given.
  if (count == 0) return;
  if (from_kind == to_kind) {
    copy_bytes(static_cast<char*>(to), static_cast<const char*>(from),
               static_cast<std::size_t>(count) * static_cast<std::size_t>(to_kind));
  } else if (from_kind == PyUnicode_1BYTE_KIND && to_kind == PyUnicode_2BYTE_KIND) {
    widen<Py_UCS1, Py_UCS2>(from, count, to);
  } else if (from_kind == PyUnicode_1BYTE_KIND) {
    widen<Py_UCS1, Py_UCS4>(from, count, to);
  } else {
    widen<Py_UCS2, Py_UCS4>(from, count, to);
  }
}

// The code units of `str` from index `at` on.
void* units_at(PyObject* str, Py_ssize_t at) noexcept {
  return static_cast<char*>(PyUnicode_DATA(str)) + at * PyUnicode_KIND(str);
}

// The widest character of well-formed UTF-8 that is not all ASCII, from its
// largest byte: leads 0xC2 and 0xC3 begin U+0080 to U+00FF, the other two-
// and three-byte leads U+0100 to U+FFFF, the four-byte ones the rest.
shown_string::width width_of_utf8(std::uint8_t largest_byte) noexcept {
  return largest_byte < 0xC4   ? shown_string::width::latin1
         : largest_byte < 0xF0 ? shown_string::width::ucs2
                               : shown_string::width::ucs4;
}

// Reads the UTF-8 `added` (count characters) into `str` at `at`; false,
// with what it wrote to be ignored, when the text is not the well-formed
// UTF-8 it is taken to be.
bool read_units_at(PyObject* str, Py_ssize_t at, std::string_view added, Py_ssize_t count,
                   Py_UCS4 widest) noexcept {
  const auto units = static_cast<std::size_t>(count);
  std::uint32_t largest;
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND:
      largest = read_utf8_units(added.data(), added.size(),
                                static_cast<Py_UCS1*>(PyUnicode_DATA(str)) + at, units);
      break;
    case PyUnicode_2BYTE_KIND:
      largest = read_utf8_units(added.data(), added.size(),
                                static_cast<Py_UCS2*>(PyUnicode_DATA(str)) + at, units);
      break;
    default:
      largest = read_utf8_units(added.data(), added.size(),
                                static_cast<Py_UCS4*>(PyUnicode_DATA(str)) + at, units);
      break;
  }
  return largest <= widest;
}

}  // namespace

bool shown_string::grow_in_place(std::string_view added) noexcept {
  const utf8_shape shape = shape_of_utf8(added.data(), added.size());
  if (shape.continuation_bytes >= added.size()) return false;
  const auto count = static_cast<Py_ssize_t>(added.size() - shape.continuation_bytes);
  if (count > capacity_ - length_ || width_of_utf8(shape.largest_byte) > shown_width_ ||
      !unshared(str_.get())) {
    return false;
  }
  if (!read_units_at(str_.get(), length_, added, count, widest_character(shown_width_))) {
    // The terminating NUL, which the units written over, comes back.
    set_length(str_.get(), length_);
    return false;
  }
  set_length(str_.get(), length_ + count);
  length_ += count;
  return true;
}

bool shown_string::show(std::string_view text, bool in_place, bool& made,
                        python::reference& previous) noexcept {
  made = false;
  // What arrived since the last show, as code units of one kind: ASCII
  // bytes are their own, anything else is decoded (pieces of text never end
  // inside a character, so neither does what was shown).
  const std::string_view added = text.substr(decoded_);
  const bool ascii = is_ascii(added.data(), added.size());
  // ASCII that the str shown has room for, as nearly every chunk of a long
  // string brings, is written at its end as it is, whatever the str's kind.
  if (ascii && in_place && str_ && static_cast<Py_ssize_t>(added.size()) <= capacity_ - length_ &&
      unshared(str_.get())) {
    copy_units(PyUnicode_1BYTE_KIND, added.data(), static_cast<Py_ssize_t>(added.size()),
               PyUnicode_KIND(str_.get()), units_at(str_.get(), length_));
    length_ += static_cast<Py_ssize_t>(added.size());
    set_length(str_.get(), length_);
    decoded_ = text.size();
    return true;
  }
  // Other text that the str shown has room and width for is decoded
  // straight into it, without a str of its own.
  if (!ascii && in_place && str_ && grow_in_place(added)) {
    decoded_ = text.size();
    return true;
  }
  reference decoded;
  const void* units = added.data();
  int kind = PyUnicode_1BYTE_KIND;
  auto count = static_cast<Py_ssize_t>(added.size());
  width needed = width::ascii;
  if (!ascii) {
    decoded = reference::take(PyUnicode_DecodeUTF8(added.data(), count, "surrogatepass"));
    if (!decoded) return false;
    units = PyUnicode_DATA(decoded.get());
    kind = PyUnicode_KIND(decoded.get());
    count = PyUnicode_GET_LENGTH(decoded.get());
    needed = width_of(decoded.get());
  }
  if (count > PY_SSIZE_T_MAX / 2 - length_) {
    PyErr_NoMemory();
    return false;
  }
  const Py_ssize_t length = length_ + count;

  if (in_place && str_ && needed <= shown_width_ && length <= capacity_ && unshared(str_.get())) {
    copy_units(kind, units, count, PyUnicode_KIND(str_.get()), units_at(str_.get(), length_));
    set_length(str_.get(), length);
    length_ = length;
    decoded_ = text.size();
    return true;
  }

  // A new str, with room for half as much again, so that the copies of a
  // string that keeps growing cost about three times its length in all,
  // and for a short string's next few chunks. The str an earlier string
  // left serves instead where it is of the same width and has the room.
  const width wanted = str_ && shown_width_ > needed ? shown_width_ : needed;
  Py_ssize_t room = grows_in_place ? length + length / 2 + 64 : length;
  reference fresh;
  // Nothing reaches the spare but this class (the collector is not shown
  // it), so that it is still unshared is only confirmed.
  if (spare_ && spare_width_ == wanted && spare_capacity_ >= length && unshared(spare_.get(), 1)) {
    room = spare_capacity_;
    fresh = forget_spare();
  } else {
    fresh = reference::take(PyUnicode_New(room, widest_character(wanted)));
    if (!fresh) return false;
  }
  const int fresh_kind = PyUnicode_KIND(fresh.get());
  if (str_) {
    copy_units(PyUnicode_KIND(str_.get()), PyUnicode_DATA(str_.get()), length_, fresh_kind,
               PyUnicode_DATA(fresh.get()));
  }
  copy_units(kind, units, count, fresh_kind, units_at(fresh.get(), length_));
  if (grows_in_place) set_length(fresh.get(), length);
  // The str shown before passes to the caller, who finds it in its slot
  // to put this one there instead.
  previous = std::exchange(str_, std::move(fresh));
  length_ = length;
  capacity_ = room;
  decoded_ = text.size();
  shown_width_ = wanted;
  made = true;
  return true;
}

reference shown_string::retire() noexcept {
  const Py_ssize_t capacity = capacity_;
  const width shown_width = shown_width_;
  reference str = forget();
  // The bound keeps a long string's str from outliving it; below it, the
  // spare costs less memory than the str of one short string.
  constexpr Py_ssize_t most_spare_characters = 1024;
  if (!str || capacity > most_spare_characters || !unshared(str.get(), 1)) return str;
  reference replaced = std::exchange(spare_, std::move(str));
  spare_capacity_ = capacity;
  spare_width_ = shown_width;
  return replaced;
}

}  // namespace kerbrin::stream
