#include "run/task.h"

#include "base/log.h"
#include "run/batch.h"
#include "run/pool.h"

namespace tovra {

void detail::detached::promise_type::unhandled_exception() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    logf("a task ended with an error it did not handle: %s", e.what());
  } catch (...) {
    logf("a task ended with an error it did not handle");
  }
}

void detail::beforeBlocking() { batch::flushNow(); }

namespace {
detail::detached runDetached(task<void> t) { co_await std::move(t); }
}  // namespace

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
