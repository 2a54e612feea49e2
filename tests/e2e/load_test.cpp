// Many calls in flight through the real router at once: the engine killed under them, thousands
// held by the engine on few threads, and cancellations, progress, answers and a failing engine
// connection racing each other.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "harness.h"

namespace tovra::e2e {
namespace {

const std::string engineStopped = "The engine service stopped during the call. Call again.";

size_t count(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) n++;
  return n;
}

// A router with `calls` calls of calculate, ids 1 to `calls`, waiting in the engine, which holds
// every call, without a thread each, until one more than these has come.
std::unique_ptr<testing::routerProcess> holdingCalls(harness& h, int calls) {
  h.allowThisProgram(true);
  h.engineSettings(R"({"answers":{"calculate":{"hold":)" + std::to_string(calls + 1) + R"(,"text":"held"}}})");
  auto router = h.start();
  harness::initialize(*router);
  std::string lines;
  for (int id = 1; id <= calls; id++) lines += callLine(std::to_string(id), "calculate") + "\n";
  lines.pop_back();
  router->send(lines);
  EXPECT_TRUE(h.awaitReceived("tools.call", calls, 60s)) << router->errText();
  return router;
}

// Reads `n` messages, each an answer to a call with ids 1 to `n`, and hands each to `check`;
// every call is to be answered exactly once.
void eachAnsweredOnce(testing::routerProcess& router, int n, const std::function<void(const json::Value&)>& check) {
  std::map<std::string, int> answers;
  for (int i = 0; i < n; i++) {
    json::Value m = router.readMessage();
    ASSERT_FALSE(m.isNull()) << "calls hang: " << i << " answered\n" << router.errText();
    ASSERT_TRUE(m.get("id")) << json::encode(m);
    answers[m.get("id")->raw()]++;
    check(m);
  }
  for (int id = 1; id <= n; id++) EXPECT_EQ(answers[std::to_string(id)], 1) << id;
}

TEST(Load, EngineKilledWhileTwoHundredCallsWaitInIt) {
  constexpr int calls = 200;
  harness h;
  auto router = holdingCalls(h, calls);
  const int engine = h.enginePid();
  ASSERT_GT(engine, 0);
  // What the engine started next answers at once.
  h.engineSettings(R"({"answers":{"calculate":{"text":"a new engine answered"}}})");
  ASSERT_EQ(::kill(engine, SIGKILL), 0);
  // Until it has ended, its socket may still take a connection that it then drops.
  ASSERT_TRUE(awaitEnd(engine));
  eachAnsweredOnce(*router, calls, [](const json::Value& m) {
    EXPECT_EQ(textOf(m), engineStopped);
    EXPECT_TRUE(isError(m));
  });

  router->send(callLine(std::to_string(calls + 1), "calculate"));
  json::Value next = router->readMessage();
  EXPECT_EQ(json::encode(next), R"({"id":201,"jsonrpc":"2.0","result":{"content":[{"text":"a new engine answered","type":"text"}],"isError":false}})")
      << router->errText();
  EXPECT_NE(h.enginePid(), engine);
  router->closeInput();
  EXPECT_EQ(router->restOfOutput(), "") << "no call is answered twice";
  EXPECT_EQ(router->wait(), 0);
  std::string log = router->errText();
  EXPECT_EQ(count(log, "starting the engine service: "), 2u) << log;
  EXPECT_EQ(count(log, "Sanitizer"), 0u) << log;  // a report of a router built with one
}

TEST(Load, ThousandsOfCallsHeldInFlightOnFewThreads) {
  constexpr int calls = 3000;
  // About two threads per core run the tasks; the blocking pool has nothing to do here.
  const size_t bound = 2 * std::max(1u, std::thread::hardware_concurrency()) + 8;
  harness h;
  auto router = holdingCalls(h, calls);
  size_t most = threadsOf(router->pid());
  EXPECT_LE(most, bound) << "threads with " << calls << " calls waiting";

  // One more call lets the engine answer them all at once.
  router->send(callLine(std::to_string(calls + 1), "calculate"));
  int seen = 0;
  eachAnsweredOnce(*router, calls + 1, [&](const json::Value& m) {
    EXPECT_EQ(textOf(m), "held");
    if (seen++ % 256 == 0) most = std::max(most, threadsOf(router->pid()));
  });
  EXPECT_LE(most, bound) << "threads while the answers went out";
  EXPECT_EQ(count(router->errText(), "Sanitizer"), 0u) << router->errText();
}

// The peak resident memory of a process (VmHWM in /proc/PID/status), in KiB; 0 when unknown.
int64_t peakMemoryKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// Builds with sanitizers keep freed memory aside and shadow all of it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t memoryScale = 16;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int64_t memoryScale = 16;
#else
constexpr int64_t memoryScale = 1;
#endif
#else
constexpr int64_t memoryScale = 1;
#endif

// An AI app that never reads the router's standard error (the log): the pipe fills after a few
// hundred lines, and still every call is answered; the lines that found no room are counted,
// not kept, and once the log is read again one line says how many there were.
TEST(Load, AnAppThatNeverReadsTheLogGetsEveryAnswer) {
  constexpr int calls = 20000, chunk = 500;
  harness h;
  h.allowThisProgram(true);
  h.engineSettings(R"({"answers":{"calculate":{"text":"calculated"}}})");
  auto router = h.start();
  router->readsErr(false);
  harness::initialize(*router);
  for (int first = 1; first <= calls; first += chunk) {
    std::string lines;
    for (int id = first; id < first + chunk; id++) lines += callLine(std::to_string(id), "calculate") + "\n";
    lines.pop_back();
    router->send(lines);
    for (int i = 0; i < chunk; i++) {
      json::Value m = router->readMessage();
      ASSERT_FALSE(m.isNull()) << "calls hang: " << first - 1 + i << " answered";
      ASSERT_EQ(textOf(m), "calculated") << json::encode(m);
    }
  }
  // Generous: the router holds a few megabytes; a log kept whole would not be the problem
  // here, but one that grows with every line would be.
  EXPECT_LT(peakMemoryKiB(router->pid()), 64 * 1024 * memoryScale);

  router->readsErr(true);
  ASSERT_TRUE(router->waitForLog(": standard error was not read\n")) << router->errText();
  router->closeInput();
  EXPECT_EQ(router->restOfOutput(), "") << "no call is answered twice";
  EXPECT_EQ(router->wait(), 0);
  std::string log = router->errText();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\] dropped (\d+) log lines: standard error was not read\n)")));
  size_t dropped = std::stoul(m[1]);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(count(log, "tools/call calculate took ") + dropped, size_t(calls)) << "every line is written or counted";
  EXPECT_EQ(count(log, "dropped "), 1u);
  EXPECT_EQ(count(log, "stdin closed (EOF), exiting"), 1u);
}

