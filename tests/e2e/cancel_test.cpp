// Cancelling tool calls through the real router: while the engine works on the call, and while
// the call waits for the user's answer to the consent dialog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "harness.h"

namespace tovra::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The replies among the messages whose id has exactly this text.
size_t repliesTo(const std::vector<json::Value>& messages, const std::string& id) {
  size_t n = 0;
  for (const auto& m : messages) {
    const json::Value* got = m.get("id");
    if (got && got->raw() == id) n++;
  }
  return n;
}

// Reads messages until the progress notification with this token has come.
bool awaitProgress(testing::routerProcess& router, const std::string& token) {
  for (size_t seen = 0;;) {
    for (; seen < router.skipped.size(); seen++) {
      const json::Value& m = router.skipped[seen];
      const json::Value* params = m.get("params");
      if (params && params->get("progressToken") && params->get("progressToken")->raw() == token) return true;
    }
    json::Value v = router.readMessage();
    if (v.isNull()) return false;
    router.skipped.push_back(std::move(v));
  }
}

std::string cancelLine(const std::string& id, const std::string& reason) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + R"(,"reason":")" +
         reason + R"("}})";
}

TEST(Cancel, WhileTheEngineWorksOnTheCall) {
  harness h;
  h.allowThisProgram(true);
  // calculate would run past the call's time and answer with a job after 40 s; sensitivity
  // answers a little later than the cancellation is sent.
  h.engineSettings(R"({"answers":{
    "calculate":{"notify":[{"method":"$/progress","params":{"value":{"progress":1,"message":"working"}}}],"runMs":100000,"text":"not before 40 s"},
    "sensitivity":{"notify":[{"method":"$/progress","params":{"value":1}}],"runMs":1000,"text":"sensitivity done"}}})");
  auto router = h.start();
  harness::initialize(*router);

  // The number 7 and the text "7" are different requests.
  router->send(callLine("7", "calculate", "{}", R"("number")"));
  router->send(callLine(R"("7")", "sensitivity", "{}", R"("text")"));
  ASSERT_TRUE(awaitProgress(*router, R"("number")"));
  ASSERT_TRUE(awaitProgress(*router, R"("text")"));
  router->send(cancelLine("7", "the user pressed stop"));

  ASSERT_TRUE(router->waitForLog("tools/call calculate took "));
  EXPECT_TRUE(router->waitForLog("call 7 cancelled by the agent (the user pressed stop)\n"));
  std::smatch m;
  std::string log = router->errText();
  EXPECT_TRUE(std::regex_search(log, m, std::regex(R"(tools/call calculate took \d+ ms \(error true, cancelled true\)\n)")))
      << log;
  json::Value other = replyTo(*router, R"("7")");
  EXPECT_EQ(other.get("result")->get("content")->items().at(0).get("text")->str(), "sensitivity done");

  // A later call goes over the same connection, after the cancellation: once it is answered,
  // the engine has read everything the router sent before.
  router->send(callLine("8", "describe_model", "{}"));
  replyTo(*router, "8");
  router->request("9", "ping");
  EXPECT_EQ(repliesTo(router->skipped, "7"), 0u) << "a cancelled call is never answered";

  auto cancels = h.received("$/cancelRequest");
  ASSERT_EQ(cancels.size(), 1u);
  std::string engineID;
  for (const auto& call : h.received("tools.call")) {
    if (call.get("params")->get("name")->str() == "calculate") engineID = call.get("id")->raw();
  }
  EXPECT_EQ(json::encode(cancels[0]),
            R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":)" + engineID + "}}");

  // Cancelling what is no longer in flight does nothing.
  router->send(cancelLine("7", "again"));
  router->send(cancelLine(R"("7")", "too late"));
  router->closeInput();
  EXPECT_EQ(router->restOfOutput(), "");
  EXPECT_EQ(router->wait(), 0);
  EXPECT_THAT(router->errText(), ::testing::Not(HasSubstr("(again)")));
  EXPECT_THAT(router->errText(), ::testing::Not(HasSubstr("(too late)")));
  EXPECT_EQ(h.received("$/cancelRequest").size(), 1u);
}

