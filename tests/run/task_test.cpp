// Tasks, their wake-ups, waits and the blocking pool: who resumes a task, and that exactly one
// of several racing sources does.
#include "run/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <latch>
#include <thread>
#include <vector>

#include "run/pool.h"
#include "run/single_flight.h"
#include "run/wait.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;

task<int> answer(int v) { co_return v; }

task<int> addUp(int n) {
  int sum = 0;
  for (int i = 1; i <= n; i++) sum += co_await answer(i);
  co_return sum;
}

task<void> throws() {
  co_await answer(1);
  throw std::runtime_error("boom");
}

TEST(Task, AwaitedTasksRunInlineAndHandBackTheirValue) {
  // A long chain of awaits that complete at once does not grow the stack.
  EXPECT_EQ(runSync(addUp(20000)), 20000 * 20001 / 2);
  EXPECT_THROW(runSync(throws()), std::runtime_error);
}

// How long a test waits for something that must happen soon; only a fault makes it run out.
constexpr auto limit = 10s;

// A flag that one thread sets and another waits for, with a limit.
struct flag {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void raise() {
    std::lock_guard<std::mutex> guard(mu);
    set = true;
    cv.notify_all();
  }
  bool waitFor(std::chrono::milliseconds within = std::chrono::duration_cast<std::chrono::milliseconds>(limit)) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, within, [this] { return set; });
  }
};

// Flags are shared with the tasks, which may still be returning from a flag's function when the
// test has seen it and ended.
using flagPtr = std::shared_ptr<flag>;
flagPtr newFlag() { return std::make_shared<flag>(); }

// An event's waiters (the calls waiting for a dialog's end) go on in the pool, each on its own:
// one that blocks holds up neither the others nor the thread that fired the event.
TEST(Task, AnEventsWaitersGoOnInThePoolNotOnTheFiringThread) {
  auto ev = std::make_shared<asyncEvent>();
  flagPtr release = newFlag(), blockerRan = newFlag(), otherRan = newFlag();
  auto blockerOn = std::make_shared<std::thread::id>(), otherOn = std::make_shared<std::thread::id>();
  auto blocker = [](std::shared_ptr<asyncEvent> ev, flagPtr ran, flagPtr release,
                    std::shared_ptr<std::thread::id> on) -> task<void> {
    EXPECT_EQ(co_await waitFor(cancelToken(), std::nullopt, ev.get()), wakeReason::ready);
    *on = std::this_thread::get_id();
    ran->raise();
    release->waitFor();
  };
  auto other = [](std::shared_ptr<asyncEvent> ev, flagPtr ran, std::shared_ptr<std::thread::id> on) -> task<void> {
    EXPECT_EQ(co_await waitFor(cancelToken(), std::nullopt, ev.get()), wakeReason::ready);
    *on = std::this_thread::get_id();
    ran->raise();
  };
  spawn(blocker(ev, blockerRan, release, blockerOn));
  spawn(other(ev, otherRan, otherOn));
  EXPECT_FALSE(blockerRan->set) << "it waits without a thread";
  ev->fire();  // returns without waiting for either waiter
  EXPECT_TRUE(blockerRan->waitFor());
  EXPECT_TRUE(otherRan->waitFor()) << "the second waiter waited for the first";
  release->raise();
  EXPECT_NE(*blockerOn, std::this_thread::get_id());
  EXPECT_NE(*otherOn, std::this_thread::get_id());

  // An event that has fired ends a later wait at once.
  EXPECT_EQ(runSync([](asyncEvent* ev) -> task<wakeReason> { co_return co_await waitFor(cancelToken(), std::nullopt, ev); }(ev.get())),
            wakeReason::ready);
}

