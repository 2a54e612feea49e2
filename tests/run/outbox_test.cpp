// The outbox: messages that a slow stream cannot take wait in order; an owner that gives up on
// the stream while a queued message is being written loses nothing it was not told of.
#include "run/outbox.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <vector>

#include "run/batch.h"

namespace tovra {
namespace {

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

}  // namespace
}  // namespace tovra
