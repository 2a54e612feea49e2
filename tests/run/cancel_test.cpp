#include "run/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace tovra {
namespace {

using namespace std::chrono_literals;

// A guard against a wake-up that never comes: a waiter that is not woken fails with
// errDeadline after this long instead of hanging the test run.
constexpr auto kHang = 60s;

TEST(cancelToken, EndsForTheRightReason) {
  EXPECT_EQ(errCancelled.text(), "context canceled");
  EXPECT_EQ(errDeadline.text(), "context deadline exceeded");

  cancelToken bg = cancelToken::background();
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.err().ok());
  EXPECT_FALSE(bg.deadline().has_value());

  auto [tok, cancel] = makeCancel();
  EXPECT_FALSE(tok.done());
  EXPECT_FALSE(tok.deadline().has_value());
  cancelToken copy = tok;
  cancel();
  EXPECT_TRUE(copy.done());
  EXPECT_TRUE(copy.err().is(errCancelled));
  EXPECT_FALSE(copy.err().is(errDeadline));
  cancel();  // again: no change
  EXPECT_TRUE(tok.err().is(errCancelled));

  struct testCase {
    const char* name;
    steadyClock::duration timeout;
    bool endsAtOnce;
  } cases[] = {
      {"zero", steadyClock::duration::zero(), true},
      {"negative", -5s, true},
      {"most negative", steadyClock::duration::min(), true},
      {"an hour", 1h, false},
      {"longest", steadyClock::duration::max(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steadyClock::time_point before = steadyClock::now();
    auto [t, stop] = withDeadline(c.timeout);
    ASSERT_TRUE(t.deadline().has_value());
    EXPECT_GE(*t.deadline(), before);
    EXPECT_EQ(t.done(), c.endsAtOnce);
    if (c.endsAtOnce) {
      EXPECT_TRUE(t.err().is(errDeadline));
    }
    stop();
    // A deadline that had passed stays the reason; otherwise the cancel is.
    EXPECT_TRUE(t.err().is(c.endsAtOnce ? errDeadline : errCancelled));
  }
}

TEST(cancelToken, ParentsEndTheirChildren) {
  auto [root, cancelRoot] = makeCancel();
  auto [child, cancelChild] = makeCancel(root);
  auto [grandchild, cancelGrandchild] = withDeadline(1h, child);
  auto [sibling, cancelSibling] = makeCancel(root);

  cancelChild();
  EXPECT_TRUE(child.err().is(errCancelled));
  EXPECT_TRUE(grandchild.err().is(errCancelled));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());

  cancelRoot();
  EXPECT_TRUE(sibling.err().is(errCancelled));

  // Born of an ended parent: ended at once, for the parent's reason.
  auto [late, cancelLate] = makeCancel(root);
  EXPECT_TRUE(late.err().is(errCancelled));
  auto [expired, stopExpired] = withDeadline(0s);
  auto [heir, cancelHeir] = makeCancel(expired);
  EXPECT_TRUE(heir.err().is(errDeadline));
}

TEST(cancelToken, ChildrenKeepTheEarliestDeadline) {
  auto [parent, cancelParent] = withDeadline(1h);
  auto [later, c1] = withDeadline(2h, parent);
  auto [sooner, c2] = withDeadline(1min, parent);
  auto [plain, c3] = makeCancel(parent);
  EXPECT_EQ(later.deadline(), parent.deadline());
  EXPECT_EQ(plain.deadline(), parent.deadline());
  EXPECT_LT(*sooner.deadline(), *parent.deadline());

  // A parent whose deadline passes ends its children with errDeadline, though no thread
  // watches the clock: the waiter below sleeps until the child's inherited deadline.
  auto [shortParent, c4] = withDeadline(5ms);
  auto [child, c5] = makeCancel(shortParent);
  oneSlot<int> never;
  int got = 0;
  EXPECT_TRUE(never.wait(child, got).is(errDeadline));
  EXPECT_TRUE(shortParent.err().is(errDeadline));
}

TEST(cancelRegistration, RunsOnceOrNotAtAll) {
  auto [tok, cancel] = makeCancel();
  int ran = 0;
  std::thread::id ranOn;
  cancelRegistration reg = tok.onDone([&] {
    ++ran;
    ranOn = std::this_thread::get_id();
  });
  int dropped = 0;
  cancelRegistration gone = tok.onDone([&] { ++dropped; });
  EXPECT_TRUE(gone.stop());
  EXPECT_FALSE(gone.stop());

  std::thread([cancel = cancel] { cancel(); }).join();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(dropped, 0);
  EXPECT_FALSE(reg.stop());

  // On an ended token the callback runs at once, on the registering thread.
  int now = 0;
  cancelRegistration late = tok.onDone([&] { ++now; });
  EXPECT_EQ(now, 1);
  EXPECT_FALSE(late.stop());

  // The same for a token that ended only by its deadline.
  auto [expired, stop] = withDeadline(0s);
  cancelRegistration onExpired = expired.onDone([&] { ++now; });
  EXPECT_EQ(now, 2);

  // A parent's cancel reaches callbacks on its children; a callback may drop itself.
  auto [parent, cancelParent] = makeCancel();
  auto [child, cancelChild] = makeCancel(parent);
  int childRan = 0;
  cancelRegistration self;
  self = child.onDone([&] {
    ++childRan;
    EXPECT_FALSE(self.stop());
  });
  cancelParent();
  EXPECT_EQ(childRan, 1);

  // A moved registration keeps its callback; assigning over one removes the old callback.
  auto [tok2, cancel2] = makeCancel();
  int a = 0, b = 0;
  cancelRegistration first = tok2.onDone([&] { ++a; });
  cancelRegistration moved = std::move(first);
  moved = tok2.onDone([&] { ++b; });
  cancel2();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
}

// Callbacks run in the order they were registered, however many there are and whichever were
// dropped before: the first few are kept apart from the rest.
TEST(cancelRegistration, RunInTheOrderRegistered) {
  cancelSource source = cancelSource::make();
  std::vector<int> ran;
  std::vector<cancelRegistration> regs;
  for (int i = 0; i < 5; i++) regs.push_back(source.token().onDone([&ran, i] { ran.push_back(i); }));
  EXPECT_TRUE(regs[0].stop());
  EXPECT_TRUE(regs[3].stop());
  // The places the dropped ones left are taken by later registrations, which still run last.
  for (int i = 5; i < 7; i++) regs.push_back(source.token().onDone([&ran, i] { ran.push_back(i); }));
  EXPECT_TRUE(regs[6].stop());
  cancelSource copy = source;
  copy.cancel();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 4, 5}));
  EXPECT_TRUE(source.token().err().is(errCancelled));
  copy.cancel();
  EXPECT_EQ(ran.size(), 4u);
  // A default source ends nothing.
  cancelSource none;
  none.cancel();
  EXPECT_FALSE(none.token().done());
}

