#include "run/cancel.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "run/mutex.h"
#include "run/reuse_alloc.h"

namespace tovra {

constinit const Error::constant errCancelled("context canceled");
constinit const Error::constant errDeadline("context deadline exceeded");

namespace {

// The moment `span` from now, saturated so that huge spans neither overflow nor wrap.
steadyClock::time_point fromNow(steadyClock::duration span) {
  steadyClock::time_point now = steadyClock::now();
  if (span <= steadyClock::duration::zero()) return now;
  if (span > steadyClock::time_point::max() - now) return steadyClock::time_point::max();
  return now + span;
}

std::optional<steadyClock::time_point> earliest(std::optional<steadyClock::time_point> a,
                                          std::optional<steadyClock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

namespace detail {

// The callbacks registered on a token and not yet run, in the order they were registered. The
// first lies in place: a call's waits register one at a time, and it costs no allocation; the
// rest, rare, go to a map made when needed, so that a token stays small.
class callbackList {
 public:
  void add(uint64_t id, std::function<void()> fn) {
    for (auto& e : few_) {
      if (e.id == 0) {
        // Swapped in rather than assigned: an empty place takes the callback without a copy of it
        // being made and the old one destroyed.
        e.id = id;
        e.fn.swap(fn);
        return;
      }
    }
    if (!more_) more_ = std::make_unique<std::map<uint64_t, std::function<void()>>>();
    more_->emplace(id, std::move(fn));
  }
  // Takes out the callback registered as `id`; false when there is none.
  bool take(uint64_t id, std::function<void()>& fn) {
    for (auto& e : few_) {
      if (e.id == id) return takeFrom(e, fn);
    }
    if (!more_) return false;
    auto it = more_->find(id);
    if (it == more_->end()) return false;
    fn = std::move(it->second);
    more_->erase(it);
    return true;
  }
  // Takes out the earliest registered callback; false when there is none.
  bool takeFirst(uint64_t& id, std::function<void()>& fn) {
    entry* first = nullptr;
    for (auto& e : few_) {
      if (e.id != 0 && (!first || e.id < first->id)) first = &e;
    }
    if (more_ && !more_->empty() && (!first || more_->begin()->first < first->id)) {
      id = more_->begin()->first;
      fn = std::move(more_->begin()->second);
      more_->erase(more_->begin());
      return true;
    }
    if (!first) return false;
    id = first->id;
    return takeFrom(*first, fn);
  }

 private:
  struct entry {
    uint64_t id = 0;  // 0 for a free place
    std::function<void()> fn;
  };
  bool takeFrom(entry& e, std::function<void()>& fn) {
    std::function<void()>().swap(fn);
    fn.swap(e.fn);  // leaves the place empty
    e.id = 0;
    return true;
  }
  entry few_[1];
  std::unique_ptr<std::map<uint64_t, std::function<void()>>> more_;
};

struct cancelState {
  mutex mu;
  // Fixed when the state is made, so it is read without the lock.
  std::optional<steadyClock::time_point> deadline;

  // Guarded by mu.
  Error err;           // why the token ended, once that is known
  bool fired = false;  // cancel has run (or is running) the callbacks
  uint64_t nextId = 1;
  callbackList callbacks;                              // registered, not yet run
  // The callback running now, 0 for none. Set under mu; a registration that waits for its
  // callback to return waits on this without the lock (made per call, so no condition variable,
  // which allocates).
  std::atomic<uint64_t> running{0};
  std::thread::id runner;                              // the thread that runs callbacks
  cancelRegistration parentLink;                       // this state's callback on its parent

  // The token's error; notes a passed deadline as the reason so that a later cancel keeps it.
  // Set once `err` is, so that a live token without a deadline is told without the lock.
  std::atomic<bool> ended{false};

  const Error& errLocked() {
    if (!err && deadline && steadyClock::now() >= *deadline) end(errDeadline);
    return err;
  }
  void end(const Error& why) {
    err = why;
    ended.store(true, std::memory_order_release);
  }

  void cancel(const Error& reason) {
    std::unique_lock<mutex> lock(mu);
    if (fired) return;
    fired = true;
    if (!errLocked()) end(reason);
    runner = std::this_thread::get_id();
    // One at a time, so that a registration dropped meanwhile on another thread keeps its
    // callback from running, and one that is running is waited for.
    uint64_t id;
    std::function<void()> fn;
    while (callbacks.takeFirst(id, fn)) {
      running.store(id, std::memory_order_relaxed);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      running.store(0, std::memory_order_release);
      running.notify_all();
    }
    runner = std::thread::id();
    cancelRegistration link = std::move(parentLink);
    lock.unlock();
    link.stop();  // the parent need not wake this state any more
  }
};

}  // namespace detail

cancelRegistration::cancelRegistration(cancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

cancelRegistration& cancelRegistration::operator=(cancelRegistration&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

bool cancelRegistration::stopRegistered() {
  std::shared_ptr<detail::cancelState> state = std::move(state_);
  uint64_t id = id_;
  id_ = 0;
  std::function<void()> removed;
  bool runsElsewhere = false;
  {
    std::lock_guard<mutex> guard(state->mu);
    if (!state->callbacks.take(id, removed)) {
      runsElsewhere =
          state->running.load(std::memory_order_relaxed) == id && state->runner != std::this_thread::get_id();
    }
  }
  // Ids are never used again, so once `running` has moved on from this one it never comes back;
  // the acquire orders whatever the callback did before this returns.
  if (runsElsewhere) state->running.wait(id, std::memory_order_acquire);
  // The callback's captures are destroyed outside the lock.
  return static_cast<bool>(removed);
}

Error cancelToken::err() const {
  if (!state_) return {};
  if (!state_->deadline && !state_->ended.load(std::memory_order_acquire)) return {};
  std::lock_guard<mutex> guard(state_->mu);
  return state_->errLocked();
}

std::optional<steadyClock::time_point> cancelToken::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

cancelRegistration cancelToken::onDone(std::function<void()> fn) const {
  if (!state_ || !fn) return {};
  {
    std::lock_guard<mutex> guard(state_->mu);
    if (!state_->fired && !state_->errLocked()) {
      uint64_t id = state_->nextId++;
      state_->callbacks.add(id, std::move(fn));
      return cancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

namespace detail {

std::shared_ptr<cancelState> newState(std::optional<steadyClock::time_point> deadline, const cancelToken& parent) {
  // Made where a call starts and mostly let go where it ends, on another thread.
  auto state = std::allocate_shared<cancelState>(reuseAlloc<cancelState>());
  state->deadline = earliest(deadline, parent.deadline());
  if (parent.state_) {
    std::weak_ptr<cancelState> child = state;
    std::weak_ptr<cancelState> from = parent.state_;
    cancelRegistration link = parent.onDone([child, from] {
      std::shared_ptr<cancelState> c = child.lock();
      if (!c) return;
      Error why = errCancelled;
      if (std::shared_ptr<cancelState> p = from.lock()) {
        std::lock_guard<mutex> guard(p->mu);
        if (p->err) why = p->err;
      }
      c->cancel(why);
    });
    std::unique_lock<mutex> lock(state->mu);
    if (!state->fired) state->parentLink = std::move(link);
    lock.unlock();
    // `link`, when not kept, is dropped here, outside this state's lock.
  }
  return state;
}

cancelPair newCancel(std::optional<steadyClock::time_point> deadline, const cancelToken& parent) {
  std::shared_ptr<cancelState> state = newState(deadline, parent);
  cancelToken token(state);
  cancelFunc cancel = [state] { state->cancel(errCancelled); };
  return cancelPair{std::move(token), std::move(cancel)};
}

wakeReason waitCore(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
              const cancelToken& token, const std::function<bool()>& ready,
              std::optional<steadyClock::time_point> timer) {
  std::mutex* m = lock.mutex();
  for (;;) {
    // Registering may run the callback at once, and the callback takes the caller's mutex.
    lock.unlock();
    cancelRegistration wake = token.onDone([m, &cv] {
      // Taking the mutex orders this wake-up after the waiter's last look at the token, so
      // it cannot slip in between that look and the wait.
      std::lock_guard<std::mutex> guard(*m);
      cv.notify_all();
    });
    lock.lock();
    wakeReason how;
    for (;;) {
      if (ready()) {
        how = wakeReason::ready;
        break;
      }
      if (token.done()) {
        how = wakeReason::done;
        break;
      }
      steadyClock::time_point now = steadyClock::now();
      if (timer && now >= *timer) {
        how = wakeReason::timer;
        break;
      }
      std::optional<steadyClock::time_point> until = earliest(token.deadline(), timer);
      if (!until) {
        cv.wait(lock);
      } else {
        // Far moments are waited for in slices: no clock conversion sees a huge value.
        steadyClock::time_point slice = fromNow(std::chrono::hours(1));
        cv.wait_until(lock, std::min(*until, slice));
      }
    }
    // The wake-up is removed without the caller's mutex held: stopping waits for a callback
    // that is running, and that callback takes the mutex.
    lock.unlock();
    wake.stop();
    lock.lock();
    // Another thread may have used up the condition while the mutex was free.
    if (how != wakeReason::ready || ready()) return how;
  }
}

}  // namespace detail

cancelPair makeCancel(const cancelToken& parent) { return detail::newCancel(std::nullopt, parent); }

cancelSource cancelSource::make(const cancelToken& parent) {
  cancelSource s;
  s.token_ = cancelToken(detail::newState(std::nullopt, parent));
  return s;
}

void cancelSource::cancel() const {
  if (token_.state_) token_.state_->cancel(errCancelled);
}

void cancelSource::finish() {
  // With no other holder no other thread can reach the state, so the count cannot change under
  // this look.
  if (token_.state_.use_count() > 1) cancel();
  token_ = cancelToken();
}

cancelPair withDeadline(steadyClock::duration timeout, const cancelToken& parent) {
  return detail::newCancel(fromNow(timeout), parent);
}

cancelPair withDeadline(steadyClock::time_point at, const cancelToken& parent) {
  return detail::newCancel(at, parent);
}

Error sleepFor(const cancelToken& token, steadyClock::duration span) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  wakeReason how = waitWithToken(lock, cv, token, [] { return false; }, fromNow(span));
  return how == wakeReason::timer ? Error() : token.err();
}

}  // namespace tovra
