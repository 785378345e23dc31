// A vector that keeps its first elements in room its owner provides beside it (in the same
// allocation), so small scopes need no allocation of their own. Only what the scopes use: append,
// index, iterate, reserve, clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace vyx::js {

template <typename T>
class InlineVec {
 public:
  // `room` holds `n` (at least one) elements' worth of raw storage that outlives the vector's
  // elements: the owner clears the vector before giving the room up.
  InlineVec(T* room, uint32_t n) : data_(room), room_(room), cap_(n) {}
  ~InlineVec() {
    clear();
    if (data_ != room_) ::operator delete(data_, std::align_val_t(alignof(T)));
  }
  InlineVec(const InlineVec&) = delete;
  InlineVec& operator=(const InlineVec&) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& back() { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > cap_) Grow(n);
  }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == cap_) Grow(cap_ * 2);
    T* p = new (data_ + size_) T{std::forward<Args>(args)...};
    ++size_;
    return *p;
  }
  void clear() {
    std::destroy(data_, data_ + size_);
    size_ = 0;
  }

 private:
  void Grow(size_t n) {
    T* fresh = static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    std::uninitialized_move(data_, data_ + size_, fresh);
    std::destroy(data_, data_ + size_);
    if (data_ != room_) ::operator delete(data_, std::align_val_t(alignof(T)));
    data_ = fresh;
    cap_ = static_cast<uint32_t>(n);
  }

  T* data_;
  T* const room_;
  uint32_t size_ = 0;
  uint32_t cap_;
};

}  // namespace vyx::js