TEST(cancelRegistration, StopWaitsForARunningCallback) {
  auto [tok, cancel] = makeCancel();
  std::latch entered(1), stopping(1);
  std::atomic<bool> finished{false};
  cancelRegistration reg = tok.onDone([&] {
    entered.count_down();
    stopping.wait();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  entered.wait();
  stopping.count_down();
  EXPECT_FALSE(reg.stop());
  // Once stop has returned, the callback is over and what it uses may go away.
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(oneSlot, DeliversOrReportsTheTokensEnd) {
  {
    SCOPED_TRACE("put before wait wins even over an ended token");
    oneSlot<std::unique_ptr<int>> slot;
    EXPECT_TRUE(slot.put(std::make_unique<int>(7)));
    auto [tok, cancel] = makeCancel();
    cancel();
    std::unique_ptr<int> got;
    ASSERT_TRUE(slot.wait(tok, got).ok());
    EXPECT_EQ(*got, 7);
    EXPECT_FALSE(slot.tryTake().has_value());
    // Taken, the slot has room again.
    EXPECT_TRUE(slot.put(std::make_unique<int>(8)));
    EXPECT_EQ(*slot.tryTake().value(), 8);
  }
  {
    SCOPED_TRACE("put from another thread wakes the waiter");
    oneSlot<std::string> slot;
    auto [tok, cancel] = withDeadline(kHang);
    std::thread putter([&] { slot.put("reply"); });
    std::string got;
    EXPECT_TRUE(slot.wait(tok, got).ok());
    EXPECT_EQ(got, "reply");
    putter.join();
  }
  {
    SCOPED_TRACE("cancel wakes the waiter");
    oneSlot<int> slot;
    auto [tok, cancel] = withDeadline(kHang);
    std::thread canceller([cancel = cancel] { cancel(); });
    int got = 0;
    EXPECT_TRUE(slot.wait(tok, got).is(errCancelled));
    canceller.join();
  }
  {
    SCOPED_TRACE("the deadline wakes the waiter");
    oneSlot<int> slot;
    auto [tok, cancel] = withDeadline(10ms);
    int got = 0;
    EXPECT_TRUE(slot.wait(tok, got).is(errDeadline));
  }
  {
    SCOPED_TRACE("a parent's cancel wakes a waiter on a child");
    oneSlot<int> slot;
    auto [root, cancelRoot] = withDeadline(kHang);
    auto [child, cancelChild] = makeCancel(root);
    std::thread canceller([cancelRoot = cancelRoot] { cancelRoot(); });
    int got = 0;
    EXPECT_TRUE(slot.wait(child, got).is(errCancelled));
    canceller.join();
  }
}

TEST(oneSlot, SecondPutIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  oneSlot<int> slot;
  slot.put(1);
  // Debug builds stop; other builds keep the first element and say so.
  EXPECT_DEBUG_DEATH(EXPECT_FALSE(slot.put(2)), "full slot");
  EXPECT_EQ(slot.tryTake().value(), 1);
}

TEST(WaitWithToken, WakesOnSignalCancelOrTimer) {
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;

  {
    SCOPED_TRACE("signal");
    auto [tok, cancel] = withDeadline(kHang);
    std::thread signaller([&] {
      std::lock_guard<std::mutex> g(m);
      signalled = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    EXPECT_EQ(waitWithToken(lock, cv, tok, [&] { return signalled; }, steadyClock::now() + kHang),
              wakeReason::ready);
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    signaller.join();
  }
  {
    SCOPED_TRACE("cancel");
    auto [tok, cancel] = withDeadline(kHang);
    std::thread canceller([cancel = cancel] { cancel(); });
    std::unique_lock<std::mutex> lock(m);
    EXPECT_EQ(waitWithToken(lock, cv, tok, [] { return false; }, steadyClock::now() + kHang),
              wakeReason::done);
    EXPECT_TRUE(tok.err().is(errCancelled));
    lock.unlock();
    canceller.join();
  }
  {
    SCOPED_TRACE("timer before the token's deadline");
    auto [tok, cancel] = withDeadline(kHang);
    std::unique_lock<std::mutex> lock(m);
    EXPECT_EQ(waitWithToken(lock, cv, tok, [] { return false; }, steadyClock::now() + 5ms), wakeReason::timer);
    EXPECT_FALSE(tok.done());
  }
  {
    SCOPED_TRACE("token's deadline before the timer");
    auto [tok, cancel] = withDeadline(5ms);
    std::unique_lock<std::mutex> lock(m);
    EXPECT_EQ(waitWithToken(lock, cv, tok, [] { return false; }, steadyClock::now() + kHang), wakeReason::done);
    EXPECT_TRUE(tok.err().is(errDeadline));
  }
}

TEST(WaitWithToken, ReadyMeansReadyUnderTheLock) {
  // Consumers share one queue; each must only ever see "ready" when an item is there for it,
  // even though the helper lets go of the mutex to remove its wake-up.
  std::mutex m;
  std::condition_variable cv;
  std::deque<int> queue;
  auto [tok, cancel] = withDeadline(kHang);
  constexpr int kItems = 2000;
  constexpr int kConsumers = 8;
  std::atomic<int> taken{0};
  std::atomic<bool> sawEmpty{false};
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&, tok = tok] {
      std::unique_lock<std::mutex> lock(m);
      while (waitWithToken(lock, cv, tok, [&] { return !queue.empty(); }) == wakeReason::ready) {
        if (queue.empty()) {
          sawEmpty = true;
          return;
        }
        queue.pop_front();
        ++taken;
        cv.notify_all();
      }
    });
  }
  for (int i = 0; i < kItems; ++i) {
    std::lock_guard<std::mutex> g(m);
    queue.push_back(i);
    cv.notify_all();
  }
  {
    // The queue drains; then the consumers are cancelled out of their waits.
    std::unique_lock<std::mutex> lock(m);
    EXPECT_EQ(waitWithToken(lock, cv, {}, [&] { return queue.empty(); }), wakeReason::ready);
  }
  cancel();
  for (auto& t : consumers) t.join();
  EXPECT_FALSE(sawEmpty.load());
  EXPECT_EQ(taken.load(), kItems);
  EXPECT_TRUE(tok.err().is(errCancelled));
}

TEST(SleepFor, EndsAfterTheSpanOrOnCancel) {
  steadyClock::time_point start = steadyClock::now();
  EXPECT_TRUE(sleepFor({}, 2ms).ok());
  EXPECT_GE(steadyClock::now() - start, 2ms);

  auto [tok, cancel] = makeCancel();
  std::thread canceller([cancel = cancel] { cancel(); });
  // Without the wake-up this would sleep the whole span and give no error.
  EXPECT_TRUE(sleepFor(tok, kHang).is(errCancelled));
  canceller.join();
  EXPECT_TRUE(sleepFor(tok, kHang).is(errCancelled));

  auto [shortTok, stop] = withDeadline(3ms);
  EXPECT_TRUE(sleepFor(shortTok, kHang).is(errDeadline));
}

TEST(cancelToken, ManyThreads) {
  constexpr int kWaiters = 64;
  auto [root, cancelRoot] = withDeadline(kHang);
  std::vector<std::unique_ptr<oneSlot<int>>> slots;
  for (int i = 0; i < kWaiters; ++i) slots.push_back(std::make_unique<oneSlot<int>>());
  std::vector<Error> errs(kWaiters);
  std::vector<int> got(kWaiters, -1);
  std::latch started(kWaiters);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i, root = root] {
      auto [mine, cancelMine] = makeCancel(root);
      started.count_down();
      errs[i] = slots[i]->wait(mine, got[i]);
    });
  }
  started.wait();
  for (int i = 0; i < kWaiters; i += 2) slots[i]->put(i);
  cancelRoot();
  for (auto& t : waiters) t.join();
  for (int i = 0; i < kWaiters; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      EXPECT_TRUE(errs[i].ok());
      EXPECT_EQ(got[i], i);
    } else {
      EXPECT_TRUE(errs[i].is(errCancelled));
    }
  }

  // Registrations added and dropped while another thread cancels: each callback runs exactly
  // when its registration was not stopped first.
  for (int round = 0; round < 20; ++round) {
    auto [tok, cancel] = makeCancel();
    constexpr int kThreads = 8, kEach = 50;
    std::atomic<int> ran{0}, stopped{0};
    std::latch go(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, tok = tok] {
        go.arrive_and_wait();
        for (int k = 0; k < kEach; ++k) {
          cancelRegistration reg = tok.onDone([&] { ++ran; });
          if (k % 3 == 0) std::this_thread::yield();
          if (reg.stop()) ++stopped;
        }
      });
    }
    go.arrive_and_wait();
    cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ran.load() + stopped.load(), kThreads * kEach);
  }
}

}  // namespace
}  // namespace tovra
