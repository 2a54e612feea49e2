#include "run/cancel.h"

#include <algorithm>
#include <map>
#include <thread>

namespace tovra {

const Error errCancelled = fixedError("context canceled");
const Error errDeadline = fixedError("context deadline exceeded");

namespace {

// The moment `span` from now, saturated so that huge spans neither overflow nor wrap.
Clock::time_point fromNow(Clock::duration span) {
  Clock::time_point now = Clock::now();
  if (span <= Clock::duration::zero()) return now;
  if (span > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + span;
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

namespace detail {

struct CancelState {
  std::mutex mu;
  std::condition_variable idle;  // a callback has finished running
  // Fixed when the state is made, so it is read without the lock.
  std::optional<Clock::time_point> deadline;

  // Guarded by mu.
  Error err;           // why the token ended, once that is known
  bool fired = false;  // cancel has run (or is running) the callbacks
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // registered, not yet run
  uint64_t running = 0;                                // the callback running now, 0 for none
  std::thread::id runner;                              // the thread that runs callbacks
  CancelRegistration parentLink;                       // this state's callback on its parent

  // The token's error; notes a passed deadline as the reason so that a later cancel keeps it.
  const Error& errLocked() {
    if (!err && deadline && Clock::now() >= *deadline) err = errDeadline;
    return err;
  }

  void cancel(const Error& reason) {
    std::unique_lock<std::mutex> lock(mu);
    if (fired) return;
    fired = true;
    if (!errLocked()) err = reason;
    runner = std::this_thread::get_id();
    // One at a time, so that a registration dropped meanwhile on another thread keeps its
    // callback from running, and one that is running is waited for.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      running = id;
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      running = 0;
      idle.notify_all();
    }
    runner = std::thread::id();
    CancelRegistration link = std::move(parentLink);
    lock.unlock();
    link.stop();  // the parent need not wake this state any more
  }
};

}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

bool CancelRegistration::stop() {
  std::shared_ptr<detail::CancelState> state = std::move(state_);
  uint64_t id = id_;
  id_ = 0;
  if (!state) return false;
  std::function<void()> removed;
  {
    std::unique_lock<std::mutex> lock(state->mu);
    auto it = state->callbacks.find(id);
    if (it != state->callbacks.end()) {
      removed = std::move(it->second);
      state->callbacks.erase(it);
    } else if (state->running == id && state->runner != std::this_thread::get_id()) {
      state->idle.wait(lock, [&] { return state->running != id; });
    }
  }
  // The callback's captures are destroyed outside the lock.
  return static_cast<bool>(removed);
}

Error CancelToken::err() const {
  if (!state_) return {};
  std::lock_guard<std::mutex> guard(state_->mu);
  return state_->errLocked();
}

std::optional<Clock::time_point> CancelToken::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

CancelRegistration CancelToken::onDone(std::function<void()> fn) const {
  if (!state_ || !fn) return {};
  {
    std::lock_guard<std::mutex> guard(state_->mu);
    if (!state_->fired && !state_->errLocked()) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

namespace detail {

CancelPair newCancel(std::optional<Clock::time_point> deadline, const CancelToken& parent) {
  auto state = std::make_shared<CancelState>();
  state->deadline = earliest(deadline, parent.deadline());
  if (parent.state_) {
    std::weak_ptr<CancelState> child = state;
    std::weak_ptr<CancelState> from = parent.state_;
    CancelRegistration link = parent.onDone([child, from] {
      std::shared_ptr<CancelState> c = child.lock();
      if (!c) return;
      Error why = errCancelled;
      if (std::shared_ptr<CancelState> p = from.lock()) {
        std::lock_guard<std::mutex> guard(p->mu);
        if (p->err) why = p->err;
      }
      c->cancel(why);
    });
    std::unique_lock<std::mutex> lock(state->mu);
    if (!state->fired) state->parentLink = std::move(link);
    lock.unlock();
    // `link`, when not kept, is dropped here, outside this state's lock.
  }
  CancelToken token(state);
  CancelFunc cancel = [state] { state->cancel(errCancelled); };
  return CancelPair{std::move(token), std::move(cancel)};
}

Woke waitCore(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
              const CancelToken& token, const std::function<bool()>& ready,
              std::optional<Clock::time_point> timer) {
  std::mutex* m = lock.mutex();
  for (;;) {
    // Registering may run the callback at once, and the callback takes the caller's mutex.
    lock.unlock();
    CancelRegistration wake = token.onDone([m, &cv] {
      // Taking the mutex orders this wake-up after the waiter's last look at the token, so
      // it cannot slip in between that look and the wait.
      std::lock_guard<std::mutex> guard(*m);
      cv.notify_all();
    });
    lock.lock();
    Woke how;
    for (;;) {
      if (ready()) {
        how = Woke::ready;
        break;
      }
      if (token.done()) {
        how = Woke::done;
        break;
      }
      Clock::time_point now = Clock::now();
      if (timer && now >= *timer) {
        how = Woke::timer;
        break;
      }
      std::optional<Clock::time_point> until = earliest(token.deadline(), timer);
      if (!until) {
        cv.wait(lock);
      } else {
        // Far moments are waited for in slices: no clock conversion sees a huge value.
        Clock::time_point slice = fromNow(std::chrono::hours(1));
        cv.wait_until(lock, std::min(*until, slice));
      }
    }
    // The wake-up is removed without the caller's mutex held: stopping waits for a callback
    // that is running, and that callback takes the mutex.
    lock.unlock();
    wake.stop();
    lock.lock();
    // Another thread may have used up the condition while the mutex was free.
    if (how != Woke::ready || ready()) return how;
  }
}

}  // namespace detail

CancelPair makeCancel(const CancelToken& parent) { return detail::newCancel(std::nullopt, parent); }

CancelPair withDeadline(Clock::duration timeout, const CancelToken& parent) {
  return detail::newCancel(fromNow(timeout), parent);
}

CancelPair withDeadline(Clock::time_point at, const CancelToken& parent) {
  return detail::newCancel(at, parent);
}

Error sleepFor(const CancelToken& token, Clock::duration span) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  Woke how = waitWithToken(lock, cv, token, [] { return false; }, fromNow(span));
  return how == Woke::timer ? Error() : token.err();
}

}  // namespace tovra
