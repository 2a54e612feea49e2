// Threads started with the program's own stack size, and errors in place of exceptions when the
// system cannot start one.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace tovra {

// The stack of every thread the router starts. The systems' defaults differ (512 KiB for the
// Mac's secondary threads, 8 MiB on Linux); this holds the deepest JSON document the reader
// accepts, with room for the work around it.
inline constexpr size_t threadStackSize = size_t{1} << 20;

// What every failure to start a thread wraps, so that callers far away can tell it.
extern const Error::constant errNoThread;  // "no thread could be started"

namespace detail {

struct threadBody {
  virtual ~threadBody() = default;
  virtual void run() = 0;
};

template <typename F>
struct threadBodyOf final : threadBody {
  explicit threadBodyOf(F f) : fn(std::move(f)) {}
  void run() override { fn(); }
  F fn;
};

// Starts body on a new thread; fills *handle when the thread is to be joined, else detaches it.
Error startThread(std::unique_ptr<threadBody> body, pthread_t* handle);

}  // namespace detail

// A thread to be joined. Destroying one that is still joinable joins it.
class joinableThread {
 public:
  joinableThread() = default;
  joinableThread(joinableThread&& other) noexcept : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}
  joinableThread& operator=(joinableThread&& other) noexcept;
  joinableThread(const joinableThread&) = delete;
  joinableThread& operator=(const joinableThread&) = delete;
  ~joinableThread() { join(); }

  bool joinable() const { return joinable_; }
  // Waits for the thread to end; does nothing when there is no thread to wait for.
  void join();

  // Runs fn on a new thread, which `out` then holds. When the system cannot start a thread
  // (EAGAIN: too many threads or too little memory) gives the error ("start a thread: " and the
  // system's words, wrapping errNoThread) and leaves fn unrun and `out` as it was. Nothing is
  // thrown; an exception escaping fn is logged and ends the thread, not the program.
  template <typename F>
  static Error start(F&& fn, joinableThread& out) {
    pthread_t handle;
    Error err = detail::startThread(std::make_unique<detail::threadBodyOf<std::decay_t<F>>>(std::forward<F>(fn)), &handle);
    if (err) return err;
    out = joinableThread(handle);
    return {};
  }

 private:
  explicit joinableThread(pthread_t handle) : handle_(handle), joinable_(true) {}
  pthread_t handle_{};
  bool joinable_ = false;
};

// Runs fn on a new thread that nobody joins. Errors as for Thread::start.
template <typename F>
Error startDetached(F&& fn) {
  return detail::startThread(std::make_unique<detail::threadBodyOf<std::decay_t<F>>>(std::forward<F>(fn)), nullptr);
}
inline Error startDetachedThread(std::function<void()> fn) { return startDetached(std::move(fn)); }

// Names the calling thread as `ps -L`, `top -H`, debuggers and crash reports show it; Linux keeps
// the first 15 bytes. Naming is a courtesy: a name the system refuses changes nothing else.
void nameThisThread(const char* name) noexcept;

}  // namespace tovra
