// The outbox: messages that a slow stream cannot take wait in order; an owner that gives up on
// the stream while a queued message is being written loses nothing it was not told of.
#include "run/outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "run/batch.h"
#include "run/kept_bytes.h"

namespace tovra {

// The Nth allocation on a thread that asks for it fails (0: none), so that a test can run out of
// memory at every step of a send in turn.
thread_local long failAt = 0;
thread_local long allocations = 0;

void* allocate(size_t size) {
  if (failAt > 0 && ++allocations == failAt) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace tovra

void* operator new(size_t size) { return tovra::allocate(size); }
void* operator new[](size_t size) { return tovra::allocate(size); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
// This program's new and delete are malloc and free, so AddressSanitizer's check that memory goes
// back the way it came does not apply.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

namespace tovra {
namespace {

// Waits for the outbox's writer to write its queue out: on a loaded machine that thread may not
// run for a while.
void waitUntilWritten(outbox& box) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (box.queued() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A stream that takes nothing at once; its blocking writes wait until the test lets them go.
// The outbox's writer holds it, so that it outlives a write the test no longer waits for.
struct slowStream : std::enable_shared_from_this<slowStream> {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::string written;
  std::latch writing{1};
  std::latch wrote{1};

  std::shared_ptr<outbox> box(std::vector<std::string>& failures) {
    return outbox::make(
        [](const std::string_view*, size_t, size_t& wrote) {
          wrote = 0;
          return Error();
        },
        [self = shared_from_this()](std::string_view bytes) { return self->write(bytes); },
        [&failures](const Error& err) { failures.push_back(err.text()); });
  }
  Error write(std::string_view bytes) {
    writing.count_down();
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return go; });
    written += bytes;
    wrote.count_down();
    return Error();
  }
  void release() {
    std::lock_guard<std::mutex> guard(mu);
    go = true;
    cv.notify_all();
  }
};

TEST(Outbox, AbandonedWhileAQueuedMessageIsWritten) {
  auto stream = std::make_shared<slowStream>();
  slowStream& s = *stream;
  std::vector<std::string> failures, unsent;
  auto box = s.box(failures);
  std::string_view first = "first", second = "second";
  ASSERT_FALSE(box->send(&first, 1, [&](const Error&) { unsent.push_back("first"); }));
  ASSERT_FALSE(box->send(&second, 1, [&](const Error&) { unsent.push_back("second"); }));
  s.writing.wait();  // "first" is being written
  box->abandon(Error("gone"));
  s.release();
  s.wrote.wait();
  // The message being written had gone out in part at least; the one behind it never started.
  EXPECT_EQ(unsent, std::vector<std::string>{"second"});
  EXPECT_TRUE(failures.empty()) << "the owner gave up itself";
  std::string_view third = "third";
  EXPECT_EQ(box->send(&third, 1).text(), "gone");
}

// A long part whose bytes an owner keeps alive waits as a share of that owner, not as a copy:
// the owner may let go of them meanwhile, and they still go out whole.
TEST(Outbox, AWaitingMessageHoldsListedBytesRatherThanACopy) {
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::string written;
  };
  auto g = std::make_shared<gate>();
  auto box = outbox::make(
      [](const std::string_view*, size_t, size_t& wrote) {
        wrote = 0;
        return Error();
      },
      [g](std::string_view bytes) {
        std::unique_lock<std::mutex> lock(g->mu);
        g->cv.wait(lock, [&] { return g->open; });
        g->written += bytes;
        g->cv.notify_all();
        return Error();
      },
      nullptr);
  auto line = std::make_shared<std::string>(200000, 'x');
  std::weak_ptr<std::string> watch = line;
  std::string_view parts[] = {"head:", std::string_view(*line).substr(10), "\n"};
  const std::string want = "head:" + line->substr(10) + "\n";
  {
    keptBytes::listing listed(line, *line);
    EXPECT_EQ(keptBytes::ownerOf(parts[1]), line);
    EXPECT_EQ(keptBytes::ownerOf("elsewhere"), nullptr);
    ASSERT_FALSE(box->send(parts, 3));
  }
  line.reset();
  EXPECT_FALSE(watch.expired()) << "the waiting message holds the bytes";
  EXPECT_EQ(keptBytes::ownerOf(parts[1]), nullptr) << "the listing went with its scope";
  std::unique_lock<std::mutex> lock(g->mu);
  g->open = true;
  g->cv.notify_all();
  ASSERT_TRUE(g->cv.wait_for(lock, std::chrono::seconds(30), [&] { return g->written.size() == want.size(); }));
  EXPECT_TRUE(g->written == want);
}

TEST(Outbox, GatheredMessagesGoOutTogetherAndInOrder) {
  std::vector<std::string> writes;
  auto box = outbox::make(
      [&](const std::string_view* parts, size_t count, size_t& wrote) {
        std::string all;
        for (size_t i = 0; i < count; i++) all += parts[i];
        writes.push_back(all);
        wrote = all.size();
        return Error();
      },
      [](std::string_view) { return Error(); }, nullptr);
  {
    batch::scope gather;
    for (std::string_view m : {"a", "b", "c"}) ASSERT_FALSE(box->send(&m, 1));
    EXPECT_TRUE(writes.empty());
  }
  std::string_view d = "d";
  ASSERT_FALSE(box->send(&d, 1));
  EXPECT_EQ(writes, (std::vector<std::string>{"abc", "d"}));
}

// Every part of a message goes out, however many, alone or behind gathered messages.
TEST(Outbox, MessagesOfManyPartsGoOutWhole) {
  for (bool gathered : {false, true}) {
    std::string written;
    auto box = outbox::make(
        [&](const std::string_view* parts, size_t count, size_t& wrote) {
          wrote = 0;
          for (size_t i = 0; i < count; i++) {
            written += parts[i];
            wrote += parts[i].size();
          }
          return Error();
        },
        [&](std::string_view bytes) {
          written += bytes;
          return Error();
        },
        nullptr);
    // Behind a gathered message, a message too large to be gathered goes out with it at once.
    std::vector<std::string> texts;
    std::string want = gathered ? "first;" : "";
    for (int i = 0; i < 20; i++) {
      texts.push_back(std::string(gathered ? 5000 : 10, 'a' + i));
      want += texts.back();
    }
    std::vector<std::string_view> parts(texts.begin(), texts.end());
    if (gathered) {
      batch::scope gather;
      std::string_view first = "first;";
      ASSERT_FALSE(box->send(&first, 1));
      ASSERT_FALSE(box->send(parts.data(), parts.size()));
    } else {
      ASSERT_FALSE(box->send(parts.data(), parts.size()));
    }
    EXPECT_EQ(written, want) << (gathered ? "gathered" : "alone");
  }
}

// Memory that runs out while a message is sent, at every allocation in turn, behind gathered
// messages and with the stream taking only part of the write: what goes out is whole messages in
// order. A send that throws sent nothing and leaves the gathered messages for the next send; a
// stream that failed (no thread for its queue) is its owner's to hear of.
TEST(Outbox, MemoryRunningOutNeverTearsAMessage) {
  for (long n = 1;; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    std::mutex mu;
    std::string written;
    bool tookPart = false;
    const std::string xs(300, 'x');
    std::vector<std::string> failures;
    auto box = outbox::make(
        [&](const std::string_view* parts, size_t count, size_t& wrote) {
          std::lock_guard<std::mutex> guard(mu);
          wrote = 0;
          for (size_t i = 0; i < count; i++) {
            // The first write takes three bytes; later ones all.
            size_t take = tookPart ? parts[i].size() : std::min<size_t>(parts[i].size(), 3 - wrote);
            written.append(parts[i].substr(0, take));
            wrote += take;
          }
          tookPart = true;
          return Error();
        },
        [&](std::string_view bytes) {
          std::lock_guard<std::mutex> guard(mu);
          written += bytes;
          return Error();
        },
        [&](const Error& err) { failures.push_back(err.text()); });
    std::string want = "gathered 1;gathered 2;direct " + xs + ";";
    bool threw = false;
    allocations = 0;
    failAt = n;
    try {
      batch::scope gather;
      for (std::string_view m : {"gathered 1;", "gathered 2;"}) ASSERT_FALSE(box->send(&m, 1));
      std::string_view parts[] = {"direct ", xs, ";"};
      ASSERT_FALSE(box->send(parts, 3));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool fired = allocations >= n;
    failAt = 0;
    std::string_view last = "last;";
    if (box->send(&last, 1)) {
      // No thread could be had to write the queue out: the stream counts as failed, and its
      // owner hears it.
      EXPECT_EQ(failures, std::vector<std::string>{"out of memory"});
      if (!fired) break;
      continue;
    }
    want += "last;";
    waitUntilWritten(*box);
    {
      std::lock_guard<std::mutex> guard(mu);
      if (threw) {
        // The message that threw is not out; whatever else is, is whole and in order.
        EXPECT_EQ(written.find("direct"), std::string::npos) << written;
        EXPECT_TRUE(written.ends_with("last;")) << written;
      } else {
        EXPECT_EQ(written, want);
      }
    }
    if (!fired) break;
  }
}

// Memory that runs out while a batch's messages are queued behind a slow stream puts them back;
// once the queue is written out they follow it, with no further send to take them along.
TEST(Outbox, MessagesPutBackBehindASlowStreamFollowItsQueue) {
  for (long n = 1;; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::string written;
    auto box = outbox::make(
        [](const std::string_view*, size_t, size_t& wrote) {
          wrote = 0;
          return Error();
        },
        [&](std::string_view bytes) {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return go; });
          written += bytes;
          cv.notify_all();
          return Error();
        },
        nullptr);
    std::string_view first = "first;", second = "second;";
    ASSERT_FALSE(box->send(&first, 1));  // queued, its writer waiting for the stream
    allocations = 0;
    failAt = n;
    bool refused = false;  // the send itself ran out: nothing of it was gathered
    try {
      batch::scope gather;
      ASSERT_FALSE(box->send(&second, 1));
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    const bool fired = allocations >= n;
    failAt = 0;
    const std::string want = refused ? "first;" : "first;second;";
    std::unique_lock<std::mutex> lock(mu);
    go = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return written == want; })) << written;
    lock.unlock();
    waitUntilWritten(*box);
    if (!fired) break;
  }
}

}  // namespace
}  // namespace tovra
