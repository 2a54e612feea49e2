// Cancellation tokens with deadlines, wake-up callbacks, waiting on a condition variable with a
// token, a sleep that ends early on cancellation, and a one-element queue that wakes on cancel.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tovra {

using steadyClock = std::chrono::steady_clock;

// The whole milliseconds from `start` until now.
inline int64_t msSince(steadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steadyClock::now() - start).count();
}

// The error of a token whose cancel function (or a parent's) was called.
extern const Error::constant errCancelled;  // "context canceled"
// The error of a token whose deadline (or a parent's) has passed.
extern const Error::constant errDeadline;  // "context deadline exceeded"

class cancelToken;
class cancelSource;
struct cancelPair;

namespace detail {
struct cancelState;
std::shared_ptr<cancelState> newState(std::optional<steadyClock::time_point> deadline, const cancelToken& parent);
cancelPair newCancel(std::optional<steadyClock::time_point> deadline, const cancelToken& parent);
}

// Keeps a wake-up callback registered on a token; dropping it removes the callback.
class cancelRegistration {
 public:
  cancelRegistration() = default;
  cancelRegistration(cancelRegistration&& other) noexcept;
  cancelRegistration& operator=(cancelRegistration&& other) noexcept;
  cancelRegistration(const cancelRegistration&) = delete;
  cancelRegistration& operator=(const cancelRegistration&) = delete;
  ~cancelRegistration() { stop(); }

  // Removes the callback. True when that kept it from running; false when it had already run
  // (or was never registered). When the callback is running on another thread at that moment,
  // stop waits until it has returned, so that whatever it uses may be destroyed afterwards.
  // Called from inside the callback itself it returns at once.
  bool stop() { return state_ ? stopRegistered() : false; }

 private:
  friend class cancelToken;
  bool stopRegistered();
  cancelRegistration(std::shared_ptr<detail::cancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::cancelState> state_;
  uint64_t id_ = 0;
};

// A cancellation token: cheap to copy; all copies share one state. The default token (and
// `background()`) never ends and has no deadline.
//
// A token ends when its cancel function is called, when its parent ends, or when its deadline
// passes. No timer thread watches deadlines: `err` compares the clock with the deadline, and
// waiters wake on it by waiting until `deadline()`. The first reason to end is kept.
class cancelToken {
 public:
  cancelToken() = default;
  static cancelToken background() { return {}; }

  // None while live; errCancelled or errDeadline once the token has ended.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }
  // The moment the token ends by itself (the earliest of its own and its ancestors'), if any.
  std::optional<steadyClock::time_point> deadline() const;

  // Runs `fn` once when the token is cancelled (its own cancel function or an ancestor's), on the
  // thread that cancels it; runs it at once, on this thread, when the token has already ended.
  // A deadline passing does not run callbacks: no thread watches it (wait until `deadline()`).
  // `fn` must not take a lock that the canceller holds.
  [[nodiscard]] cancelRegistration onDone(std::function<void()> fn) const;

  // True for copies of one token (two default tokens are the same too).
  bool same(const cancelToken& other) const { return state_ == other.state_; }

 private:
  friend cancelPair detail::newCancel(std::optional<steadyClock::time_point>, const cancelToken&);
  friend class cancelSource;
  friend std::shared_ptr<detail::cancelState> detail::newState(std::optional<steadyClock::time_point>,
                                                               const cancelToken&);
  explicit cancelToken(std::shared_ptr<detail::cancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::cancelState> state_;
};

// Ends its token with errCancelled (errDeadline when the deadline had already passed). Safe to
// call any number of times, from any thread.
using cancelFunc = std::function<void()>;

struct cancelPair {
  cancelToken token;
  cancelFunc cancel;
};

// A token that ends when `cancel` is called or when the parent ends.
cancelPair makeCancel(const cancelToken& parent = {});

// The same token and its cancel, held together: copied without allocating, for an owner that
// keeps both (a call, which is cancelled by its id). The default source ends nothing.
class cancelSource {
 public:
  static cancelSource make(const cancelToken& parent = {});
  const cancelToken& token() const { return token_; }
  // As a pair's cancel function.
  void cancel() const;
  // The owner is done with the token: it ends for whoever else holds it (a copy, a registration,
  // a child), and this source lets go of it. A source that is its only holder has nobody to tell,
  // and just lets go.
  void finish();

 private:
  cancelToken token_;
};
// A token that also ends by itself when `timeout` has passed (at once when it is zero or less).
cancelPair withDeadline(steadyClock::duration timeout, const cancelToken& parent = {});
// The same with a moment on the steady clock.
cancelPair withDeadline(steadyClock::time_point at, const cancelToken& parent = {});

// How a wait on a condition variable with a token ended.
enum class wakeReason {
  ready,  // the condition holds
  done,   // the token ended (cancelled or its deadline passed); see its err()
  timer,  // the caller's own moment passed
};

namespace detail {
wakeReason waitCore(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
              const cancelToken& token, const std::function<bool()>& ready,
              std::optional<steadyClock::time_point> timer);
}

// Waits like cv.wait(lock, ready) but also wakes when the token is cancelled, when its deadline
// passes, and when `timer` passes. `lock` must hold the mutex that guards the condition and
// that those who change it take before they notify `cv`. The condition is tested first, so an
// element that is there wins over a token that has ended. While it waits the lock is released
// (also briefly to register and remove the token's wake-up); when it gives `ready` the
// condition holds under the lock. The wake-up takes the mutex, so nobody may cancel the token
// while holding that mutex.
template <typename Ready>
wakeReason waitWithToken(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   const cancelToken& token, Ready&& ready,
                   std::optional<steadyClock::time_point> timer = std::nullopt) {
  if (ready()) return wakeReason::ready;
  if (token.done()) return wakeReason::done;
  if (timer && steadyClock::now() >= *timer) return wakeReason::timer;
  return detail::waitCore(lock, cv, token, std::function<bool()>(std::ref(ready)), timer);
}

// Sleeps for `span`; gives none after the whole span, or the token's error as soon as it ends.
Error sleepFor(const cancelToken& token, steadyClock::duration span);

// A queue with room for exactly one element. `put` never blocks; `wait` takes the element.
template <typename T>
class oneSlot {
 public:
  // Stores the element and wakes a waiter. Putting into a full slot is a programming error:
  // debug builds stop on it; otherwise the first element stays and false is given.
  bool put(T value) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      assert(!value_.has_value() && "OneSlot::put into a full slot");
      if (value_.has_value()) return false;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
    return true;
  }

  // Takes the element into `out` and gives none; or gives the token's error when the token ends
  // (cancelled or deadline) before an element is there. An element already there is taken even
  // when the token has ended.
  Error wait(const cancelToken& token, T& out) {
    std::unique_lock<std::mutex> lock(mu_);
    wakeReason how = waitWithToken(lock, cv_, token, [this] { return value_.has_value(); });
    if (how != wakeReason::ready) return token.err();
    out = std::move(*value_);
    value_.reset();
    return {};
  }

  // Takes the element when there is one.
  std::optional<T> tryTake() {
    std::lock_guard<std::mutex> guard(mu_);
    std::optional<T> got = std::move(value_);
    value_.reset();
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace tovra
