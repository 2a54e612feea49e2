// The pool for work that must block (starting a process, waiting for a dialog program, reading
// a file): it grows by a thread whenever no idle one is free, and idle threads end after a while.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/error.h"
#include "run/cancel.h"

namespace tovra {

class blockingPool {
 public:
  explicit blockingPool(steadyClock::duration idleLimit) : idleLimit_(idleLimit) {}
  // Waits for the running jobs; idle threads end at once.
  ~blockingPool();
  blockingPool(const blockingPool&) = delete;
  blockingPool& operator=(const blockingPool&) = delete;

  // Runs the job on an idle thread, or on a new one. Errors: no thread could be started (the
  // job is then dropped without running).
  Error run(std::function<void()> job);

  size_t threads();  // threads alive now, busy or idle
  size_t busy();     // threads running a job now
  // Waits until at most `n` threads are alive; false when `limit` passed first.
  bool waitForAtMost(size_t n, steadyClock::duration limit);

 private:
  void loop();
  const steadyClock::duration idleLimit_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable ended_;  // a thread left
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;  // waiting threads not yet promised a job
  bool closing_ = false;
};

// The process's pool; never destroyed, as its threads may outlive main.
blockingPool& defaultPool();

// Awaitable: runs `fn` on the default pool; the task goes on, on that pool thread, when it has
// returned. Gives the pool's error (without running `fn`) when no thread could be started.
class offload {
 public:
  explicit offload(std::function<void()> fn) : fn_(std::move(fn)) {}
  bool await_ready() noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h);
  Error await_resume() { return std::move(err_); }

 private:
  std::function<void()> fn_;
  Error err_;
};

}  // namespace tovra
