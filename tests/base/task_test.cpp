// Tasks, their wake-ups, waits and the blocking pool: who resumes a task, and that exactly one
// of several racing sources does.
#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "base/pool.h"
#include "base/wait.h"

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

// A task waits for an event that another thread fires; it goes on on that thread.
TEST(Task, AnEventResumesItsWaiterOnTheFiringThread) {
  asyncEvent ev;
  std::thread::id ranOn;
  std::atomic<bool> done{false};
  auto waiter = [](asyncEvent* ev, std::thread::id* ranOn, std::atomic<bool>* done) -> task<void> {
    Woke w = co_await waitFor(CancelToken(), std::nullopt, ev);
    EXPECT_EQ(w, Woke::ready);
    *ranOn = std::this_thread::get_id();
    done->store(true);
  };
  spawn(waiter(&ev, &ranOn, &done));
  EXPECT_FALSE(done.load()) << "it waits without a thread";
  std::thread firer([&] { ev.fire(); });
  std::thread::id firerId = firer.get_id();
  firer.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(ranOn, firerId);

  // An event that has fired ends a later wait at once.
  EXPECT_EQ(runSync([](asyncEvent* ev) -> task<Woke> { co_return co_await waitFor(CancelToken(), std::nullopt, ev); }(&ev)),
            Woke::ready);
}

TEST(Task, WaitsEndByCancellationDeadlineOrTheirOwnMoment) {
  auto wait = [](CancelToken t, std::optional<Clock::time_point> until, asyncEvent* ev) -> task<Woke> {
    co_return co_await waitFor(t, until, ev);
  };
  // Its own moment.
  EXPECT_EQ(runSync(wait({}, Clock::now() + 5ms, nullptr)), Woke::timer);
  // The token's deadline.
  CancelPair d = withDeadline(5ms);
  EXPECT_EQ(runSync(wait(d.token, Clock::now() + 1h, nullptr)), Woke::done);
  EXPECT_TRUE(d.token.err().is(errDeadline));
  // A cancellation from another thread.
  CancelPair c = makeCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    c.cancel();
  });
  EXPECT_EQ(runSync(wait(c.token, std::nullopt, nullptr)), Woke::done);
  canceller.join();
  // An event that fired wins over a token that ended.
  asyncEvent ev;
  ev.fire();
  EXPECT_EQ(runSync(wait(c.token, std::nullopt, &ev)), Woke::ready);
}

// Many sources fire one wake-up at once: the task resumes exactly once, whichever wins.
TEST(Task, RacingSourcesResumeATaskExactlyOnce) {
  for (int round = 0; round < 200; round++) {
    asyncEvent ev;
    CancelPair c = makeCancel();
    std::atomic<int> resumed{0};
    auto waiter = [](CancelToken t, asyncEvent* ev, std::atomic<int>* resumed) -> task<void> {
      (void)co_await waitFor(t, Clock::now() + 1ms, ev);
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

}  // namespace
}  // namespace tovra
