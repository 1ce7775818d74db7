// A chunk as the parser reads it: the UTF-8 bytes of a str, or the bytes of a
// bytes-like object.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "byte_buffer.hpp"

namespace kerbrin::stream {

// What a parser reads, fixed by its first chunk.
enum class chunk_kind : unsigned char { none, text, bytes };

// The UTF-8 form of a str, made in a buffer that the parser reuses from one
// chunk to the next. An ASCII str is its own UTF-8 form and is read in place.
class text_encoder {
 public:
  // The bytes of `text` (a str), valid until the next call or until `text`
  // is released; lone surrogates take their three-byte form. False, with
  // nothing set, when the memory for them is refused.
  bool encode(PyObject* text, std::string_view& bytes) noexcept;
  // Lets go of a buffer that a large chunk made large, so that a parser fed
  // one whole document does not keep its size for the rest of its life.
  void trim() noexcept {
    if (buffer_.capacity() > kept_capacity) buffer_.release();
  }

 private:
  static constexpr std::size_t kept_capacity = 1 << 20;

  byte_buffer buffer_;
};

// The bytes of a bytes-like object for the length of a feed.
class byte_view {
 public:
  // The view is left unset until acquired: a feed of an exact bytes object
  // or a str never asks for one, and zeroing its 80-odd bytes was a visible
  // share of the cost of a short chunk.
  byte_view() noexcept {}
  byte_view(const byte_view&) = delete;
  byte_view& operator=(const byte_view&) = delete;
  ~byte_view() { release(); }

  // Asks `object` for a contiguous view of its bytes; false with the
  // interpreter's exception (a BufferError for a non-contiguous one) set.
  bool acquire(PyObject* object) noexcept;
  void release() noexcept {
    if (held_) release_held();
  }
  std::string_view bytes() const noexcept {
    return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  void release_held() noexcept;

  Py_buffer view_;  // set while held_
  bool held_ = false;
};

}  // namespace kerbrin::stream
