#include "run/pool.h"

#include <chrono>

#include "base/log.h"
#include "os/thread.h"
#include "run/batch.h"

namespace tovra {

namespace {

// A job runs on a thread whose body must not throw: what a job lets out is logged and goes no
// further. Jobs that answer someone (offload) catch their own and hand them back.
void runJob(std::function<void()>& job) noexcept {
  try {
    job();
  } catch (...) {
    logCaught("a blocking job ended with an error it did not handle");
  }
  job = nullptr;
}

}  // namespace

Error blockingPool::run(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  if (idle_ > 0) {
    try {
      jobs_.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
      return errOutOfMemory;
    }
    idle_--;
    lock.unlock();
    ready_.notify_one();
    return {};
  }
  threads_++;
  lock.unlock();
  Error err;
  try {
    err = startDetachedThread([this, job = std::move(job)]() mutable {
      nameThisThread("blocking pool");
      runJob(job);
      loop();
    });
  } catch (const std::bad_alloc&) {
    err = Error::withCause(errNoThread, "start a thread: out of memory");
  }
  if (err) {
    std::lock_guard<std::mutex> guard(mu_);
    threads_--;
  }
  return err;
}

blockingPool::~blockingPool() {
  std::unique_lock<std::mutex> lock(mu_);
  closing_ = true;
  ready_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

void blockingPool::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    idle_++;
    bool got = ready_.wait_for(lock, idleLimit_, [this] { return !jobs_.empty() || closing_; }) && !jobs_.empty();
    if (!got) {
      // Nobody promised this thread a job while it waited: `run` took it off the idle count
      // together with queueing one, and the queue is empty.
      idle_--;
      threads_--;
      ended_.notify_all();
      return;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    runJob(job);
    lock.lock();
  }
}

size_t blockingPool::threads() {
  std::lock_guard<std::mutex> guard(mu_);
  return threads_;
}

bool blockingPool::waitForAtMost(size_t n, steadyClock::duration limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return ended_.wait_for(lock, limit, [&] { return threads_ <= n; });
}

size_t blockingPool::busy() {
  std::lock_guard<std::mutex> guard(mu_);
  return threads_ - idle_ - jobs_.size();
}

blockingPool& defaultPool() {
  static blockingPool* pool = new blockingPool(std::chrono::seconds(5));
  return *pool;
}

bool offload::await_suspend(std::coroutine_handle<> h) {
  // What this thread gathered to send goes out before the task goes on elsewhere, so that
  // nothing it sent later overtakes it.
  batch::flushNow();
  // Once `run` has taken the job, the task may be resumed (and this object gone) at any moment.
  // Whatever `fn_` throws goes back to the task as its error: the task answers for it, and the
  // pool thread goes on.
  Error err = defaultPool().run([this, h] {
    try {
      fn_();
    } catch (...) {
      err_ = caughtError();
    }
    fn_ = nullptr;
    h.resume();
  });
  if (!err) return true;
  err_ = std::move(err);
  return false;
}

}  // namespace tovra
