// Tasks: C++20 coroutines that hold no thread while they wait, resumed inline by whoever sees
// what they wait for; spawning, running to the end from blocking code, and the one-shot wake-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovra {

template <typename T = void>
class task;

namespace detail {

// Task frames come from a few lists of freed frames of like size, shared by all threads: a call's
// frames are made on one thread and mostly freed on another, and the general allocator is slow
// at exactly that for blocks of a frame's size.
void* allocFrame(size_t size);
void freeFrame(void* frame, size_t size) noexcept;

struct framed {
  static void* operator new(size_t size) { return allocFrame(size); }
  static void operator delete(void* frame, size_t size) noexcept { freeFrame(frame, size); }
};

struct promiseBase : framed {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr error;

  // A task starts only when it is awaited, so the awaiting frame is known before it can end.
  std::suspend_always initial_suspend() noexcept { return {}; }
  struct finalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      return h.promise().continuation;
    }
    void await_resume() noexcept {}
  };
  finalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct promise : promiseBase {
  std::optional<T> value;
  task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct promise<void> : promiseBase {
  task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

// A coroutine that runs when awaited and hands control straight back to its awaiter when it ends
// (no thread is woken for either step). Exceptions thrown inside reach the awaiter.
template <typename T>
class [[nodiscard]] task {
 public:
  using promise_type = detail::promise<T>;

  task(task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  task& operator=(task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  task(const task&) = delete;
  task& operator=(const task&) = delete;
  ~task() {
    if (h_) h_.destroy();
  }

  auto operator co_await() && noexcept {
    struct awaiter {
      std::coroutine_handle<promise_type> h;
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        h.promise().continuation = awaiting;
        return h;
      }
      T await_resume() {
        if (h.promise().error) std::rethrow_exception(h.promise().error);
        if constexpr (!std::is_void_v<T>) return std::move(*h.promise().value);
      }
    };
    return awaiter{h_};
  }

 private:
  friend promise_type;
  explicit task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <typename T>
task<T> promise<T>::get_return_object() noexcept {
  return task<T>(std::coroutine_handle<promise<T>>::from_promise(*this));
}
inline task<void> promise<void>::get_return_object() noexcept {
  return task<void>(std::coroutine_handle<promise<void>>::from_promise(*this));
}

// Sends what this thread gathered (base/batch.h) before it blocks.
void beforeBlocking();

// A coroutine that starts at once and frees itself when it ends.
struct detached {
  struct promise_type : framed {
    detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept;
  };
};
}  // namespace detail

// Starts a task on this thread: it runs until it first waits, then goes on wherever it is
// resumed, and frees itself at its end. A task that lets an exception out is logged; tasks that
// answer someone catch their own. Throws only when the task's first frame cannot be allocated.
void spawn(task<void> t);

// Runs a task to its end from blocking code, waiting on this thread for whichever thread ends
// it. Never call it from a thread that the task's progress depends on (an engine connection's
// reader, the timer thread): use `co_await` there.
template <typename T>
T runSync(task<T> t) {
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  } st;
  auto run = [](task<T> t, state* s) -> detail::detached {
    try {
      s->value.emplace(co_await std::move(t));
    } catch (...) {
      s->error = std::current_exception();  // handed to the waiting thread below
    }
    std::lock_guard<std::mutex> guard(s->mu);  // held while notifying: `st` dies when the wait ends
    s->done = true;
    s->cv.notify_all();
  };
  run(std::move(t), &st);
  detail::beforeBlocking();
  std::unique_lock<std::mutex> lock(st.mu);
  st.cv.wait(lock, [&] { return st.done; });
  if (st.error) std::rethrow_exception(st.error);
  return std::move(*st.value);
}

template <>
void runSync<void>(task<void> t);

// Where a fired wake-up's task goes on. Only the one who brings what the task waited for, at
// once and without blocking (the engine connection's reader with a reply), resumes it inline;
// a timer, a dialog's end or a cancellation hands it to the blocking pool, so that the rest of
// the call (blocking writes included) never holds up the thread that woke it.
enum class resumeOn { here, pool };

// Resumes a suspended task on the blocking pool, after sending what this thread gathered (so
// that nothing the task sends overtakes it). When no pool thread can be had it is resumed here
// instead: a resumption is never lost.
void resumeInPool(std::coroutine_handle<> h) noexcept;

// The wake-up of one suspended task that several sources race for (a reply, a cancellation, a
// timer, an event): the first `fire` wins and resumes the task, on the firing thread or in the
// pool; later ones do nothing. Shared by the sources, so a late source never touches a task that
// has moved on.
class wakeup {
 public:
  // Ends the wait with this reason; false when it had already ended. A fire that comes while the
  // waiter is still arming its sources makes the wait end without suspending (wherever `where`).
  bool fire(int reason, resumeOn where = resumeOn::here);
  // Which source won (a small non-negative number).
  int reason() const { return state_.load(std::memory_order_acquire) >> 2; }
  bool fired() const { return (state_.load(std::memory_order_acquire) & 3) >= waking; }

  // For the awaiter: the task to resume, set before arming; then `suspend` gives true when the
  // task is to stay suspended, false when a source fired while arming (continue at once).
  void arm(std::coroutine_handle<> h) { h_ = h; }
  bool suspend();

 private:
  enum : int { arming = 0, waiting = 1, waking = 2, firedEarly = 3 };
  std::atomic<int> state_{arming};  // the phase in the low two bits, the reason above them
  std::coroutine_handle<> h_;
};

}  // namespace tovra
