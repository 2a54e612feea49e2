// Tools of an app that is not running, through the real router: the app is started from its
// manifest's launch command once, within one router and between two routers that share their
// folder, and the calls are tried again with the engine waiting for the app.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "harness.h"

namespace tovra::e2e {
namespace {

using ::testing::HasSubstr;

const std::string starting =
    "Starting Vozudazo; the first start after an install or update can take 20 seconds.";
const std::string tools =
    R"([{"name":"open_model","description":"Opens a model.","inputSchema":{"type":"object"},"kind":"app"}])";

// Reads messages until a progress notification with this token has come; gives its params.
json::Value progressFor(testing::routerProcess& router, const std::string& token) {
  for (size_t seen = 0;;) {
    for (; seen < router.skipped.size(); seen++) {
      const json::Value* params = router.skipped[seen].get("params");
      if (params && params->get("progressToken") && params->get("progressToken")->raw() == token) return *params;
    }
    json::Value v = router.readMessage();
    if (v.isNull()) return v;
    router.skipped.push_back(std::move(v));
  }
}

std::string answerText(const json::Value& reply) {
  const json::Value* result = reply.get("result");
  if (!result) return "<no result: " + json::encode(reply) + ">";
  return result->get("content")->items().at(0).get("text")->str();
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

size_t count(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) n++;
  return n;
}

TEST(AppStart, TwoCallsInOneRouterStartTheAppOnce) {
  harness h;
  h.allowThisProgram(true);
  h.appManifest("explorer", "Vozudazo", tools, {"--from-router", "two words"});
  auto router = h.start();
  harness::initialize(*router);

  router->send(callLine("1", "open_model", R"({"path":"/a.cmpx"})", R"("a")"));
  router->send(callLine("2", "open_model", R"({"path":"/b.cmpx"})", R"("b")"));
  // Both found the app not running and are waiting for it to start.
  for (const std::string token : {R"("a")", R"("b")"}) {
    json::Value p = progressFor(*router, token);
    ASSERT_FALSE(p.isNull()) << token;
    EXPECT_EQ(p.raw(), R"({"message":")" + starting + R"(","progress":1,"progressToken":)" + token + "}");
  }
  std::string app = h.dir.at("apps/explorer");
  std::string launch = h.launched->next().value_or("<not started>");
  std::vector<std::string> got = words(launch);
  ASSERT_EQ(got.size(), 4u) << launch;
  EXPECT_EQ(launch, got[0] + " --from-router two words");
  std::string log = router->errText();
  EXPECT_EQ(count(log, "started Vozudazo (pid"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("started Vozudazo (pid " + got[0] + "): " + app + " --from-router two words\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("another router")));

  // The claim: this router's process id, the time, and the app's process id.
  std::vector<std::string> claim = words(h.dir.read("r/starting/explorer"));
  ASSERT_EQ(claim.size(), 3u);
  EXPECT_EQ(claim[0], std::to_string(router->pid()));
  EXPECT_TRUE(std::regex_match(claim[1], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
  EXPECT_EQ(claim[2], got[0]);
  struct stat st;
  ASSERT_EQ(stat(h.dir.at("r/starting/explorer").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(h.dir.at("r/starting").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The app has come up: the engine answers both calls that it was holding.
  h.control(R"({"apps":{"explorer":true}})");
  EXPECT_EQ(answerText(replyTo(*router, "1")), R"(explorer ran open_model with the arguments {"path":"/a.cmpx"} for test_e2e.)");
  EXPECT_EQ(answerText(replyTo(*router, "2")), R"(explorer ran open_model with the arguments {"path":"/b.cmpx"} for test_e2e.)");
  EXPECT_FALSE(h.launched->next(0ms)) << "a second start";

  // Each call was sent twice: first without "waitMs", then with it.
  // The caller is a record: its members in field order.
  std::string caller = R"({"path":)" + json::quoteString(harness::selfPath()) + R"(,"name":"test_e2e"})";
  std::map<std::string, std::vector<std::string>> sent;
  for (const auto& m : h.received("app.callTool")) {
    const json::Value& p = *m.get("params");
    sent[p.get("arguments")->raw()].push_back(p.raw());
  }
  for (const std::string args : {R"({"path":"/a.cmpx"})", R"({"path":"/b.cmpx"})"}) {
    std::string first = R"({"answerWithinMs":40000,"app":"explorer","arguments":)" + args + R"(,"caller":)" + caller +
                        R"(,"tool":"open_model"})";
    std::string retry = first.substr(0, first.size() - 1) + R"(,"waitMs":120000})";
    EXPECT_THAT(sent[args], ::testing::ElementsAre(first, retry));
  }
}

TEST(AppStart, ClaimFilesKeepTwoRoutersFromStartingTheSameApp) {
  harness h;
  h.allowThisProgram(true);
  h.appManifest("explorer", "Vozudazo", tools);
  auto first = h.start();
  auto second = h.start();
  harness::initialize(*first);
  harness::initialize(*second);

  first->send(callLine("1", "open_model", "{}", "1"));
  ASSERT_FALSE(progressFor(*first, "1").isNull());
  std::string launch = h.launched->next().value_or("<not started>");
  second->send(callLine("1", "open_model", "{}", "1"));
  json::Value p = progressFor(*second, "1");
  ASSERT_FALSE(p.isNull());
  EXPECT_EQ(p.get("message")->str(), starting);
  EXPECT_TRUE(second->waitForLog("Vozudazo is being started by another router; waiting for it\n"));
  EXPECT_EQ(count(first->errText(), "started Vozudazo (pid"), 1u);
  EXPECT_EQ(count(second->errText(), "started Vozudazo (pid"), 0u);

  h.control(R"({"apps":{"explorer":true}})");
  EXPECT_EQ(answerText(replyTo(*first, "1")), "explorer ran open_model with the arguments {} for test_e2e.");
  EXPECT_EQ(answerText(replyTo(*second, "1")), "explorer ran open_model with the arguments {} for test_e2e.");
  EXPECT_FALSE(h.launched->next(0ms)) << "a second start";
  EXPECT_EQ(words(launch).size(), 1u) << launch;
  std::vector<std::string> claim = words(h.dir.read("r/starting/explorer"));
  ASSERT_EQ(claim.size(), 3u);
  EXPECT_EQ(claim[0], std::to_string(first->pid()));
  EXPECT_EQ(claim[2], words(launch).at(0));

  size_t retries = 0;
  for (const auto& m : h.received("app.callTool")) {
    if (const json::Value* wait = m.get("params")->get("waitMs")) {
      EXPECT_EQ(wait->raw(), "120000");
      retries++;
    }
  }
  EXPECT_EQ(retries, 2u);
}

// What the call answers when the app does not come up: the engine still finds it not running
// after the start, or does not pass calls on to apps, or the app cannot be started at all.
struct notUpCase {
  std::string name;
  harness::appKind kind;
  std::string engineAfterStart;  // control members set once the call waits for the start
  std::string text;
};

// A failing case names itself in the test's output rather than as a dump of its bytes.
void PrintTo(const notUpCase& c, std::ostream* os) { *os << c.name; }

class NotUp : public ::testing::TestWithParam<notUpCase> {};

TEST_P(NotUp, TheCallGetsASentenceForTheUser) {
  const notUpCase& c = GetParam();
  harness h;
  h.allowThisProgram(true);
  h.appManifest("explorer", "Vozudazo", tools, {}, c.kind);
  auto router = h.start();
  router->send(callLine("1", "open_model", "{}", R"("t")"));
  if (!c.engineAfterStart.empty()) {
    ASSERT_EQ(progressFor(*router, R"("t")").get("message")->str(), starting);
    // The engine holds the retry until the app runs; it now runs, and the engine answers so.
    h.control(c.engineAfterStart);
  }
  json::Value r = replyTo(*router, "1");
  ASSERT_TRUE(r.get("result")) << json::encode(r);
  EXPECT_THAT(answerText(r), ::testing::MatchesRegex(c.text));
  EXPECT_TRUE(r.get("result")->get("isError")->boolean());
  size_t attempts = h.received("app.callTool").size();
  if (c.kind == harness::appKind::notExecutable) {
    EXPECT_EQ(attempts, 1u) << "nothing to try again";
    EXPECT_EQ(h.dir.read("r/starting/explorer"), "<missing>") << "a failed start gives its claim up";
    EXPECT_TRUE(withMethod(router->skipped, "notifications/progress").empty());
  } else {
    EXPECT_EQ(attempts, 2u);
  }
}

const std::string appRunsAndAnswers = R"({"apps":{"explorer":true},"answers":{"explorer/open_model":{"error":)";

INSTANTIATE_TEST_SUITE_P(
    AppStart, NotUp,
    ::testing::Values(
        notUpCase{"StillNotRunning", harness::appKind::stays,
                  appRunsAndAnswers + R"({"code":-32050,"message":"Vozudazo is not running"}}}})",
                  "Vozudazo did not start in 120 seconds, so open_model could not run\\. Open Vozudazo once, then call "
                  "again\\."},
        notUpCase{"NotPassedOn", harness::appKind::stays,
                  appRunsAndAnswers + R"({"code":-32601,"message":"unknown method"}}}})",
                  "open_model is not available yet: the engine service on this machine does not pass calls on to "
                  "Vozudazo\\. Update tovra\\."},
        notUpCase{"CannotStart", harness::appKind::notExecutable, "", "Could not start Vozudazo: .*Permission denied"}),
    [](const auto& info) { return info.param.name; });

TEST(AppStart, AnAppThatEndsAtOnceIsStartedAgainByTheNextCall) {
  harness h;
  h.allowThisProgram(true);
  h.appManifest("explorer", "Vozudazo", tools, {}, harness::appKind::exits);
  auto router = h.start();
  router->send(callLine("1", "open_model", "{}", "1"));
  std::string first = words(h.launched->next().value_or("<not started>")).at(0);
  ASSERT_TRUE(router->waitForLog("Vozudazo (pid " + first + ") ended before its start was over (<nil>); the next call starts it again\n"));
  EXPECT_EQ(h.dir.read("r/starting/explorer"), "<missing>");

  // The first call still waits for the app; the next one starts it again.
  router->send(callLine("2", "open_model", "{}", "2"));
  std::string second = words(h.launched->next().value_or("<not started>")).at(0);
  EXPECT_NE(second, first);
  ASSERT_FALSE(progressFor(*router, "2").isNull());
  EXPECT_EQ(count(router->errText(), "started Vozudazo (pid"), 2u);
  h.control(R"({"apps":{"explorer":true}})");
  EXPECT_EQ(answerText(replyTo(*router, "1")), "explorer ran open_model with the arguments {} for test_e2e.");
  EXPECT_EQ(answerText(replyTo(*router, "2")), "explorer ran open_model with the arguments {} for test_e2e.");
}

}  // namespace
}  // namespace tovra::e2e
