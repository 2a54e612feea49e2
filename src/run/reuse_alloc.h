// An allocator for objects that are made on one thread and let go on another (a call's state, the
// line it was read from, its cancellation): their blocks come from the lists of freed blocks that
// task frames use (run/task.h), never from the general allocator's slow path between threads.
#pragma once

#include <cstddef>

#include "run/task.h"

namespace tovra {

template <typename T>
struct reuseAlloc {
  using value_type = T;
  reuseAlloc() = default;
  template <typename U>
  reuseAlloc(const reuseAlloc<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(detail::allocFrame(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { detail::freeFrame(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const reuseAlloc<U>&) const noexcept {
    return true;
  }
};

}  // namespace tovra
