// The value builder: how each report of the parser becomes a list, dict, str,
// int, float or constant in the value, placed with references of its own, and
// the open string put into its place when the value is read.
#include "value_builder.hpp"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "entry.hpp"
#include "kerbrin/utf8.hpp"
#include "snapshot.hpp"

namespace kerbrin::stream {
namespace {

using python::reference;

// The consumer's methods are called by the parser, which lets no exception
// through: each one ends with an exception set in the interpreter and false.
// Nothing below throws for exhaustion (byte_buffer.hpp says why); the catch
// is for a fault of this module.
template <class Body>
bool consume(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    raise_for_current_exception();
    return false;
  }
}

// The str of well-formed UTF-8 that is not all ASCII (lone surrogates in
// their three-byte form) made in place: its kind is known from one pass over
// the bytes, and its code units are written straight into the new str, with
// no intermediate copy and no widening on the way. Null with MemoryError set
// when the str cannot be made; null with nothing set when the text is not
// such UTF-8 (which the parser never gives) or the kind it shows is not the
// one its characters have, for the interpreter's decoder to read and say why.
// ASCII is new_text's own.
PyObject* new_text_in_place(std::string_view utf8) noexcept {
  const utf8_shape shape = shape_of_utf8(utf8.data(), utf8.size());
  if (shape.continuation_bytes >= utf8.size()) return nullptr;
  const std::size_t units = utf8.size() - shape.continuation_bytes;
  // The widest character, from its lead byte: 0xC2 and 0xC3 begin U+0080 to
  // U+00FF, the rest of the two-byte leads and the three-byte ones U+0100
  // to U+FFFF, the four-byte ones U+10000 and above.
  const Py_UCS4 widest = shape.largest_byte < 0xC4   ? 0xFF
                         : shape.largest_byte < 0xF0 ? 0xFFFF
                                                     : 0x10FFFF;
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(units), widest);
  if (text == nullptr) return nullptr;
  void* data = PyUnicode_DATA(text);
  std::uint32_t largest;
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      largest = read_utf8_units(utf8.data(), utf8.size(), static_cast<Py_UCS1*>(data), units);
      break;
    case PyUnicode_2BYTE_KIND:
      largest = read_utf8_units(utf8.data(), utf8.size(), static_cast<Py_UCS2*>(data), units);
      break;
    default:
      largest = read_utf8_units(utf8.data(), utf8.size(), static_cast<Py_UCS4*>(data), units);
      break;
  }
  // A str's kind must be the narrowest that holds its characters: the
  // interpreter compares strs of different kinds as different.
  const bool fits = widest == 0xFF     ? largest >= 0x80 && largest <= 0xFF
                    : widest == 0xFFFF ? largest > 0xFF && largest <= 0xFFFF
                                       : largest > 0xFFFF && largest <= 0x10FFFF;
  if (!fits) {
    Py_DECREF(text);
    return nullptr;
  }
  return text;
}

// new_text for any text but ASCII of two characters or more.
[[gnu::noinline]] reference new_other_text(std::string_view utf8) noexcept {
  if (utf8.size() <= 1) {
    if (utf8.empty()) return reference::take(PyUnicode_New(0, 0));
    if (static_cast<unsigned char>(utf8[0]) < 0x80) {
      return reference::take(PyUnicode_FromOrdinal(static_cast<unsigned char>(utf8[0])));
    }
  } else if (utf8.size() == 2 && static_cast<unsigned char>(utf8[0]) >= 0xC2 &&
             static_cast<unsigned char>(utf8[0]) < 0xC4 &&
             (static_cast<unsigned char>(utf8[1]) & 0xC0) == 0x80) {
    const auto code = static_cast<int>(((static_cast<unsigned char>(utf8[0]) & 0x1F) << 6) |
                                       (static_cast<unsigned char>(utf8[1]) & 0x3F));
    return reference::take(PyUnicode_FromOrdinal(code));
  }
  if (PyObject* text = new_text_in_place(utf8)) return reference::take(text);
  if (PyErr_Occurred()) return {};
  return reference::take(
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass"));
}

// A str of the UTF-8 the parser gives, in which a lone surrogate (from an
// escape, or a str chunk) has its three-byte form. The empty str and those
// of one character below U+0100 are the interpreter's own shared objects, as
// its decoder gives them. Inline for ASCII of two characters or more, which
// most strings and keys of a document are.
inline reference new_text(std::string_view utf8) noexcept {
  if (utf8.size() < 2 || !is_ascii(utf8.data(), utf8.size())) return new_other_text(utf8);
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(utf8.size()), 0x7F);
  if (text != nullptr) {
    copy_bytes(static_cast<char*>(PyUnicode_DATA(text)), utf8.data(), utf8.size());
  }
  return reference::take(text);
}

