#include "run/task.h"

#include <atomic>
#include <thread>

#include "base/log.h"
#include "run/batch.h"
#include "run/pool.h"

namespace tovra {

void detail::detached::promise_type::unhandled_exception() noexcept {
  // Out of memory, even the log line may fail: that must not end the process from here.
  logCaught("a task ended with an error it did not handle");
}

void detail::beforeBlocking() { batch::flushNow(); }

namespace {

detail::detached runDetached(task<void> t) { co_await std::move(t); }

#if defined(__SANITIZE_ADDRESS__)
#define TOVRA_KEEP_FRAMES 0  // every frame freed at once, so that a use after its end is seen
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVRA_KEEP_FRAMES 0
#endif
#endif
#ifndef TOVRA_KEEP_FRAMES
#define TOVRA_KEEP_FRAMES 1
#endif

// Frames up to 2 KiB, in classes of 128 bytes; each class keeps a few freed frames for reuse.
constexpr size_t frameStep = 128;
constexpr size_t frameClasses = 16;
constexpr size_t keptPerClass = 32;

struct framePool {
  // Held for a few instructions at a time: a spin costs less than a mutex here.
  std::atomic<bool> busy{false};
  void lock() {
    while (busy.exchange(true, std::memory_order_acquire)) {
      while (busy.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { busy.store(false, std::memory_order_release); }
  void* free[frameClasses] = {};  // each freed frame holds the next one's address
  size_t kept[frameClasses] = {};
};
framePool& frames() {
  static framePool* pool = new framePool;  // never destroyed: tasks may end as the process does
  return *pool;
}

size_t frameClass(size_t size) { return (size + frameStep - 1) / frameStep; }

}  // namespace

void* detail::allocFrame(size_t size) {
  size_t c = frameClass(size);
  if (!TOVRA_KEEP_FRAMES || c == 0 || c > frameClasses) return ::operator new(size);
  framePool& pool = frames();
  {
    std::lock_guard<framePool> guard(pool);
    if (void* frame = pool.free[c - 1]) {
      pool.free[c - 1] = *static_cast<void**>(frame);
      pool.kept[c - 1]--;
      return frame;
    }
  }
  return ::operator new(c* frameStep);
}

void detail::freeFrame(void* frame, size_t size) noexcept {
  size_t c = frameClass(size);
  if (TOVRA_KEEP_FRAMES && c > 0 && c <= frameClasses) {
    framePool& pool = frames();
    std::lock_guard<framePool> guard(pool);
    if (pool.kept[c - 1] < keptPerClass) {
      *static_cast<void**>(frame) = pool.free[c - 1];
      pool.free[c - 1] = frame;
      pool.kept[c - 1]++;
      return;
    }
  }
  ::operator delete(frame);
}

void spawn(task<void> t) { runDetached(std::move(t)); }

template <>
void runSync<void>(task<void> t) {
  auto wrapped = [](task<void> t) -> task<bool> {
    co_await std::move(t);
    co_return true;
  };
  (void)runSync(wrapped(std::move(t)));
}

void resumeInPool(std::coroutine_handle<> h) noexcept {
  Error err;
  try {
    batch::flushNow();
    err = defaultPool().run([h] { h.resume(); });
  } catch (const std::bad_alloc&) {
    err = errOutOfMemory;
  }
  if (err) h.resume();
}

bool wakeup::fire(int reason, resumeOn where) {
  int s = state_.load(std::memory_order_acquire);
  int phase;
  for (;;) {
    phase = s & 3;
    if (phase == waking || phase == firedEarly) return false;
    // The reason travels in the same word as the phase, so whoever sees the wait ended also
    // sees why.
    int next = (reason << 2) | (phase == arming ? firedEarly : waking);
    if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel)) break;
  }
  if (phase != waiting) return true;
  if (where == resumeOn::pool) {
    resumeInPool(h_);
  } else {
    h_.resume();
  }
  return true;
}

bool wakeup::suspend() {
  int expected = arming;
  return state_.compare_exchange_strong(expected, waiting, std::memory_order_acq_rel);
}

}  // namespace tovra
