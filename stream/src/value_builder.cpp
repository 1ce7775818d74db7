#include "value_builder.hpp"

#include <cstdint>
#include <functional>
#include <utility>

#include "entry.hpp"

namespace kerbrin::stream {
namespace {

using python::reference;

// Keys kept per parser: enough for the keys of any document of one schema,
// few enough that a stream of ever new keys holds no more than a little.
constexpr std::size_t most_keys = 8192;

// The consumer's methods are called by the parser, which lets no exception
// through: each one ends with an exception set in the interpreter and false.
template <class Body>
bool consume(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    raise_for_current_exception();
    return false;
  }
}

// A str of the UTF-8 the parser gives, in which a lone surrogate (from an
// escape, or a str chunk) has its three-byte form.
reference new_text(std::string_view utf8) noexcept {
  return reference::take(
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass"));
}

// Up to 18 digits fit an int64_t whatever they are.
constexpr std::size_t most_direct_digits = 18;

// An int or float of the number's text as written; `storage` holds a copy
// that the interpreter's conversions can read as a C string.
reference new_number(std::string_view text, bool integer, std::string& storage) {
  if (text.empty()) {
    PyErr_SetString(PyExc_SystemError, "kerbrin_stream: a number without text");
    return {};
  }
  if (integer) {
    const bool negative = text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    if (digits.size() <= most_direct_digits) {
      std::int64_t magnitude = 0;
      for (const char digit : digits) magnitude = magnitude * 10 + (digit - '0');
      return reference::take(PyLong_FromLongLong(negative ? -magnitude : magnitude));
    }
  }
  if (text.data() != storage.data()) storage.assign(text);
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

bool value_builder::add_piece(text_parts& parts, std::string_view piece) {
  if (parts.copied.empty() && within(piece, chunk_)) {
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
  parts.keep();
  parts.copied.append(piece);
  return true;
}

bool value_builder::attach(reference value) {
  if (!value) return false;
  if (frames_.empty()) {
    top_ = std::move(value);
    return true;
  }
  frame& parent = frames_.back();
  if (!parent.is_object) return PyList_Append(parent.container.get(), value.get()) == 0;
  if (!parent.key) {
    PyErr_SetString(PyExc_SystemError, "kerbrin_stream: an object member without a key");
    return false;
  }
  // Local references: replacing a duplicate key's value may run a finalizer,
  // which may reach this builder.
  reference container = reference::add(parent.container.get());
  reference key = std::move(parent.key);
  return PyDict_SetItem(container.get(), key.get(), value.get()) == 0;
}

bool value_builder::place_open_string() {
  reference empty = reference::take(PyUnicode_New(0, 0));
  if (!empty) return false;
  stale_ = !text_.view().empty();
  if (frames_.empty()) {
    slot_ = slot::top;
    top_ = std::move(empty);
    return true;
  }
  frame& parent = frames_.back();
  if (parent.is_object) {
    if (!parent.key) {
      PyErr_SetString(PyExc_SystemError, "kerbrin_stream: an object member without a key");
      return false;
    }
    slot_ = slot::key;
    slot_key_ = std::move(parent.key);
    reference container = reference::add(parent.container.get());
    reference key = reference::add(slot_key_.get());
    return PyDict_SetItem(container.get(), key.get(), empty.get()) == 0;
  }
  slot_ = slot::index;
  slot_index_ = PyList_GET_SIZE(parent.container.get());
  placed_ = empty.get();
  return PyList_Append(parent.container.get(), empty.get()) == 0;
}

bool value_builder::place(reference text) {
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
      PyObject* list = frames_.back().container.get();
      // The caller may have changed the list: only the str this builder put
      // there is replaced.
      if (slot_index_ < PyList_GET_SIZE(list) && PyList_GET_ITEM(list, slot_index_) == placed_) {
        placed_ = text.get();
        PyObject* old = PyList_GET_ITEM(list, slot_index_);
        PyList_SET_ITEM(list, slot_index_, text.release());
        // Last, with the list whole: the old item is this builder's str, or
        // (were its address reused) an object whose finalizer then finds the
        // builder settled.
        Py_DECREF(old);
      }
      return true;
    }
    case slot::key: {
      if (frames_.empty()) return true;
      reference container = reference::add(frames_.back().container.get());
      reference key = reference::add(slot_key_.get());
      return PyDict_SetItem(container.get(), key.get(), text.get()) == 0;
    }
  }
  return true;
}

reference value_builder::key_object(std::string_view utf8) {
  if (auto found = keys_.find(utf8); found != keys_.end()) {
    return reference::add(found->second.get());
  }
  reference key = new_text(utf8);
  if (key && keys_.size() < most_keys) keys_.emplace(std::string(utf8), reference::add(key.get()));
  return key;
}

bool value_builder::end_feed(bool built) noexcept {
  try {
    text_.keep();
    number_.keep();
  } catch (...) {
    // What lies in the chunk cannot outlive it; the parser fails with
    // MemoryError, and the value keeps what it had.
    text_.in_chunk = {};
    number_.in_chunk = {};
    raise_for_current_exception();
    return false;
  }
  chunk_ = {};
  if (built && in_string_ && partial_strings_ && slot_ == slot::none) {
    return consume([&] { return place_open_string(); });
  }
  return true;
}

PyObject* value_builder::value(bool settled) noexcept {
  if (settled && in_string_ && stale_ && slot_ != slot::none) {
    if (!consume([&] { return place(new_text(text_.view())); })) return nullptr;
  }
  return Py_NewRef(top_ ? top_.get() : Py_None);
}

bool value_builder::begin_array() { return begin_container(false); }

bool value_builder::begin_object() { return begin_container(true); }

bool value_builder::begin_container(bool object) {
  return consume([&] {
    reference container = reference::take(object ? PyDict_New() : PyList_New(0));
    if (!container) return false;
    PyObject* borrowed = container.get();
    if (!attach(std::move(container))) return false;
    frames_.push_back(frame{reference::add(borrowed), {}, object});
    return true;
  });
}

bool value_builder::end_array() {
  if (!frames_.empty()) frames_.pop_back();
  return true;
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
    reference key = key_object(text_.view());
    if (!key) return false;
    text_.reset();
    if (!frames_.empty()) frames_.back().key = std::move(key);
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
    in_string_ = false;
    text_.reset();
    // A string that was shown while open takes its place; one that was not
    // is attached as any value is.
    const bool done = slot_ == slot::none ? attach(std::move(text)) : place(std::move(text));
    slot_ = slot::none;
    slot_key_ = {};
    placed_ = nullptr;
    return done;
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
  return consume([&] {
    reference number = new_number(number_.view(), integer, number_.copied);
    number_.reset();
    return attach(std::move(number));
  });
}

bool value_builder::literal(json_literal value) {
  PyObject* object = value == json_literal::true_value    ? Py_True
                     : value == json_literal::false_value ? Py_False
                                                          : Py_None;
  return consume([&] { return attach(reference::add(object)); });
}

int value_builder::traverse(visitproc visit, void* arg) const noexcept {
  Py_VISIT(top_.get());
  for (const frame& open : frames_) {
    Py_VISIT(open.container.get());
    Py_VISIT(open.key.get());
  }
  Py_VISIT(slot_key_.get());
  return 0;
}

void value_builder::clear() noexcept {
  // Moved out first: releasing them may run finalizers that read this
  // builder, which must find it empty, not half taken apart.
  std::vector<frame> frames = std::move(frames_);
  frames_.clear();
  reference top = std::move(top_);
  reference slot_key = std::move(slot_key_);
  decltype(keys_) keys = std::move(keys_);
  keys_.clear();
  in_string_ = false;
  stale_ = false;
  slot_ = slot::none;
  placed_ = nullptr;
  text_.reset();
  number_.reset();
}

}  // namespace kerbrin::stream