// Up to 18 digits fit an int64_t whatever they are.
constexpr std::size_t most_direct_digits = 18;

// The value of eight ASCII digits at `p`, in three multiplications (the
// digits' bytes in a little-endian word, paired, then the pairs paired, then
// the fours).
std::uint64_t eight_digits(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  word -= 0x3030303030303030ULL;
  word = word * 10 + (word >> 8);
  return ((word & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32)) +
          ((word >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32))) >>
         32;
}

// The value of at most most_direct_digits ASCII digits.
std::int64_t digits_value(std::string_view digits) noexcept {
  const char* p = digits.data();
  const char* const end = p + digits.size();
  // eight_digits reads a little-endian word; elsewhere every digit is read
  // alone.
  const std::size_t alone =
      std::endian::native == std::endian::little ? digits.size() % 8 : digits.size();
  std::uint64_t magnitude = 0;
  for (const char* const head = p + alone; p != head; ++p) {
    magnitude = magnitude * 10 + static_cast<unsigned char>(*p - '0');
  }
  for (; p != end; p += 8) magnitude = magnitude * 100000000 + eight_digits(p);
  return static_cast<std::int64_t>(magnitude);
}

// The double of a number's text when one operation gives it exactly rounded:
// a significand of at most 2^53 and a power of ten of at most 10^22, both
// exact doubles, so that one multiplication or division rounds once, as the
// interpreter's correctly rounded conversion does. False for every other
// text, which that conversion then reads.
bool exact_double(std::string_view text, double& result) noexcept {
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr std::uint64_t exact_limit = std::uint64_t{1} << 53;
  const char* at = text.data();
  const char* const end = at + text.size();
  const bool negative = at < end && *at == '-';
  at += negative;
  std::uint64_t significand = 0;
  int digits = 0;  // those from the first nonzero one on: 19 cannot overflow
  int fraction = 0;
  const auto read_digits = [&](bool fractional) {
    for (; at < end && *at >= '0' && *at <= '9'; ++at) {
      const auto digit = static_cast<unsigned>(*at - '0');
      // Counted before the multiplication, which 19 digits cannot overflow.
      if ((significand != 0 || digit != 0) && ++digits > 19) return false;
      significand = significand * 10 + digit;
      // A fraction this long is the interpreter's to read; the bound keeps
      // the count from overflowing.
      if ((fraction += fractional) > 400) return false;
    }
    return true;
  };
  if (!read_digits(false)) return false;
  if (at < end && *at == '.') {
    ++at;
    if (!read_digits(true)) return false;
  }
  int exponent = 0;
  if (at < end && (*at == 'e' || *at == 'E')) {
    ++at;
    const bool below = at < end && *at == '-';
    if (at < end && (*at == '-' || *at == '+')) ++at;
    for (; at < end && *at >= '0' && *at <= '9'; ++at) {
      exponent = exponent * 10 + (*at - '0');
      if (exponent > 1000) return false;
    }
    if (below) exponent = -exponent;
  }
  if (at != end || significand > exact_limit) return false;
  exponent -= fraction;
  double value = 0.0;
  if (significand != 0) {
    if (exponent < -22 || exponent > 22) return false;
    value = static_cast<double>(significand);
    value = exponent < 0 ? value / powers[-exponent] : value * powers[exponent];
  }
  result = negative ? -value : value;
  return true;
}