TEST(Cancel, WhileTheCallWaitsForTheUsersConsent) {
  harness h;
  // Nothing decided for this program: the router asks with a dialog, which nobody answers.
  startSignal shown(h.dir.at("dialog-shown"));
  auto router = h.start(h.unansweredDialog(shown));
  harness::initialize(*router);

  router->send(callLine("1", "calculate", "{}", R"("p")"));
  ASSERT_TRUE(shown.next()) << "no dialog";
  EXPECT_TRUE(router->waitForLog("asking the user to allow test_e2e (not signed by a publisher)"));
  router->send(cancelLine("1", "gave up"));
  ASSERT_TRUE(router->waitForLog("tools/call calculate took "));
  std::smatch m;
  std::string log = router->errText();
  EXPECT_TRUE(std::regex_search(log, m, std::regex(R"(tools/call calculate took \d+ ms \(error true, cancelled true\)\n)")))
      << log;
  router->request("2", "ping");
  EXPECT_EQ(repliesTo(router->skipped, "1"), 0u);
  EXPECT_TRUE(withMethod(router->skipped, "notifications/progress").empty());

  // The dialog is still open: its question is recorded as asked, and nothing is decided.
  json::Value doc = parsed(h.consentDocument());
  ASSERT_EQ(doc.get("agents")->items().size(), 1u) << h.consentDocument();
  const json::Value& record = doc.get("agents")->items()[0];
  EXPECT_EQ(record.get("path")->str(), harness::selfPath());
  EXPECT_TRUE(record.get("allowed") == nullptr || record.get("allowed")->isNull()) << record.raw();
  EXPECT_EQ(record.get("decidedAt"), nullptr);
  EXPECT_THAT(record.get("askedAt")->str(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
  EXPECT_TRUE(h.received("tools.call").empty()) << "a call without consent never reaches the engine";

  router->closeInput();
  EXPECT_EQ(router->restOfOutput(), "");
  EXPECT_EQ(router->wait(), 0);
}

// The AI app goes (its end of standard input) while a call waits for the user's answer: the
// dialog leaves the screen with the router, and its ask mark goes too, so that the next router
// asks at once instead of waiting for a dialog that belongs to nobody.
TEST(Cancel, TheEndOfInputClosesTheDialogAndClearsItsMark) {
  harness h;
  startSignal shown(h.dir.at("dialog-shown"));
  auto router = h.start(h.unansweredDialog(shown));
  harness::initialize(*router);
  router->send(callLine("1", "calculate"));
  int dialog = std::atoi(shown.next().value_or("0").c_str());
  ASSERT_GT(dialog, 0) << "no dialog";
  ASSERT_TRUE(router->waitForLog("asking the user to allow test_e2e"));
  ASSERT_TRUE(h.consentDocument().find("askedAt") != std::string::npos) << h.consentDocument();

  router->closeInput();
  router->restOfOutput();
  EXPECT_EQ(router->wait(), 0);
  EXPECT_TRUE(awaitEnd(dialog, 5s)) << "the dialog outlived the router";
  json::Value doc = parsed(h.consentDocument());
  ASSERT_EQ(doc.get("agents")->items().size(), 1u) << h.consentDocument();
  const json::Value& record = doc.get("agents")->items()[0];
  EXPECT_EQ(record.get("askedAt"), nullptr) << record.raw();
  EXPECT_TRUE(record.get("allowed") == nullptr || record.get("allowed")->isNull()) << record.raw();
  EXPECT_THAT(router->errText(), HasSubstr("the user's answer for test_e2e (not signed by a publisher): 0\n"));
}

}  // namespace
}  // namespace tovra::e2e