// An AI app that stops reading the router's answers for a while: the answers wait for it, and
// meanwhile the router goes on reading requests and passing calls to the engine; nothing is
// lost or reordered once it reads again.
TEST(Load, AnAppThatStopsReadingAnswersHoldsOnlyTheWriter) {
  constexpr int pages = 40;  // the model page, over half a megabyte in all: more than a pipe holds
  harness h;
  h.allowThisProgram(true);
  auto router = h.start();
  harness::initialize(*router);
  std::string lines;
  for (int id = 1; id <= pages; id++) {
    lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"resources/read","params":{"uri":"ui://tovra/model"}})" + "\n";
  }
  router->send(lines + callLine(std::to_string(pages + 1), "calculate"));
  EXPECT_TRUE(h.awaitReceived("tools.call", 1)) << "the router stopped reading its input";
  for (int id = 1; id <= pages + 1; id++) {
    json::Value m = router->readMessage();
    ASSERT_FALSE(m.isNull()) << id;
    EXPECT_EQ(m.get("id")->raw(), std::to_string(id));
    EXPECT_TRUE(m.get("result")) << json::encode(m).substr(0, 200);
  }
}

// Calls with progress, cancelled at random moments (on the input's schedule, and as their
// progress is seen), while some calls make the engine drop its connection under every call on
// it. Whatever wins each race: a cancelled call gets no answer, every other call exactly one,
// the one its tool gives or the engine's stop; progress rises and never follows the answer.
TEST(Load, CancelProgressAnswerAndAFailingConnectionRace) {
  constexpr int calls = 600;
  constexpr unsigned seed = 20261217;
  harness h;
  h.allowThisProgram(true);
  h.engineSettings(R"({"answers":{
    "calculate":{"notify":[{"method":"$/progress","params":{"value":0}},
                           {"method":"$/progress","params":{"value":{"progress":5,"total":10}}},
                           {"method":"$/progress","params":{"value":3}},
                           {"method":"$/log","params":{"text":"a\nb"}}],"gapMs":1,"runMs":1,"text":"calculated"},
    "sensitivity":{"notify":[{"method":"$/progress","params":{"value":1}},{"method":"$/queue","params":{}}],
                   "text":"sensitivity done"},
    "describe_model":{"delayMs":2,"text":"described"},
    "check_job":{"notify":[{"method":"$/progress","params":{"value":1}}],"gapMs":1,"close":true}}})");
  const std::map<std::string, std::string> answerOf = {
      {"calculate", "calculated"}, {"sensitivity", "sensitivity done"}, {"describe_model", "described"}};
  auto router = h.start();
  harness::initialize(*router);

  // The input's schedule comes from one generator, the reactions to the output from another,
  // so that the schedule is the same whatever the timing.
  std::mt19937 rng(seed), react(seed + 1);
  auto chance = [](std::mt19937& g, double p) { return std::uniform_real_distribution<double>(0, 1)(g) < p; };
  std::map<std::string, std::string> toolOf;              // id -> tool
  std::set<std::string> cancelled;                         // ids the test cancelled
  std::multimap<int, std::string> scheduled;               // position -> id to cancel there
  std::map<std::string, std::vector<double>> progressOf;  // id -> progress values, in order
  std::map<std::string, int> answers;                      // id -> answers
  size_t answered = 0;
  std::vector<std::string> reactive;                       // cancels to send with the next lines
  std::vector<std::string> faults;
  auto cancelLine = [&](const std::string& id) {
    cancelled.insert(id);
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id +
           R"(,"reason":"race"}})";
  };
  auto take = [&](const std::string& line) {
    json::Value m;
    if (json::parse(line, m)) return faults.push_back("not JSON: " + line);
    const json::Value* method = m.get("method");
    if (method && method->isString() && method->str() == "notifications/progress") {
      std::string token = m.get("params")->get("progressToken")->str();
      std::string id = token.substr(1);
      if (!toolOf.count(id)) return faults.push_back("progress for no call: " + line);
      if (answers.count(id)) faults.push_back("progress after the answer: " + line);
      auto& seen = progressOf[id];
      double value = *m.get("params")->get("progress")->asDouble();
      if (!seen.empty() && value <= seen.back()) faults.push_back("progress not rising: " + line);
      seen.push_back(value);
      if (seen.size() == 1 && chance(react, 0.3)) reactive.push_back(id);
      return;
    }
    const json::Value* id = m.get("id");
    if (!id || !toolOf.count(id->raw())) return faults.push_back("not an answer to a call: " + line);
    if (++answers[id->raw()] > 1) faults.push_back("answered twice: " + line);
    // Too late: does nothing. The first answer always gets one.
    if (++answered == 1 || chance(react, 0.1)) reactive.push_back(id->raw());
    const std::string& tool = toolOf[id->raw()];
    std::string text = textOf(m);
    bool expected = text == engineStopped || (answerOf.count(tool) && text == answerOf.at(tool) && !isError(m));
    if (!expected) faults.push_back(tool + " answered: " + line);
  };
  auto drain = [&] {
    while (auto line = router->readLine(0ms)) take(*line);
  };
  auto sendReactions = [&] {
    for (const auto& id : reactive) router->send(cancelLine(id));
    reactive.clear();
  };

  // Every call logs how it ended before it answers, cancelled or not; then the answers of those
  // not cancelled follow. Waiting reads the output, and sends the cancels it gave rise to.
  auto ended = [&](int n) {
    std::string log = router->errText();
    size_t done = count(log, "(error true, cancelled false)") + count(log, "(error false, cancelled false)");
    return count(log, " took ") >= size_t(std::max(n, 0)) && answered >= done;
  };
  auto awaitEnded = [&](int n) {
    while (!ended(n)) {
      if (!router->awaitOutput()) return false;
      drain();
      sendReactions();
    }
    return true;
  };

  // Lines go out in chunks: for the first half all at once, so that frames queue up for the
  // engine while its connection fails under them; then with at most about 40 calls in flight
  // and connections failing less often, so that most calls run their course and calls keep
  // coming while connections fail and new ones are made.
  const char* tools[] = {"calculate", "sensitivity", "describe_model", "check_job"};
  std::discrete_distribution<int> burst({12, 4, 3, 1}), paced({60, 20, 16, 1});
  constexpr int chunk = 20, inFlight = 40;
  for (int position = 1; position <= calls; position += chunk) {
    const bool bursting = position <= calls / 2;
    if (!bursting) {
      ASSERT_TRUE(awaitEnded(position - 1 - inFlight)) << "calls hang\n" << router->errText();
    }
    std::string lines;
    for (int i = position; i < position + chunk; i++) {
      std::string id = std::to_string(i);
      toolOf[id] = tools[bursting ? burst(rng) : paced(rng)];
      lines += callLine(id, toolOf[id], "{}", "\"p" + id + "\"") + "\n";
      if (chance(rng, 0.3)) scheduled.emplace(i + std::uniform_int_distribution<int>(0, 40)(rng), id);
      for (auto at = scheduled.begin(); at != scheduled.end() && at->first <= i; at = scheduled.erase(at)) {
        lines += cancelLine(at->second) + "\n";
      }
    }
    lines.pop_back();
    router->send(lines);
    drain();
    sendReactions();
  }
  for (const auto& [at, id] : scheduled) router->send(cancelLine(id));
  ASSERT_TRUE(awaitEnded(calls)) << "calls hang\n" << router->errText();
  sendReactions();
  router->closeInput();
  std::string rest = router->restOfOutput();
  for (size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1)) take(rest.substr(0, nl));
  EXPECT_EQ(router->wait(), 0);

  for (const auto& f : faults) ADD_FAILURE() << f;
  std::string log = router->errText();
  size_t silent = 0;
  for (const auto& [id, tool] : toolOf) {
    int n = answers.count(id) ? answers.at(id) : 0;
    if (n == 0) silent++;
    if (!cancelled.count(id)) {
      EXPECT_EQ(n, 1) << "call " << id << " (" << tool << ") never cancelled";
    }
  }
  EXPECT_EQ(silent, count(log, "cancelled true)")) << "exactly the calls that ended cancelled are silent";
  EXPECT_EQ(count(log, "Sanitizer"), 0u) << log;  // a report of a router built with one
  // The races happened: calls were cancelled before they answered (and some after), and the
  // engine dropped its connection under calls.
  EXPECT_GT(silent, 0u);
  EXPECT_LT(silent, cancelled.size());
  EXPECT_GT(count(log, "connected to the engine service"), 1u);
}

}  // namespace
}  // namespace tovra::e2e