// A task that a timer resumes goes on in the pool: however long it then blocks, the one timer
// thread goes on to the next timer.
TEST(Task, ATimerResumedTaskThatBlocksDelaysNoOtherTimer) {
  flagPtr release = newFlag(), blocked = newFlag(), laterFired = newFlag();
  auto blocking = [](flagPtr blocked, flagPtr release) -> task<void> {
    (void)co_await waitFor(cancelToken(), steadyClock::now() + 1ms, nullptr);
    blocked->raise();
    release->waitFor();
  };
  auto later = [](flagPtr fired) -> task<void> {
    (void)co_await waitFor(cancelToken(), steadyClock::now() + 20ms, nullptr);
    fired->raise();
  };
  spawn(blocking(blocked, release));
  spawn(later(laterFired));
  EXPECT_TRUE(blocked->waitFor());
  EXPECT_TRUE(laterFired->waitFor()) << "the later timer waited for a task that its thread resumed";
  release->raise();
}

// A cancellation hands the waiting task to the pool: the canceller returns at once.
TEST(Task, ACancelledWaitGoesOnInThePool) {
  cancelPair c = makeCancel();
  flagPtr release = newFlag(), ran = newFlag();
  auto on = std::make_shared<std::thread::id>();
  auto waiter = [](cancelToken t, flagPtr ran, flagPtr release, std::shared_ptr<std::thread::id> on) -> task<void> {
    EXPECT_EQ(co_await waitFor(t, std::nullopt, nullptr), wakeReason::done);
    *on = std::this_thread::get_id();
    ran->raise();
    release->waitFor();
  };
  spawn(waiter(c.token, ran, release, on));
  c.cancel();  // would not return while the task blocks, were it resumed here
  EXPECT_TRUE(ran->waitFor());
  EXPECT_NE(*on, std::this_thread::get_id());
  release->raise();
}

TEST(Task, WaitsEndByCancellationDeadlineOrTheirOwnMoment) {
  auto wait = [](cancelToken t, std::optional<steadyClock::time_point> until, asyncEvent* ev) -> task<wakeReason> {
    co_return co_await waitFor(t, until, ev);
  };
  // Its own moment.
  EXPECT_EQ(runSync(wait({}, steadyClock::now() + 5ms, nullptr)), wakeReason::timer);
  // The token's deadline.
  cancelPair d = withDeadline(5ms);
  EXPECT_EQ(runSync(wait(d.token, steadyClock::now() + 1h, nullptr)), wakeReason::done);
  EXPECT_TRUE(d.token.err().is(errDeadline));
  // A cancellation from another thread.
  cancelPair c = makeCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    c.cancel();
  });
  EXPECT_EQ(runSync(wait(c.token, std::nullopt, nullptr)), wakeReason::done);
  canceller.join();
  // An event that fired wins over a token that ended.
  asyncEvent ev;
  ev.fire();
  EXPECT_EQ(runSync(wait(c.token, std::nullopt, &ev)), wakeReason::ready);
}

// Many sources fire one wake-up at once: the task resumes exactly once, whichever wins.
TEST(Task, RacingSourcesResumeATaskExactlyOnce) {
  for (int round = 0; round < 200; round++) {
    asyncEvent ev;
    cancelPair c = makeCancel();
    std::atomic<int> resumed{0};
    auto waiter = [](cancelToken t, asyncEvent* ev, std::atomic<int>* resumed) -> task<void> {
      (void)co_await waitFor(t, steadyClock::now() + 1ms, ev);
      resumed->fetch_add(1);
    };
    spawn(waiter(c.token, &ev, &resumed));
    std::latch go(2);
    std::thread a([&] {
      go.arrive_and_wait();
      ev.fire();
    });
    std::thread b([&] {
      go.arrive_and_wait();
      c.cancel();
    });
    a.join();
    b.join();
    // The timer may be the one that won; wait for the task to have run in any case.
    while (resumed.load() == 0) std::this_thread::yield();
    EXPECT_EQ(resumed.load(), 1);
  }
}

