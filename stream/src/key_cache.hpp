// The object keys a parser has seen, so that the same key is one str object
// however often it comes (as json.loads's memo does), up to a bound. It is
// only a cache: when its memory is refused it keeps what it has, and the key
// is made anew.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

namespace kerbrin::stream {

class key_cache {
 public:
  key_cache() noexcept = default;
  key_cache(const key_cache&) = delete;
  key_cache& operator=(const key_cache&) = delete;
  ~key_cache() { clear(); }

  // A new reference to the str kept for `utf8`, or null (no exception set)
  // when there is none.
  PyObject* find(std::string_view utf8) const noexcept;
  // Keeps `key` (borrowed; the cache takes a reference of its own) as the
  // str of `utf8`, unless the cache is full or its memory is refused.
  void keep(std::string_view utf8, PyObject* key) noexcept;
  // Lets go of every key.
  void clear() noexcept;

 private:
  struct entry {
    std::size_t hash;
    char* utf8;  // malloc'd copy; null marks an empty slot
    std::size_t size;
    PyObject* key;  // owned
  };

  static std::size_t hash_of(std::string_view utf8) noexcept;
  const entry* slot_for(std::string_view utf8, std::size_t hash) const noexcept;
  bool grow() noexcept;

  entry* table_ = nullptr;  // capacity_ slots, a power of two
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
};

}  // namespace kerbrin::stream
