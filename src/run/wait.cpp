#include "run/wait.h"

#include <algorithm>
#include <condition_variable>
#include <map>

#include "os/thread.h"

namespace tovra {

namespace {

// One thread runs every timer of the process: waiting tasks hold no thread of their own.
class timerThread {
 public:
  Error start(steadyClock::time_point at, std::function<void()> fn, timerId& id) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!running_) {
      if (Error err = startDetachedThread([this] { loop(); })) return err;
      running_ = true;
    }
    id = timerId{at, next_++};
    bool first = queue_.empty() || at < queue_.begin()->first.first;
    queue_.emplace(std::make_pair(at, id.seq), std::move(fn));
    lock.unlock();
    if (first) wake_.notify_one();
    return {};
  }

  bool stop(const timerId& id) {
    std::function<void()> removed;
    {
      std::lock_guard<std::mutex> guard(mu_);
      auto it = queue_.find(std::make_pair(id.at, id.seq));
      if (it == queue_.end()) return false;
      removed = std::move(it->second);
      queue_.erase(it);
    }
    return true;  // the callback's captures go outside the lock
  }

 private:
  void loop() {
    nameThisThread("timers");
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      steadyClock::time_point due = it->first.first;  // a copy: the entry may go while this waits
      if (steadyClock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      queue_.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::pair<steadyClock::time_point, uint64_t>, std::function<void()>> queue_;
  uint64_t next_ = 1;
  bool running_ = false;
};

// Never destroyed: the thread runs until the process ends.
timerThread& timers() {
  static timerThread* t = new timerThread;
  return *t;
}

}  // namespace

Error startTimer(steadyClock::time_point at, std::function<void()> fn, timerId& id) {
  id = timerId{};
  return timers().start(at, std::move(fn), id);
}

bool stopTimer(const timerId& id) { return id && timers().stop(id); }

void asyncEvent::fire() {
  std::vector<std::pair<std::shared_ptr<wakeup>, int>> waiting;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (fired_) return;
    fired_ = true;
    waiting.swap(waiting_);
  }
  for (auto& [w, reason] : waiting) w->fire(reason, where_);
}

bool asyncEvent::fired() {
  std::lock_guard<std::mutex> guard(mu_);
  return fired_;
}

void asyncEvent::add(const std::shared_ptr<wakeup>& w, int reason) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!fired_) {
      waiting_.emplace_back(w, reason);
      return;
    }
  }
  w->fire(reason, where_);
}

void asyncEvent::remove(const std::shared_ptr<wakeup>& w) {
  std::lock_guard<std::mutex> guard(mu_);
  waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), [&](const auto& e) { return e.first == w; }),
                 waiting_.end());
}

bool waitFor::await_ready() {
  if (event_ && event_->fired()) early_ = wakeReason::ready;
  else if (token_.done()) early_ = wakeReason::done;
  else if (until_ && steadyClock::now() >= *until_) early_ = wakeReason::timer;
  return early_.has_value();
}

bool waitFor::await_suspend(std::coroutine_handle<> h) {
  auto w = std::make_shared<wakeup>();
  w->arm(h);
  w_ = w;
  if (event_) event_->add(w, static_cast<int>(wakeReason::ready));
  // Cancellations and timers hand the task to the pool: the canceller (the AI app's read loop)
  // and the one timer thread go straight back to their own work.
  reg_ = token_.onDone([w] { w->fire(static_cast<int>(wakeReason::done), resumeOn::pool); });
  // Without a timer the wait cannot end by time: it ends now instead, and the caller, who
  // checks the clock itself, goes on as if the moment had come.
  if (until_ && startTimer(*until_, [w] { w->fire(static_cast<int>(wakeReason::timer), resumeOn::pool); }, untilTimer_)) {
    w->fire(static_cast<int>(wakeReason::timer));
  }
  if (auto d = token_.deadline();
      d && !w->fired() && startTimer(*d, [w] { w->fire(static_cast<int>(wakeReason::done), resumeOn::pool); }, deadlineTimer_)) {
    w->fire(static_cast<int>(wakeReason::timer));
  }
  // From here on another thread may resume the task: nothing of this object is touched again.
  return w->suspend();
}

wakeReason waitFor::await_resume() {
  wakeReason how = early_ ? *early_ : static_cast<wakeReason>(w_->reason());
  disarm();
  if (event_ && event_->fired()) return wakeReason::ready;
  return how;
}

void waitFor::disarm() {
  reg_.stop();
  stopTimer(untilTimer_);
  stopTimer(deadlineTimer_);
  untilTimer_ = deadlineTimer_ = timerId{};
  if (event_ && w_) event_->remove(w_);
  w_.reset();
}

}  // namespace tovra