// An int or float of the number's text as written; `storage` holds a copy
// that the interpreter's conversions can read as a C string.
reference new_number(std::string_view text, bool integer, byte_buffer& storage) {
  if (text.empty()) {
    PyErr_SetString(PyExc_SystemError, "kerbrin_stream: a number without text");
    return {};
  }
  if (integer) {
    const bool negative = text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    if (digits.size() <= most_direct_digits) {
      const std::int64_t magnitude = digits_value(digits);
      return reference::take(PyLong_FromLongLong(negative ? -magnitude : magnitude));
    }
  }
  if (double exact; !integer && exact_double(text, exact)) {
    return reference::take(PyFloat_FromDouble(exact));
  }
  if (text.data() != storage.view().data() && !storage.assign(text)) {
    PyErr_NoMemory();
    return {};
  }
  if (integer) {
    // The interpreter's own conversion, so that an int above its digit limit
    // raises json.loads's ValueError.
    return reference::take(PyLong_FromString(storage.c_str(), nullptr, 10));
  }
  // As float(text), which json.loads calls: an exponent too large is inf.
  const double number = PyOS_string_to_double(storage.c_str(), nullptr, nullptr);
  if (number == -1.0 && PyErr_Occurred()) return {};
  return reference::take(PyFloat_FromDouble(number));
}

bool within(std::string_view part, std::string_view whole) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(whole.data());
  const auto at = reinterpret_cast<std::uintptr_t>(part.data());
  return at >= begin && at + part.size() <= begin + whole.size();
}

}  // namespace

// --- pieces of text ----------------------------------------------------------------

bool value_builder::add_piece(text_parts& parts, std::string_view piece) {
  // A text already copied (and so with nothing left in the chunk) grows
  // where its buffer has room, as an open string does at every chunk.
  if (!parts.copied.empty()) {
    if (parts.copied.append_in_room(piece)) return true;
  } else if (within(piece, chunk_)) {
    if (parts.in_chunk.empty()) {
      parts.in_chunk = piece;
      return true;
    }
    if (parts.in_chunk.data() + parts.in_chunk.size() == piece.data()) {
      parts.in_chunk =
          std::string_view(parts.in_chunk.data(), parts.in_chunk.size() + piece.size());
      return true;
    }
  }
  return copy_piece(parts, piece);
}

