// The key cache: an open-addressed table from a key's UTF-8 to its str.
#include "key_cache.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace kerbrin::stream {
namespace {

// Keys kept per parser: enough for the keys of any document of one schema,
// few enough that a stream of ever new keys holds no more than a little.
constexpr std::size_t most_keys = 8192;

}  // namespace

bool key_cache::grow() noexcept {
  const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
  auto* table = static_cast<entry*>(std::calloc(capacity, sizeof(entry)));
  if (table == nullptr) return false;
  entry* old = std::exchange(table_, table);
  const std::size_t old_capacity = std::exchange(capacity_, capacity);
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (old[i].utf8 == nullptr) continue;
    *slot_for({old[i].utf8, old[i].size}, old[i].hash) = old[i];
  }
  std::free(old);
  return true;
}

bool key_cache::keep(std::string_view utf8, std::uint64_t hash, PyObject* key) noexcept {
  if (count_ >= most_keys) return false;
  if ((count_ + 1) * 2 > capacity_ && !grow()) return false;
  entry* slot = slot_for(utf8, hash);
  if (slot->utf8 != nullptr) return false;
  const char* bytes;
  if (PyUnicode_IS_ASCII(key)) {
    // An ASCII str's data is its UTF-8, and stays as long as the str.
    bytes = static_cast<const char*>(PyUnicode_DATA(key));
  } else {
    // One byte more, so that the copy is never a null pointer.
    auto* copy = static_cast<char*>(std::malloc(utf8.size() + 1));
    if (copy == nullptr) return false;
    if (!utf8.empty()) std::memcpy(copy, utf8.data(), utf8.size());
    bytes = copy;
  }
  *slot = entry{hash, bytes, utf8.size(), Py_NewRef(key)};
  ++count_;
  return true;
}

bool key_cache::remember(std::size_t row, std::size_t member, PyObject* key) noexcept {
  remembered*& keys = shapes_[row];
  if (keys == nullptr) {
    keys = static_cast<remembered*>(std::calloc(shape_width, sizeof(remembered)));
    if (keys == nullptr) return false;
  }
  keys[member] = {static_cast<const char*>(PyUnicode_DATA(key)),
                  static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)), key};
  return true;
}

void key_cache::expect(const void* place, std::size_t depth, std::size_t member,
                       PyObject* key) noexcept {
  if (member >= shape_width || !PyUnicode_IS_ASCII(key)) return;
  remember(row_of(place), member, key);
  if (depth < shape_depths) remember(place_rows + depth, member, key);
}

void key_cache::clear() noexcept {
  // Taken out first: a str's release runs no Python code, but the cache is
  // empty before any reference goes, whatever the objects are.
  // The remembered keys are the table's: they go first.
  for (remembered*& row : shapes_) std::free(std::exchange(row, nullptr));
  entry* table = std::exchange(table_, nullptr);
  const std::size_t capacity = std::exchange(capacity_, 0);
  count_ = 0;
  for (std::size_t i = 0; i < capacity; ++i) {
    if (table[i].utf8 == nullptr) continue;
    if (!PyUnicode_IS_ASCII(table[i].key)) std::free(const_cast<char*>(table[i].utf8));
    Py_DECREF(table[i].key);
  }
  std::free(table);
}

}  // namespace kerbrin::stream
