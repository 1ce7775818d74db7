// The key cache: an open-addressed table from a key's UTF-8 to its str.
#include "key_cache.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

namespace kerbrin::stream {
namespace {

// Keys kept per parser: enough for the keys of any document of one schema,
// few enough that a stream of ever new keys holds no more than a little.
constexpr std::size_t most_keys = 8192;

}  // namespace

std::size_t key_cache::hash_of(std::string_view utf8) noexcept {
  return std::hash<std::string_view>{}(utf8);
}

// The slot that holds `utf8`, or the empty slot where it would go; the table
// is never full (at most half its slots are taken), so the probe ends.
const key_cache::entry* key_cache::slot_for(std::string_view utf8,
                                            std::size_t hash) const noexcept {
  const std::size_t mask = capacity_ - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const entry& slot = table_[at];
    if (slot.utf8 == nullptr) return &slot;
    if (slot.hash == hash && slot.size == utf8.size() &&
        (utf8.empty() || std::memcmp(slot.utf8, utf8.data(), utf8.size()) == 0)) {
      return &slot;
    }
  }
}

PyObject* key_cache::find(std::string_view utf8) const noexcept {
  if (count_ == 0) return nullptr;
  const entry* slot = slot_for(utf8, hash_of(utf8));
  return slot->utf8 != nullptr ? Py_NewRef(slot->key) : nullptr;
}

bool key_cache::grow() noexcept {
  const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
  auto* table = static_cast<entry*>(std::calloc(capacity, sizeof(entry)));
  if (table == nullptr) return false;
  entry* old = std::exchange(table_, table);
  const std::size_t old_capacity = std::exchange(capacity_, capacity);
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (old[i].utf8 == nullptr) continue;
    *const_cast<entry*>(slot_for({old[i].utf8, old[i].size}, old[i].hash)) = old[i];
  }
  std::free(old);
  return true;
}

void key_cache::keep(std::string_view utf8, PyObject* key) noexcept {
  if (count_ >= most_keys) return;
  if ((count_ + 1) * 2 > capacity_ && !grow()) return;
  const std::size_t hash = hash_of(utf8);
  auto* slot = const_cast<entry*>(slot_for(utf8, hash));
  if (slot->utf8 != nullptr) return;
  // One byte more, so that an empty key's copy is not null.
  auto* copy = static_cast<char*>(std::malloc(utf8.size() + 1));
  if (copy == nullptr) return;
  if (!utf8.empty()) std::memcpy(copy, utf8.data(), utf8.size());
  *slot = entry{hash, copy, utf8.size(), Py_NewRef(key)};
  ++count_;
}

void key_cache::clear() noexcept {
  // Taken out first: a str's release runs no Python code, but the cache is
  // empty before any reference goes, whatever the objects are.
  entry* table = std::exchange(table_, nullptr);
  const std::size_t capacity = std::exchange(capacity_, 0);
  count_ = 0;
  for (std::size_t i = 0; i < capacity; ++i) {
    if (table[i].utf8 == nullptr) continue;
    std::free(table[i].utf8);
    Py_DECREF(table[i].key);
  }
  std::free(table);
}

}  // namespace kerbrin::stream
