// Waiting without a thread: timers on one shared timer thread, one-shot events, and the awaiter
// that ends at the first of an event, a cancellation, the token's deadline and a moment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "run/cancel.h"
#include "run/task.h"

namespace tovra {

// A timer's handle; zero for none.
struct timerId {
  steadyClock::time_point at;
  uint64_t seq = 0;
  explicit operator bool() const { return seq != 0; }
};

// Runs `fn` on the timer thread at `at` (at once, on that thread, when it has passed). Errors:
// the timer thread could not be started.
Error startTimer(steadyClock::time_point at, std::function<void()> fn, timerId& id);
// Keeps a timer from running; true when it had not run yet. A callback that is running at that
// moment is not waited for: callbacks hold only what they share with their waiter.
bool stopTimer(const timerId& id);

// An event that happens once and wakes every task waiting for it; they go on in the blocking
// pool, not on the thread that fires it (a dialog's end), unless the event is made to resume
// them here (a single flight's landing, whose followers only look again and go on to wait for
// the engine). A task that starts to wait after it fired ends its wait at once.
class asyncEvent {
 public:
  explicit asyncEvent(resumeOn where = resumeOn::pool) : where_(where) {}
  void fire();
  bool fired();
  // For the awaiter: adds a wake-up, firing it at once when the event has happened.
  void add(const std::shared_ptr<wakeup>& w, int reason);
  void remove(const std::shared_ptr<wakeup>& w);

 private:
  const resumeOn where_;
  std::mutex mu_;
  bool fired_ = false;
  std::vector<std::pair<std::shared_ptr<wakeup>, int>> waiting_;
};

// Waits for the first of: the event (when given) fires, the token ends (cancelled, or its
// deadline passes), the moment `until` (when given) passes. Gives Woke::ready, Woke::done or
// Woke::timer. An event that has fired wins over a token that has ended. When no timer can be
// started, the wait ends at once with Woke::timer, so callers that poll go on polling. A timer or
// the token ending hands the task to the blocking pool; the event resumes it where its own mode
// says.
class waitFor {
 public:
  waitFor(const cancelToken& token, std::optional<steadyClock::time_point> until, asyncEvent* event = nullptr)
      : token_(token), until_(until), event_(event) {}
  waitFor(const waitFor&) = delete;
  waitFor& operator=(const waitFor&) = delete;
  ~waitFor() { disarm(); }

  bool await_ready();
  bool await_suspend(std::coroutine_handle<> h);
  wakeReason await_resume();

 private:
  void disarm();
  const cancelToken& token_;
  std::optional<steadyClock::time_point> until_;
  asyncEvent* event_;
  std::optional<wakeReason> early_;
  std::shared_ptr<wakeup> w_;
  cancelRegistration reg_;
  timerId untilTimer_, deadlineTimer_;
};

}  // namespace tovra
