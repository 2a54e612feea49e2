// The real router short of threads: moved, once it serves, into a cgroup whose pids limit leaves
// it no new thread or process (or only a few), while calls need the blocking pool, an app start
// or an engine start. The calls it cannot run are answered, and the rest goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "harness.h"
#include "pids_cgroup.h"

namespace tovra::e2e {
namespace {

using ::testing::HasSubstr;

const std::string appTools =
    R"([{"name":"open_model","description":"Opens a model.","inputSchema":{"type":"object"},"kind":"app"}])";

bool outOfResources(const std::string& text) {
  static const std::regex sentence(
      R"(The tovra router is out of resources \(.+\) and could not run this call\. Call again in a moment\.)");
  return std::regex_match(text, sentence);
}

// How many threads of the process `pid` bear the name `name`.
int threadsNamed(int pid, const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(t.path() / "comm"), comm);
    n += comm == name;
  }
  return n;
}

// A router in a cgroup that caps its threads and processes, with Vozudazo's tool listed but the
// app not running.
struct limitedRouter {
  std::unique_ptr<pidsCgroup> limit;  // outlives the router in it
  harness h;
  std::unique_ptr<testing::routerProcess> router;

  // The router serving; with `warm`, a first call has started the engine.
  void start(bool warm, harness::appKind app = harness::appKind::stays) {
    std::string why;
    limit = pidsCgroup::make(why);
    ASSERT_TRUE(limit) << why;
    h.allowThisProgram(true);
    h.appManifest("explorer", "Vozudazo", appTools, {}, app);
    h.engineSettings(R"({"answers":{"calculate":{"text":"calculated"}}})");
    router = h.start();
    harness::initialize(*router);
    if (!warm) return;
    router->send(callLine("0", "calculate"));
    ASSERT_EQ(textOf(replyTo(*router, "0")), "calculated") << router->errText();
  }

  // Waits for the blocking pool's idle threads to end, so that the next call that wants one
  // has to start a thread.
  void poolEmpty() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (threadsNamed(router->pid(), "blocking pool") > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the blocking pool's threads never ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // From now on the router may start `spare` more threads or processes.
  void cap(int64_t spare) {
    ASSERT_TRUE(limit->add(router->pid()));
    ASSERT_TRUE(limit->setMax(limit->current() + spare));
  }

  // Calls of the app need the blocking pool and a new process, neither of which can be had;
  // engine calls need neither. Every call gets one answer, the app's calls an error. Gives the
  // answers by id.
  std::map<std::string, json::Value> appAndEngineCalls() {
    std::string lines;
    for (int i = 1; i <= 30; i++) lines += callLine(std::to_string(i), i % 3 == 0 ? "calculate" : "open_model") + "\n";
    lines.pop_back();
    router->send(lines);
    std::map<std::string, json::Value> answers;
    for (int i = 1; i <= 30; i++) {
      json::Value m = router->readMessage();
      if (m.isNull()) {
        ADD_FAILURE() << "calls hang: " << answers.size() << " answered\n" << router->errText();
        break;
      }
      std::string id = m.get("id") ? m.get("id")->raw() : "<no id>";
      EXPECT_FALSE(answers.count(id)) << "answered twice: " << json::encode(m);
      answers[id] = std::move(m);
    }
    for (int i = 1; i <= 30; i++) {
      const json::Value& m = answers[std::to_string(i)];
      if (i % 3 == 0) {
        EXPECT_EQ(textOf(m), "calculated");
      } else {
        EXPECT_TRUE(isError(m)) << json::encode(m);
      }
    }
    EXPECT_GT(limit->refused(), 0) << "the limit never bit";
    return answers;
  }

  // The router answers a ping and, when the engine still serves, an engine call; it ends when
  // its input does, and its log went on to the end.
  void goesOn(bool engineServes = true) {
    EXPECT_TRUE(router->request("\"ping\"", "ping").get("result")) << router->errText();
    if (engineServes) {
      router->send(callLine("\"after\"", "calculate"));
      EXPECT_EQ(textOf(replyTo(*router, "\"after\"")), "calculated");
    }
    router->closeInput();
    EXPECT_EQ(router->restOfOutput(), "");
    EXPECT_EQ(router->wait(), 0) << router->errText();
    EXPECT_THAT(router->errText(), HasSubstr("stdin closed (EOF), exiting"));
  }
};

class ThreadShortage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!pidsCgroup::make(why)) GTEST_SKIP() << why;
  }
};

TEST_F(ThreadShortage, EveryCallIsAnsweredAndTheRouterGoesOn) {
  limitedRouter r;
  r.start(true);
  r.cap(0);
  r.appAndEngineCalls();
  r.goesOn();
  EXPECT_THAT(r.router->errText(), HasSubstr("tools/call open_model took"));
}

// A call that needs a thread of the blocking pool and gets none is told so in the router's words.
TEST_F(ThreadShortage, ACallWithoutAThreadIsToldTheRouterIsOutOfResources) {
  limitedRouter r;
  r.start(true);
  // An idle thread left from the start could take every call in turn.
  r.poolEmpty();
  r.cap(0);
  const std::string app = r.h.dir.at("apps/explorer");
  size_t told = 0;
  for (const auto& [id, m] : r.appAndEngineCalls()) {
    std::string text = textOf(m);
    if (text == "calculated") continue;
    // The app's own start may fail for the same want: that is the app's error to tell.
    if (text == "Could not start Vozudazo: exec " + app + ": Resource temporarily unavailable") continue;
    EXPECT_TRUE(outOfResources(text)) << text;
    told++;
  }
  EXPECT_GT(told, 0u) << "no call wanted a thread of the blocking pool";
  r.goesOn();
}

// With a few threads left an app may start while the thread that would wait for it cannot.
TEST_F(ThreadShortage, StartingAnAppWithLittleLeftNeverEndsTheRouter) {
  for (int64_t spare = 0; spare <= 4; spare++) {
    SCOPED_TRACE("spare " + std::to_string(spare));
    limitedRouter r;
    r.start(true, harness::appKind::exits);
    r.cap(spare);
    r.router->send(callLine("1", "open_model", "{}", "\"p\""));
    // The progress that says the app was started comes before the answer; the engine then
    // waits for the app to run.
    json::Value m;
    for (;;) {
      m = r.router->readMessage();
      if (m.isNull() || !m.get("method")) break;
      r.h.control(R"({"apps":{"explorer":true}})");
    }
    ASSERT_FALSE(m.isNull()) << r.router->errText();
    std::string text = textOf(m);
    EXPECT_TRUE(text == "explorer ran open_model with the arguments {} for test_e2e." || outOfResources(text) ||
                text.find("Resource temporarily unavailable") != std::string::npos)
        << json::encode(m);
    r.goesOn();
  }
}

// With a few threads left the engine may start while the threads that would read its output and
// wait for it cannot: the call is answered, and the router goes on.
TEST_F(ThreadShortage, StartingTheEngineWithLittleLeftNeverEndsTheRouter) {
  for (int64_t spare = 0; spare <= 6; spare++) {
    SCOPED_TRACE("spare " + std::to_string(spare));
    limitedRouter r;
    r.start(false);
    r.cap(spare);
    r.router->send(callLine("1", "calculate"));
    EXPECT_FALSE(replyTo(*r.router, "1").isNull()) << r.router->errText();
    // An engine started with little to spare may not serve.
    r.goesOn(false);
  }
}

}  // namespace
}  // namespace tovra::e2e
