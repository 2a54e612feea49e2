#include "run/mutex.h"

#include <cerrno>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tovra {

namespace {

#ifdef __linux__
// On Linux the kernel's futex is called directly, as the C library's own mutex does. The C++
// library's atomic wait would first spin and then yield the processor four times, which on a
// loaded machine hands it to another process while the holder has long let go, and it keeps a
// count of sleepers shared with other addresses.
uint32_t* word(std::atomic<uint32_t>& state) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  return reinterpret_cast<uint32_t*>(&state);
}

void sleepWhile(std::atomic<uint32_t>& state, uint32_t value) {
  syscall(SYS_futex, word(state), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void wakeOne(std::atomic<uint32_t>& state) { syscall(SYS_futex, word(state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
#else
void sleepWhile(std::atomic<uint32_t>& state, uint32_t value) { state.wait(value, std::memory_order_relaxed); }
void wakeOne(std::atomic<uint32_t>& state) { state.notify_one(); }
#endif

}  // namespace

// Both keep errno as it was, as a library mutex does: a caller may take a lock between a failed
// call and reading why it failed, and a sleep that the kernel cut short sets it.
void mutex::lockContended(uint32_t seen) noexcept {
  int saved = errno;
  // Whoever takes the mutex from here on marks it contended: a thread may still be asleep
  // behind this one, and only the mark makes its holder wake it.
  if (seen != kContended) seen = state_.exchange(kContended, std::memory_order_acquire);
  while (seen != kFree) {
    // Sleeps only while the state is still "contended": an unlock in between has changed it.
    sleepWhile(state_, kContended);
    seen = state_.exchange(kContended, std::memory_order_acquire);
  }
  errno = saved;
}

void mutex::wake() noexcept {
  int saved = errno;
  wakeOne(state_);
  errno = saved;
}

}  // namespace tovra
