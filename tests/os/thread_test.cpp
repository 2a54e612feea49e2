#include "os/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "run/cancel.h"

namespace tovra {
namespace {

// Runs fn on a thread whose stack is the Mac's default for secondary threads.
void onMacSizedStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
}

// `depth` levels of objects ({"k":...}), arrays ([...]) or both in turn, a string at the bottom.
std::string nested(int depth, std::string_view shape) {
  auto object = [&](int level) { return shape == "objects" || (shape == "both" && level % 2 == 0); };
  std::string open, close;
  for (int i = 0; i < depth; i++) open += object(i) ? "{\"k\":" : "[";
  for (int i = depth - 1; i >= 0; i--) close += object(i) ? '}' : ']';
  return open + "\"bottom\"" + close;
}

TEST(joinableThread, DeepestAcceptedJSONFitsTheMacsDefaultStack) {
  for (std::string_view shape : {"objects", "arrays", "both"}) {
    const std::string doc = nested(json::maxDepth, shape);
    std::string errors;
    onMacSizedStack([&] {
      auto fail = [&](const std::string& what) { errors += what + "; "; };
      {
        json::Value v;
        if (Error err = json::parse(doc, v)) return fail("parse: " + err.text());
        std::string out;
        if (json::encode(v, out) || out != doc) fail("encode");
        std::string compacted, indented;
        if (json::compact(doc, compacted) || compacted != doc) fail("compact");
        if (json::indent(doc, indented, "", "  ") || indented.size() <= doc.size()) fail("indent");
        if (!json::valid(doc)) fail("valid");
      }  // the values are destroyed here, as deep as they were read
      json::Value v;
      Error deeper = json::parse(nested(json::maxDepth + 1, shape), v);
      if (deeper.text().rfind("exceeded max depth at ", 0) != 0) fail("one level more: " + deeper.text());
    });
    EXPECT_EQ(errors, "") << shape;
  }
}

TEST(joinableThread, StartsWithTheProgramsStackAndJoins) {
  size_t stack = 0;
  joinableThread t;
  ASSERT_TRUE(joinableThread::start(
                  [&stack] {
                    pthread_attr_t attr;
                    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
                    pthread_attr_getstacksize(&attr, &stack);
                    pthread_attr_destroy(&attr);
                  },
                  t)
                  .ok());
  EXPECT_TRUE(t.joinable());
  joinableThread moved = std::move(t);
  EXPECT_FALSE(t.joinable());
  moved.join();
  EXPECT_FALSE(moved.joinable());
  EXPECT_EQ(stack, threadStackSize);

  // A thread still held when its Thread goes is joined, not abandoned.
  std::atomic<bool> ran{false};
  {
    joinableThread scoped;
    ASSERT_TRUE(joinableThread::start([&ran, owned = std::make_unique<int>(1)] { ran = *owned == 1; }, scoped).ok());
  }
  EXPECT_TRUE(ran);
}

TEST(joinableThread, DetachedRuns) {
  // Shared: the thread may still be inside put() when the test has its answer and ends.
  auto slot = std::make_shared<oneSlot<std::string>>();
  ASSERT_TRUE(startDetached([slot] { slot->put("ran"); }).ok());
  std::string got;
  ASSERT_TRUE(slot->wait({}, got).ok());
  EXPECT_EQ(got, "ran");
}

// The sanitizers reserve address space of their own, so the limit below would stop them first.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVRA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOVRA_SANITIZED 1
#endif
#endif

#ifndef TOVRA_SANITIZED
// With address space for what the process has now and not much more, threads are started until
// the system has no room for another stack: the refused start gives the system's error, runs
// nothing and leaves no thread to join; a detached start is refused the same way.
[[noreturn]] void startWithoutRoom() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  if (pages == 0) ::_exit(2);
  rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (256 << 10);
  struct rlimit rl = {limit, limit};
  if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);

  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> refusedRan{0};
  std::vector<joinableThread> held(64);
  Error joinable;
  size_t i = 0;
  // Stacks of threads that ended earlier in this process are kept for reuse: those come first.
  for (; i < held.size() && !joinable; i++) joinable = joinableThread::start([gate] { gate.wait(); }, held[i]);
  Error detached = startDetached([&refusedRan] { refusedRan++; });
  bool refused = joinable.is(errNoThread) && !held[i - 1].joinable() &&
                 joinable.text() == "start a thread: " + std::string(std::strerror(EAGAIN)) && detached.is(errNoThread);
  open.set_value();
  held.clear();
  ::_exit(refused && refusedRan == 0 ? 0 : 1);
}

TEST(joinableThread, RefusedStartIsAnError) { EXPECT_EXIT(startWithoutRoom(), ::testing::ExitedWithCode(0), ""); }
#endif

}  // namespace
}  // namespace tovra
