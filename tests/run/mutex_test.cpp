// The light mutex: it keeps others out under contention, try_lock never waits, a thread that
// went to sleep on it is woken by the unlock that frees it, and errno stays as it was.
#include "run/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tovra {
namespace {

constexpr auto kLimit = std::chrono::seconds(60);

// Counts threads that have finished, for a wait with a limit: a lost wake-up shows as a thread
// that never finishes, and the test then fails instead of hanging. Threads still stuck then are
// left behind, with what they use kept alive.
struct finishLine {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  void arrive() {
    std::lock_guard<std::mutex> guard(mu);
    ++done;
    cv.notify_all();
  }
  bool waitFor(int count) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kLimit, [&] { return done == count; });
  }
};

void joinOrLeave(std::vector<std::thread>& threads, bool allDone) {
  for (auto& t : threads) {
    if (allDone) {
      t.join();
    } else {
      t.detach();
    }
  }
}

TEST(Mutex, KeepsOthersOutUnderContention) {
  struct shared {
    mutex m;
    std::atomic<int> inside{0};
    int overlaps = 0;  // written only while holding m
    long counter = 0;  // a plain integer: torn increments show as a wrong total
    // Taking or freeing a contended lock sleeps and wakes in the kernel, which sets errno when a
    // sleep is cut short; a caller may take a lock between a failed call and reading its errno.
    std::atomic<int> errnoChanged{0};
    finishLine finished;
  };
  auto s = std::make_shared<shared>();
  constexpr int kThreads = 6, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([s] {
      for (int i = 0; i < kRounds; ++i) {
        {
          errno = EIO;
          std::lock_guard<mutex> guard(s->m);
          if (errno != EIO) s->errnoChanged.fetch_add(1, std::memory_order_relaxed);
          if (s->inside.fetch_add(1, std::memory_order_relaxed) != 0) ++s->overlaps;
          ++s->counter;
          // Holding it across a yield now and then makes the others give up spinning and sleep.
          if (i % 64 == 0) std::this_thread::yield();
          s->inside.fetch_sub(1, std::memory_order_relaxed);
          errno = EPIPE;
        }
        if (errno != EPIPE) s->errnoChanged.fetch_add(1, std::memory_order_relaxed);
      }
      s->finished.arrive();
    });
  }
  bool allDone = s->finished.waitFor(kThreads);
  joinOrLeave(threads, allDone);
  ASSERT_TRUE(allDone) << "a thread never got the mutex: a wake-up was lost";
  std::lock_guard<mutex> guard(s->m);
  EXPECT_EQ(s->overlaps, 0);
  EXPECT_EQ(s->counter, long{kThreads} * kRounds);
  EXPECT_EQ(s->errnoChanged.load(), 0);
}

TEST(Mutex, TryLockTakesOnlyAFreeMutex) {
  mutex m;
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock()) << "not recursive";
  bool fromOther = true;
  std::thread([&] { fromOther = m.try_lock(); }).join();
  EXPECT_FALSE(fromOther);
  m.unlock();
  std::thread([&] {
    fromOther = m.try_lock();
    if (fromOther) m.unlock();
  }).join();
  EXPECT_TRUE(fromOther);

  // Held with a thread waiting behind it: still taken, and free again once both are done.
  std::unique_lock<mutex> held(m);
  std::latch started(1);
  std::thread waiter([&] {
    started.count_down();
    std::lock_guard<mutex> guard(m);
  });
  started.wait();
  EXPECT_FALSE(m.try_lock());
  held.unlock();
  waiter.join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// The unlock that frees a mutex with sleepers must wake one, and the woken one must leave the
// mark for the next: each round one holder and several waiters, each waiter taking and handing
// it on in turn, so that a lost wake-up leaves a waiter asleep on a free mutex.
TEST(Mutex, WakesEveryWaiterInTurn) {
  struct shared {
    mutex m;
    std::atomic<int> got{0};
    finishLine finished;
  };
  constexpr int kRounds = 50, kWaiters = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto s = std::make_shared<shared>();
    std::latch started(kWaiters);
    std::vector<std::thread> threads;
    {
      std::unique_lock<mutex> held(s->m);
      for (int w = 0; w < kWaiters; ++w) {
        threads.emplace_back([s, &started] {
          started.count_down();
          {
            std::lock_guard<mutex> guard(s->m);
            s->got.fetch_add(1, std::memory_order_relaxed);
          }
          s->finished.arrive();
        });
      }
      started.wait();
      // Hold on a little, so that the waiters are past spinning and asleep when it is freed.
      for (int i = 0; i < 20; ++i) std::this_thread::yield();
    }
    bool allDone = s->finished.waitFor(kWaiters);
    joinOrLeave(threads, allDone);
    ASSERT_TRUE(allDone) << "round " << round << ": a waiter slept on a free mutex";
    ASSERT_EQ(s->got.load(), kWaiters);
  }
}

}  // namespace
}  // namespace tovra
