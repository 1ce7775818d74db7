// The deep copy of a value: new dicts and lists throughout, the immutable
// leaves shared. It walks with a stack of its own, so that a value nested a
// million levels deep is copied as any other, and with a memo of the
// containers copied, so that one the caller put in two places (or inside
// itself) is one copy, as copy.deepcopy makes it.
#include "snapshot.hpp"

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "nothrow_vector.hpp"
#include "reference.hpp"

namespace kerbrin::stream {
namespace {

using python::reference;

// The copies made so far, by the address of their original: an
// open-addressed table that holds a reference to both, so that no address
// can be reused while the copy runs.
class copy_memo {
 public:
  copy_memo() noexcept = default;
  copy_memo(const copy_memo&) = delete;
  copy_memo& operator=(const copy_memo&) = delete;
  ~copy_memo() {
    for (std::size_t i = 0; i < capacity_; ++i) {
      Py_XDECREF(slots_[i].original);
      Py_XDECREF(slots_[i].copy);
    }
    std::free(slots_);
  }

  PyObject* find(PyObject* original) const noexcept {
    if (capacity_ == 0) return nullptr;
    const slot& found = slots_[index_of(original)];
    return found.original == original ? found.copy : nullptr;
  }
  // False when the memory is refused.
  bool add(PyObject* original, PyObject* copy) noexcept {
    if ((count_ + 1) * 2 > capacity_ && !grow()) return false;
    slot& free = slots_[index_of(original)];
    free.original = Py_NewRef(original);
    free.copy = Py_NewRef(copy);
    ++count_;
    return true;
  }

 private:
  struct slot {
    PyObject* original;
    PyObject* copy;
  };

  std::size_t index_of(PyObject* original) const noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(original);
    const std::size_t mask = capacity_ - 1;
    for (std::size_t at = (address >> 4) * 0x9E3779B97F4A7C15u & mask;; at = (at + 1) & mask) {
      if (slots_[at].original == original || slots_[at].original == nullptr) return at;
    }
  }
  bool grow() noexcept {
    const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    auto* slots = static_cast<slot*>(std::calloc(capacity, sizeof(slot)));
    if (slots == nullptr) return false;
    slot* old = std::exchange(slots_, slots);
    const std::size_t old_capacity = std::exchange(capacity_, capacity);
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (old[i].original != nullptr) slots_[index_of(old[i].original)] = old[i];
    }
    std::free(old);
    return true;
  }

  slot* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
};

bool is_container(PyObject* object) noexcept {
  return PyList_CheckExact(object) || PyDict_CheckExact(object);
}

// A shallow copy of an exact list or dict: its members are then replaced by
// their own copies, in place.
reference shallow_copy(PyObject* container) noexcept {
  if (PyList_CheckExact(container)) {
    return reference::take(PyList_GetSlice(container, 0, PyList_GET_SIZE(container)));
  }
  return reference::take(PyDict_Copy(container));
}

// A copy whose members are still the original's.
struct pending {
  reference copy;
  Py_ssize_t position = 0;  // the next index, or PyDict_Next's position
};

}  // namespace

PyObject* deep_copy(PyObject* value) noexcept {
  if (!is_container(value)) return Py_NewRef(value);
  copy_memo memo;
  nothrow_vector<pending> stack;
  reference top = shallow_copy(value);
  if (!top) return nullptr;
  if (!memo.add(value, top.get()) || !stack.reserve_one()) return PyErr_NoMemory();
  stack.push(pending{reference::add(top.get()), 0});
  while (!stack.empty()) {
    // Room for the push below first: growing the stack moves its items, and
    // `position` refers into the innermost one.
    if (!stack.reserve_one()) return PyErr_NoMemory();
    // The copy is held by the stack's reference, and every member by the
    // copy: replacing one member runs no code but the release of the
    // original's reference, which the original still holds.
    PyObject* copy = stack.back().copy.get();
    PyObject* member = nullptr;
    PyObject* key = nullptr;
    Py_ssize_t& position = stack.back().position;
    if (PyList_CheckExact(copy)) {
      for (; position < PyList_GET_SIZE(copy); ++position) {
        if (is_container(PyList_GET_ITEM(copy, position))) {
          member = PyList_GET_ITEM(copy, position);
          break;
        }
      }
    } else {
      PyObject *next_key, *next_value;
      while (PyDict_Next(copy, &position, &next_key, &next_value)) {
        if (is_container(next_value)) {
          key = next_key;
          member = next_value;
          break;
        }
      }
    }
    if (member == nullptr) {
      stack.pop();
      continue;
    }
    reference original = reference::add(member);
    reference member_copy = reference::add(memo.find(original.get()));
    const bool fresh = !member_copy;
    if (fresh) {
      member_copy = shallow_copy(original.get());
      if (!member_copy) return nullptr;
      if (!memo.add(original.get(), member_copy.get())) return PyErr_NoMemory();
    }
    if (PyList_CheckExact(copy)) {
      // The list's reference to the original goes; `original` still holds it.
      PyList_SetItem(copy, position, Py_NewRef(member_copy.get()));
      ++position;
    } else {
      // An existing key's value is replaced: the dict keeps its size and its
      // order, and PyDict_Next goes on from `position`.
      reference held_key = reference::add(key);
      if (PyDict_SetItem(copy, held_key.get(), member_copy.get()) < 0) return nullptr;
    }
    if (fresh) stack.push(pending{std::move(member_copy), 0});
  }
  return top.release();
}

}  // namespace kerbrin::stream