// Work that blocks gets a thread each while it blocks, and the threads go when idle.
TEST(BlockingPool, GrowsUnderBlockingWorkAndShrinksWhenIdle) {
  blockingPool pool(50ms);
  constexpr int jobs = 12;
  std::latch allRunning(jobs);
  std::latch release(1);
  for (int i = 0; i < jobs; i++) {
    ASSERT_FALSE(pool.run([&] {
      allRunning.count_down();
      release.wait();
    }));
  }
  allRunning.wait();  // every job runs at once: none waited for another's thread
  EXPECT_EQ(pool.threads(), size_t{jobs});
  EXPECT_EQ(pool.busy(), size_t{jobs});
  release.count_down();
  EXPECT_TRUE(pool.waitForAtMost(0, 10s));

  // An idle thread takes the next job instead of a new one being started.
  std::latch ran(1);
  ASSERT_FALSE(pool.run([&] { ran.count_down(); }));
  ran.wait();
  std::latch ranAgain(1);
  ASSERT_FALSE(pool.run([&] { ranAgain.count_down(); }));
  ranAgain.wait();
  EXPECT_LE(pool.threads(), size_t{2});
}

TEST(BlockingPool, OffloadRunsElsewhereAndResumesThere) {
  auto t = []() -> task<std::pair<std::thread::id, std::thread::id>> {
    std::thread::id inside;
    Error err = co_await offload([&] { inside = std::this_thread::get_id(); });
    EXPECT_FALSE(err);
    co_return std::make_pair(inside, std::this_thread::get_id());
  };
  auto [inside, after] = runSync(t());
  EXPECT_NE(inside, std::this_thread::get_id());
  EXPECT_EQ(inside, after);
}

// What offloaded work throws comes back to the waiting task as its error; the pool thread, and
// the process, go on.
TEST(BlockingPool, AnExceptionInOffloadedWorkIsTheTasksError) {
  struct throwCase {
    std::function<void()> fn;
    std::string text;
  };
  const std::vector<throwCase> cases = {
      {[] { throw std::runtime_error("no picture today"); }, "no picture today"},
      {[] { throw std::bad_alloc(); }, "out of memory"},
      {[] { throw 42; }, "an exception that is not a std::exception"},
  };
  for (const auto& c : cases) {
    auto t = [](const std::function<void()>& fn) -> task<Error> { co_return co_await offload(fn); };
    Error err = runSync(t(c.fn));
    EXPECT_EQ(err.text(), c.text);
  }
  EXPECT_TRUE(runSync([]() -> task<bool> { co_return !(co_await offload([] {})); }())) << "the pool still works";
}

// The flight lands however its leader leaves (a return, an exception, a cancellation):
// followers wake, and the next joiner leads anew.
TEST(SingleFlight, LandsOnEveryWayOutAndWakesEveryFollower) {
  enum way { returns, throws, cancelled };
  for (way how : {returns, throws, cancelled}) {
    singleFlight f;
    asyncEvent go;
    cancelPair c = makeCancel();
    auto leader = [](singleFlight* f, asyncEvent* go, cancelToken t, way how) -> task<void> {
      singleFlight::ticket mine = f->join();
      EXPECT_TRUE(mine.leads());
      if (co_await waitFor(t, std::nullopt, go) == wakeReason::done) co_return;
      if (how == throws) throw std::runtime_error("the dial threw");
    };
    spawn(leader(&f, &go, c.token, how));
    ASSERT_TRUE(f.flying());
    constexpr int followers = 3;
    std::atomic<int> woke{0};
    flagPtr all = newFlag();
    auto follow = [](singleFlight* f, std::atomic<int>* woke, flagPtr all) -> task<void> {
      singleFlight::ticket t = f->join();
      EXPECT_FALSE(t.leads());
      co_await t.landed();
      if (woke->fetch_add(1) + 1 == followers) all->raise();
    };
    for (int i = 0; i < followers; i++) spawn(follow(&f, &woke, all));
    EXPECT_EQ(woke.load(), 0);
    if (how == cancelled) {
      c.cancel();
    } else {
      go.fire();
    }
    EXPECT_TRUE(all->waitFor()) << "way out " << how;
    EXPECT_FALSE(f.flying());
    EXPECT_TRUE(f.join().leads());
  }
}

}  // namespace
}  // namespace tovra
