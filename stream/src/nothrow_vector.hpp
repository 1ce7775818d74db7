// A growable array whose growth reports a refusal instead of throwing
// (byte_buffer.hpp says why the module never throws for exhaustion). An
// item leaves the array before it is destroyed, so that what its destructor
// runs (a finalizer, when the item holds references) finds the array whole.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace kerbrin::stream {

template <class T>
class nothrow_vector {
 public:
  nothrow_vector() noexcept = default;
  nothrow_vector(const nothrow_vector&) = delete;
  nothrow_vector& operator=(const nothrow_vector&) = delete;
  ~nothrow_vector() { clear(); }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  T& back() noexcept { return items_[size_ - 1]; }
  T& operator[](std::size_t i) noexcept { return items_[i]; }
  T* begin() noexcept { return items_; }
  T* end() noexcept { return items_ + size_; }
  const T* begin() const noexcept { return items_; }
  const T* end() const noexcept { return items_ + size_; }

  // Room for one more item, so that the push after it cannot fail.
  bool reserve_one() noexcept {
    if (size_ < capacity_) return true;
    const std::size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    if (capacity > static_cast<std::size_t>(-1) / sizeof(T)) return false;
    auto* items = static_cast<T*>(std::malloc(capacity * sizeof(T)));
    if (items == nullptr) return false;
    // The items are moved, never copied: a moved reference is left null, so
    // the move releases nothing and runs no Python code.
    for (std::size_t i = 0; i < size_; ++i) {
      new (&items[i]) T(std::move(items_[i]));
      items_[i].~T();
    }
    std::free(std::exchange(items_, items));
    capacity_ = capacity;
    return true;
  }
  // Only after reserve_one.
  void push(T&& item) noexcept {
    new (&items_[size_]) T(std::move(item));
    ++size_;
  }
  void pop() noexcept {
    T done(std::move(items_[size_ - 1]));
    items_[--size_].~T();
  }
  // Takes every item out, then destroys them, outermost first.
  void clear() noexcept {
    T* items = std::exchange(items_, nullptr);
    const std::size_t size = std::exchange(size_, 0);
    capacity_ = 0;
    for (std::size_t i = 0; i < size; ++i) items[i].~T();
    std::free(items);
  }
  // Hands the items over to `each` in order, the array already empty, and
  // keeps their room for what comes next.
  template <class Each>
  void drain(Each&& each) noexcept {
    T* items = std::exchange(items_, nullptr);
    const std::size_t size = std::exchange(size_, 0);
    const std::size_t capacity = std::exchange(capacity_, 0);
    for (std::size_t i = 0; i < size; ++i) {
      each(std::move(items[i]));
      items[i].~T();
    }
    if (items_ == nullptr) {
      items_ = items;
      capacity_ = capacity;
    } else {
      std::free(items);
    }
  }

 private:
  T* items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kerbrin::stream