// Out of line: add_piece, called for every piece, keeps to the few
// instructions of a piece that lies in the chunk.
[[gnu::noinline]] bool value_builder::copy_piece(text_parts& parts, std::string_view piece) {
  if (!parts.keep() || !parts.copied.append(piece)) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

// --- placing values ----------------------------------------------------------------
//
// Whatever replaces or releases an object may run Python code (a finalizer,
// the collector), which may change the value or drop what it held. Every
// object used after such a call is held by a reference of this builder's or
// of the calling function's own, never borrowed from the value.

reference value_builder::take_member_key() {
  reference key = std::move(frames_.back().key);
  if (!key) PyErr_SetString(PyExc_SystemError, "kerbrin_stream: an object member without a key");
  return key;
}

reference value_builder::path_of_next(PyObject* key) {
  if (frames_.empty()) {
    if (!multiple_) return reference::take(PyTuple_New(0));
    reference index = reference::take(PyLong_FromSsize_t(value_index_));
    return index ? reference::take(PyTuple_Pack(1, index.get())) : reference{};
  }
  frame& parent = frames_.back();
  reference index;
  if (key == nullptr) {
    index = reference::take(PyLong_FromSsize_t(parent.count));
    if (!index) return {};
    key = index.get();
  }
  // The parent's path with one more item: the cost is the depth, which the
  // text that reached it has paid for.
  PyObject* path = parent.path.get();
  const Py_ssize_t depth = PyTuple_GET_SIZE(path);
  reference extended = reference::take(PyTuple_New(depth + 1));
  if (!extended) return {};
  for (Py_ssize_t i = 0; i < depth; ++i) {
    PyTuple_SET_ITEM(extended.get(), i, Py_NewRef(PyTuple_GET_ITEM(path, i)));
  }
  PyTuple_SET_ITEM(extended.get(), depth, Py_NewRef(key));
  return extended;
}

bool value_builder::record(change_op op, reference path, PyObject* value, reference whole) {
  if (!path || value == nullptr) return false;
  if (!changes_.reserve_one()) {
    PyErr_NoMemory();
    return false;
  }
  changes_.push(change{op, std::move(path), reference::add(value), std::move(whole)});
  return true;
}

// Inline in its callers, whose values are nearly all attached untracked:
// one insertion. The frame's reference keeps the container through it,
// though a finalizer that a replaced value runs may drop the container from
// the value; no frame goes meanwhile, since nothing that Python code can call
// from inside a feed pops one (a feed from there is refused, and the
// collector's clear leaves a running parser alone).
inline bool value_builder::attach(reference value, PyObject* shown, bool complete,
                                  reference* path_out) {
  if (!value) return false;
  if (track_) return attach_tracked(std::move(value), shown, complete, path_out);
  if (frames_.empty()) {
    top_ = std::move(value);
    return !complete || top_completed();
  }
  frame& parent = frames_.back();
  if (!parent.is_object) return PyList_Append(parent.container.get(), value.get()) == 0;
  const reference key = take_member_key();
  return key && PyDict_SetItem(parent.container.get(), key.get(), value.get()) == 0;
}

bool value_builder::attach_tracked(reference value, PyObject* shown, bool complete,
                                   reference* path_out) {
  reference path;
  if (frames_.empty()) {
    path = path_of_next(nullptr);
    top_ = std::move(value);
    if (!record(change_op::add, reference::add(path.get()), shown)) return false;
  } else {
    reference container = reference::add(frames_.back().container.get());
    if (!frames_.back().is_object) {
      path = path_of_next(nullptr);
      if (!path) return false;
      ++frames_.back().count;
      if (PyList_Append(container.get(), value.get()) < 0) return false;
      if (!record(change_op::add, reference::add(path.get()), shown)) return false;
    } else {
      reference key = take_member_key();
      if (!key) return false;
      change_op op = change_op::add;
      path = path_of_next(key.get());
      if (!path) return false;
      const int had = PyDict_Contains(container.get(), key.get());
      if (had < 0) return false;
      if (had) op = change_op::replace;
      if (PyDict_SetItem(container.get(), key.get(), value.get()) < 0) return false;
      if (!record(op, reference::add(path.get()), shown)) return false;
    }
  }
  if (complete && !record(change_op::complete, reference::add(path.get()), shown)) return false;
  if (path_out != nullptr) *path_out = std::move(path);
  return !(complete && frames_.empty()) || top_completed();
}

bool value_builder::top_completed() {
  if (!multiple_) return true;
  if (!completed_) {
    completed_ = reference::take(PyList_New(0));
    if (!completed_) return false;
  }
  reference done = std::move(top_);
  ++value_index_;
  return PyList_Append(completed_.get(), done.get()) == 0;
}

bool value_builder::end_top_level_number() noexcept {
  // The grammar of a number: a fraction has its point, an exponent its e.
  const std::string_view text = number_.view();
  return end_number(text.find_first_of(".eE") == std::string_view::npos);
}

PyObject* value_builder::take_completed() noexcept {
  reference taken = std::move(completed_);
  return taken ? taken.release() : PyList_New(0);
}

bool value_builder::place_open_string() {
  // The text so far, in a str with room to grow into as more arrives.
  bool made = false;
  reference none_before;
  if (!shown_.show(text_.view(), false, made, none_before)) return false;
  reference shown = reference::add(shown_.get());
  stale_ = false;
  reference path;
  change_op op = change_op::add;
  if (frames_.empty()) {
    if (track_ && !(path = path_of_next(nullptr))) return false;
    slot_ = slot::top;
    top_ = std::move(shown);
  } else {
    reference container = reference::add(frames_.back().container.get());
    if (frames_.back().is_object) {
      reference key = take_member_key();
      if (!key) return false;
      if (track_) {
        if (!(path = path_of_next(key.get()))) return false;
        const int had = PyDict_Contains(container.get(), key.get());
        if (had < 0) return false;
        if (had) op = change_op::replace;
      }
      slot_ = slot::key;
      slot_key_ = reference::add(key.get());
      slot_entry_ = -1;
      if (PyDict_SetItem(container.get(), key.get(), shown.get()) < 0) return false;
      find_entry(container.get(), shown.get());
    } else {
      if (track_) {
        if (!(path = path_of_next(nullptr))) return false;
        ++frames_.back().count;
      }
      slot_ = slot::index;
      slot_index_ = PyList_GET_SIZE(container.get());
      if (PyList_Append(container.get(), shown.get()) < 0) return false;
    }
  }
  if (!track_) return true;
  // The change's own str of the text so far: the one shown grows.
  reference text = new_text(text_.view());
  if (!text) return false;
  string_path_ = reference::add(path.get());
  recorded_ = text_.view().size();
  return record(op, std::move(path), text.get());
}

bool value_builder::place(reference text, PyObject* shown_before, bool still_open) {
  if (!text) return false;
  stale_ = false;
  switch (slot_) {
    case slot::none:
      return true;
    case slot::top:
      top_ = std::move(text);
      return true;
    case slot::index: {
      if (frames_.empty()) return true;
      reference list = reference::add(frames_.back().container.get());
      // The caller may have changed the list: only the str this builder put
      // there is replaced.
      if (slot_index_ < PyList_GET_SIZE(list.get()) &&
          PyList_GET_ITEM(list.get(), slot_index_) == shown_before) {
        // The list's reference to the old str passes to `old`, and goes
        // last, with the list and this builder whole.
        reference old = reference::take(PyList_GET_ITEM(list.get(), slot_index_));
        PyList_SET_ITEM(list.get(), slot_index_, text.release());
      }
      return true;
    }
    case slot::key: {
      if (frames_.empty()) return true;
      reference container = reference::add(frames_.back().container.get());
      reference key = reference::add(slot_key_.get());
      if (PyDict_SetItem(container.get(), key.get(), text.get()) < 0) return false;
      // A finalizer that the replaced str ran may have changed the dict;
      // the entry is found again, or the next read looks the key up.
      if (still_open) find_entry(container.get(), text.get());
      return true;
    }
  }
  return true;
}

void value_builder::find_entry(PyObject* dict, PyObject* shown) noexcept {
  // Where the entry was, or the last entry, where a key that the dict did
  // not hold went. PyDict_Next runs no Python code and checks the position
  // it is given; what it returns is an entry of the dict, whatever the
  // position, so it is only a guess that a finding confirms.
  const Py_ssize_t guesses[2] = {slot_entry_, PyDict_GET_SIZE(dict) - 1};
  slot_entry_ = -1;
  for (const Py_ssize_t guess : guesses) {
    if (entry_holds(dict, guess, shown)) {
      slot_entry_ = guess;
      return;
    }
  }
}

bool value_builder::entry_holds(PyObject* dict, Py_ssize_t position,
                                PyObject* shown) const noexcept {
  if (position < 0) return false;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  return PyDict_Next(dict, &position, &key, &value) && key == slot_key_.get() && value == shown;
}

int value_builder::shown_in_slot() {
  PyObject* const shown = shown_.get();
  if (shown == nullptr) return 0;
  switch (slot_) {
    case slot::none:
      return 0;
    case slot::top:
      return top_.get() == shown ? 1 : 0;
    case slot::index: {
      if (frames_.empty()) return 0;
      PyObject* list = frames_.back().container.get();
      return slot_index_ < PyList_GET_SIZE(list) && PyList_GET_ITEM(list, slot_index_) == shown ? 1
                                                                                                : 0;
    }
    case slot::key: {
      if (frames_.empty()) return 0;
      // The entry where the str was put, read where it was: the key's
      // entry, holding the str shown, proves that the key maps to it, as a
      // dict holds a key once. Anything else found there (the caller has
      // removed, replaced or moved the member) leaves it to the lookup.
      if (entry_holds(frames_.back().container.get(), slot_entry_, shown)) return 1;
      // The lookup may run Python code (a key of the caller's with an
      // __eq__ of its own): the dict and key are held across it, and what
      // it finds is only compared, never used. The only sign that a dict is
      // unchanged since the str was put (its version tag) is a private
      // field, deprecated since 3.12.
      reference container = reference::add(frames_.back().container.get());
      reference key = reference::add(slot_key_.get());
      PyObject* found = PyDict_GetItemWithError(container.get(), key.get());
      if (found == nullptr) return PyErr_Occurred() ? -1 : 0;
      if (found != shown) return 0;
      return 1;
    }
  }
  return 0;
}

bool value_builder::show_open_string() {
  // Whether the slot holds the str is asked first: that may run Python
  // code, and nothing between the question whether anyone else holds the
  // str and the writing into it may.
  const int held = shown_in_slot();
  if (held < 0) return false;
  if (held == 0 && slot_ == slot::index) {
    // The caller put something else at the index, which stays.
    stale_ = false;
    return true;
  }
  if (held == 1 && shown_.append_ascii(text_.view())) {
    stale_ = false;
    return true;
  }
  bool made = false;
  reference previous;
  if (!shown_.show(text_.view(), held == 1, made, previous)) return false;
  if (!made) {
    stale_ = false;
    return true;
  }
  return place(reference::add(shown_.get()), previous.get(), true);
}

// Inline in its callers for the key remembered where it comes, which is
// most keys of a document; the others look in the cache, or are made.
inline reference value_builder::key_object(std::string_view utf8, const void* place,
                                           std::size_t depth, std::size_t member) {
  if (PyObject* expected = keys_.expected(place, depth, member, utf8)) {
    return reference::take(expected);
  }
  return key_object_unexpected(utf8, place, depth, member);
}

reference value_builder::key_object_unexpected(std::string_view utf8, const void* place,
                                               std::size_t depth, std::size_t member) {
  const std::uint64_t hash = key_cache::hash_of(utf8);
  if (PyObject* found = keys_.find(utf8, hash)) {
    keys_.expect(place, depth, member, found);
    return reference::take(found);
  }
  reference key = new_text(utf8);
  if (key && keys_.keep(utf8, hash, key.get())) keys_.expect(place, depth, member, key.get());
  return key;
}

bool value_builder::end_feed_slow(bool built) noexcept {
  const bool kept = text_.keep() && number_.keep();
  chunk_ = {};
  if (!kept) {
    // What lies in the chunk cannot outlive it; the parser fails with
    // MemoryError, and the value keeps what it had.
    text_.in_chunk = {};
    number_.in_chunk = {};
    PyErr_NoMemory();
    return false;
  }
  if (built && in_string_ && partial_strings_ && slot_ == slot::none) {
    return consume([&] { return place_open_string(); });
  }
  return true;
}

bool value_builder::show_stale_open_string() noexcept {
  return consume([&] { return show_open_string(); });
}

PyObject* value_builder::snapshot(bool settled) noexcept {
  reference shown = reference::take(value(settled));
  if (!shown) return nullptr;
  return deep_copy(shown.get());
}

bool value_builder::record_open_string_growth() noexcept {
  if (!track_ || !in_string_ || !string_path_) return true;
  const std::string_view text = text_.view();
  if (text.size() == recorded_) return true;
  return consume([&] {
    reference grown = new_text(text.substr(recorded_));
    if (!grown) return false;
    recorded_ = text.size();
    return record(change_op::append, reference::add(string_path_.get()), grown.get());
  });
}

PyObject* value_builder::open_string_text() const noexcept {
  return new_text(text_.view()).release();
}

// --- what the parser reports -------------------------------------------------------

bool value_builder::begin_array() { return begin_container(false); }

bool value_builder::begin_object() { return begin_container(true); }

bool value_builder::begin_container(bool object) {
  return consume([&] {
    reference container = reference::take(object ? PyDict_New() : PyList_New(0));
    if (!container) return false;
    // Room first, so that a container once placed is always open here; and
    // a reference of the frame's own before placing it, since placing may
    // replace a repeated key's value, whose finalizer may drop the new
    // container from the value at once.
    if (!frames_.reserve_one()) {
      PyErr_NoMemory();
      return false;
    }
    reference held = reference::add(container.get());
    reference shown;
    if (track_) {
      // The change's own empty container: the live one fills as the text
      // goes on, and its members are changes of their own.
      shown = reference::take(object ? PyDict_New() : PyList_New(0));
      if (!shown) return false;
    }
    const void* place = nullptr;
    if (!frames_.empty()) {
      const frame& parent = frames_.back();
      place = parent.is_object ? static_cast<const void*>(parent.key.get()) : parent.place;
    }
    reference path;
    if (!attach(std::move(container), shown.get(), false, &path)) return false;
    frames_.push(frame{std::move(held), {}, object, std::move(path), 0, place});
    return true;
  });
}

bool value_builder::end_array() {
  if (frames_.empty()) return true;
  if (track_) {
    frame& done = frames_.back();
    if (!consume([&] {
          return record(change_op::complete, reference::add(done.path.get()), done.container.get());
        })) {
      return false;
    }
  }
  frames_.pop();
  return !frames_.empty() || consume([&] { return top_completed(); });
}

bool value_builder::end_object() { return end_array(); }

bool value_builder::begin_key() {
  text_.reset();
  return true;
}

bool value_builder::key_text(std::string_view utf8) {
  return consume([&] { return add_piece(text_, utf8); });
}

bool value_builder::end_key() {
  return consume([&] {
    if (frames_.empty()) {
      text_.reset();
      return true;
    }
    frame& object = frames_.back();
    // An object's count is the number of its keys so far, the place of the
    // next one in its shape.
    reference key = key_object(text_.view(), object.place, frames_.size() - 1,
                               static_cast<std::size_t>(object.count));
    if (!key) return false;
    ++object.count;
    text_.reset();
    object.key = std::move(key);
    return true;
  });
}

bool value_builder::whole_key(std::string_view utf8) {
  return consume([&] {
    if (frames_.empty()) return true;
    frame& object = frames_.back();
    reference key =
        key_object(utf8, object.place, frames_.size() - 1, static_cast<std::size_t>(object.count));
    if (!key) return false;
    ++object.count;
    object.key = std::move(key);
    return true;
  });
}

bool value_builder::begin_string() {
  text_.reset();
  in_string_ = true;
  stale_ = false;
  slot_ = slot::none;
  return true;
}

bool value_builder::string_text(std::string_view utf8) {
  return consume([&] {
    if (slot_ != slot::none) stale_ = true;
    return add_piece(text_, utf8);
  });
}

bool value_builder::end_string() {
  return consume([&] {
    reference text = new_text(text_.view());
    // Nothing changes when the str cannot be made: the open string stays as
    // it was, for a later read of the value.
    if (!text) return false;
    reference grown;  // what a shown string gained since its growth was recorded
    if (track_ && slot_ != slot::none && text_.view().size() > recorded_) {
      grown = new_text(text_.view().substr(recorded_));
      if (!grown) return false;
    }
    in_string_ = false;
    text_.reset();
    // A string that was shown while open takes its place; one that was not
    // is attached as any value is.
    if (slot_ == slot::none) {
      PyObject* shown = text.get();
      return attach(std::move(text), shown, true);
    }
    if (track_) {
      if (grown && !record(change_op::append, reference::add(string_path_.get()), grown.get(),
                           reference::add(text.get()))) {
        return false;
      }
      if (!record(change_op::complete, reference::add(string_path_.get()), text.get())) {
        return false;
      }
    }
    const bool top = slot_ == slot::top;
    const bool done = place(std::move(text), shown_.get(), false) && (!top || top_completed());
    // The slot is forgotten; what it held goes at the end of this scope,
    // with the builder already without it.
    slot_ = slot::none;
    reference slot_key = std::move(slot_key_);
    reference shown = shown_.retire();
    reference string_path = std::move(string_path_);
    return done;
  });
}

bool value_builder::whole_string(std::string_view utf8) {
  return consume([&] {
    // As a string begun and ended at once: never shown, so attached as any
    // value is.
    stale_ = false;
    slot_ = slot::none;
    reference text = new_text(utf8);
    if (!text) return false;
    PyObject* shown = text.get();
    return attach(std::move(text), shown, true);
  });
}

bool value_builder::begin_number() {
  number_.reset();
  return true;
}

bool value_builder::number_text(std::string_view ascii) {
  return consume([&] { return add_piece(number_, ascii); });
}

bool value_builder::end_number(bool integer) {
  return consume([&] { return place_number(number_.view(), integer); });
}

bool value_builder::whole_number(std::string_view ascii, bool integer) {
  return consume([&] { return place_number(ascii, integer); });
}

bool value_builder::place_number(std::string_view text, bool integer) {
  // The text lies in the chunk or in the number's own copy; a conversion
  // that needs a copy of its own makes it there.
  reference number = new_number(text, integer, number_.copied);
  number_.reset();
  PyObject* shown = number.get();
  return attach(std::move(number), shown, true);
}

bool value_builder::literal(json_literal value) {
  PyObject* object = value == json_literal::true_value    ? Py_True
                     : value == json_literal::false_value ? Py_False
                                                          : Py_None;
  return consume([&] { return attach(reference::add(object), object, true); });
}

// --- the collector -----------------------------------------------------------------

int value_builder::traverse(visitproc visit, void* arg) const noexcept {
  Py_VISIT(top_.get());
  for (const frame& open : frames_) {
    Py_VISIT(open.container.get());
    Py_VISIT(open.key.get());
    Py_VISIT(open.path.get());
  }
  for (const change& made : changes_) {
    Py_VISIT(made.path.get());
    Py_VISIT(made.value.get());
    Py_VISIT(made.whole.get());
  }
  Py_VISIT(string_path_.get());
  Py_VISIT(completed_.get());
  Py_VISIT(slot_key_.get());
  Py_VISIT(shown_.get());
  return 0;
}

void value_builder::clear() noexcept {
  // Moved out first: releasing them may run finalizers that read this
  // builder, which must find it empty, not half taken apart.
  reference top = std::move(top_);
  reference slot_key = std::move(slot_key_);
  reference shown = shown_.forget();
  reference spare = shown_.forget_spare();
  in_string_ = false;
  stale_ = false;
  slot_ = slot::none;
  text_.reset();
  number_.reset();
  reference string_path = std::move(string_path_);
  reference completed = std::move(completed_);
  frames_.clear();
  keys_.clear();
  changes_.clear();
}

}  // namespace kerbrin::stream
