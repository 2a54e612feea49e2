// A mutex whose free path is one atomic operation each way, inline: the locks that a call takes
// are almost never contended, and a library mutex's call costs more than the critical section.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovra {

// Three states: free, held, and held with a thread that may be waiting. Locking takes a free
// mutex with one compare-and-swap; unlocking frees it with one exchange and wakes a waiter only
// when the state said there might be one. A thread that finds it held marks it contended before
// it sleeps, so the holder's unlock sees the mark and wakes it. Not recursive. Meets the standard
// Lockable requirements (std::lock_guard, std::unique_lock, std::condition_variable_any).
class mutex {
 public:
  mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() noexcept {
    uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lockContended(seen);
  }

  bool try_lock() noexcept {
    uint32_t seen = kFree;
    return state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }

  // Sequentially consistent, not just release: where the library's notify wakes sleepers, it
  // looks at a count of them after this, and a sleeper adds itself to that count before it looks
  // at the state, so each of the two must see the other's write. The same instruction as release
  // on x86.
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_seq_cst) == kContended) wake();
  }

 private:
  static constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2;

  // Out of line so the free path stays small where it is inlined (src/run/mutex.cpp).
  void lockContended(uint32_t seen) noexcept;
  void wake() noexcept;

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace tovra
