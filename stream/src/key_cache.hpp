// The object keys a parser has seen, so that the same key is one str object
// however often it comes (as json.loads's memo does), up to a bound. It is
// only a cache: when its memory is refused it keeps what it has, and the key
// is made anew.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kerbrin/text_words.hpp"

namespace kerbrin::stream {

class key_cache {
 public:
  key_cache() noexcept = default;
  key_cache(const key_cache&) = delete;
  key_cache& operator=(const key_cache&) = delete;
  ~key_cache() { clear(); }

  // The hash by which the cache finds `utf8`, for find and keep: computed
  // once for both.
  static std::uint64_t hash_of(std::string_view utf8) noexcept;
  // A new reference to the str kept for `utf8`, or null (no exception set)
  // when there is none.
  PyObject* find(std::string_view utf8, std::uint64_t hash) const noexcept;
  // Keeps `key` (borrowed, a str of exactly `utf8`; the cache takes a
  // reference of its own) as the str of `utf8`, unless the cache is full or
  // its memory is refused; whether it was kept.
  bool keep(std::string_view utf8, std::uint64_t hash, PyObject* key) noexcept;
  // Lets go of every key.
  void clear() noexcept;

  // The keys of the last object seen in each place, in their order there:
  // in a list of objects of one shape, each member's key is the one that
  // its elder sibling had at the same place, found by one comparison, with
  // no hash and no probe. A place is named first by the key its object (or
  // the array that holds it) is the value of, since objects of different
  // shapes often sit side by side at one depth (a record's "user",
  // "metadata" and "entities") while those under one key share a shape
  // wherever they are; and then by its depth (the open containers outside
  // it), for objects of one shape under keys that are each new (a map from
  // ids to records). `place` is only a hint: any value will do (null for the
  // top level), two that share a row only find each other's keys missing,
  // and every key given is checked against the text.
  //
  // A new reference to the key remembered at `member` (the keys before
  // this one in its object) in either place when it is the str of `utf8`,
  // else null (no exception set).
  PyObject* expected(const void* place, std::size_t depth, std::size_t member,
                     std::string_view utf8) const noexcept;
  // Remembers `key` (borrowed: a key this cache keeps, which stays until
  // clear) in both places; an ASCII key only, whose data is its UTF-8.
  void expect(const void* place, std::size_t depth, std::size_t member, PyObject* key) noexcept;

 private:
  struct entry {
    std::uint64_t hash;
    // The key's UTF-8: an ASCII str's own bytes, which the reference below
    // keeps, or else a malloc'd copy. Null marks an empty slot.
    const char* utf8;
    std::size_t size;
    PyObject* key;  // owned
  };

  entry* slot_for(std::string_view utf8, std::uint64_t hash) const noexcept;
  bool grow() noexcept;

  entry* table_ = nullptr;  // capacity_ slots, a power of two
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;

  // The remembered keys: a row of shape_width keys (a null `key`: none
  // yet) for each of place_rows rows chosen by a place's hint and one for
  // each of the first shape_depths depths, made when it is first written.
  // Later members and deeper objects go by the table alone. Each holds the
  // key's bytes beside it, so that the comparison reads the row alone
  // before the str itself is touched.
  struct remembered {
    const char* utf8;
    std::size_t size;
    PyObject* key;  // borrowed from the table
  };
  static constexpr std::size_t place_rows = 128;
  static constexpr std::size_t shape_depths = 32;
  static constexpr std::size_t shape_width = 64;
  static std::size_t row_of(const void* place) noexcept {
    // Objects are 16-byte aligned: the bits above those, mixed, to the top
    // bits of the product, which the shift keeps.
    const auto bits = reinterpret_cast<std::uintptr_t>(place) >> 4;
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 57);
  }
  static_assert(place_rows == std::size_t{1} << (64 - 57));
  static PyObject* match(const remembered* row, std::size_t member, std::string_view utf8) noexcept;
  bool remember(std::size_t row, std::size_t member, PyObject* key) noexcept;
  remembered* shapes_[place_rows + shape_depths] = {};
};

namespace key_cache_detail {

inline bool same_bytes(const char* a, const char* b, std::size_t size) noexcept {
  if (size > 16) return std::memcmp(a, b, size) == 0;
  const text_ends x = ends_of(a, size);
  const text_ends y = ends_of(b, size);
  return x.first == y.first && x.last == y.last;
}

inline std::uint64_t mixed(std::uint64_t word) noexcept {
  word ^= word >> 33;
  word *= 0xFF51AFD7ED558CCDULL;
  word ^= word >> 33;
  return word;
}

}  // namespace key_cache_detail

// Most keys are short: their hash is one or two words' worth of
// multiplication, inline, where a general string hash costs a call and a
// loop. Longer ones fold in each word between the ends.
inline std::uint64_t key_cache::hash_of(std::string_view utf8) noexcept {
  constexpr std::uint64_t odd = 0x9E3779B97F4A7C15ULL;
  const std::size_t size = utf8.size();
  const text_ends both = ends_of(utf8.data(), size);
  std::uint64_t hash = (size * odd) ^ both.first;
  for (std::size_t at = 8; at + 8 < size; at += 8)
    hash = (hash * odd) ^ load_word<std::uint64_t>(utf8.data() + at);
  return key_cache_detail::mixed((hash * odd) ^ both.last);
}

// The slot that holds `utf8`, or the empty slot where it would go; the table
// is never full (at most half its slots are taken), so the probe ends.
inline key_cache::entry* key_cache::slot_for(std::string_view utf8,
                                             std::uint64_t hash) const noexcept {
  const std::size_t mask = capacity_ - 1;
  for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
    entry& slot = table_[at];
    if (slot.utf8 == nullptr) return &slot;
    if (slot.hash == hash && slot.size == utf8.size() &&
        key_cache_detail::same_bytes(slot.utf8, utf8.data(), utf8.size())) {
      return &slot;
    }
  }
}

inline PyObject* key_cache::match(const remembered* row, std::size_t member,
                                  std::string_view utf8) noexcept {
  if (row == nullptr) return nullptr;
  const remembered& at = row[member];
  if (at.key == nullptr || at.size != utf8.size() ||
      !key_cache_detail::same_bytes(at.utf8, utf8.data(), utf8.size())) {
    return nullptr;
  }
  return at.key;
}

inline PyObject* key_cache::expected(const void* place, std::size_t depth, std::size_t member,
                                     std::string_view utf8) const noexcept {
  if (member >= shape_width) return nullptr;
  PyObject* key = match(shapes_[row_of(place)], member, utf8);
  if (key == nullptr && depth < shape_depths) {
    key = match(shapes_[place_rows + depth], member, utf8);
  }
  return key != nullptr ? Py_NewRef(key) : nullptr;
}

inline PyObject* key_cache::find(std::string_view utf8, std::uint64_t hash) const noexcept {
  if (count_ == 0) return nullptr;
  const entry* slot = slot_for(utf8, hash);
  return slot->utf8 != nullptr ? Py_NewRef(slot->key) : nullptr;
}

}  // namespace kerbrin::stream
