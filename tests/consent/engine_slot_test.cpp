// The consent records and the keeper against the engine double, over a real socket with the
// router's own engine client.
#include <gtest/gtest.h>

#include "consent/consent.h"
#include "dev-engine/dev_engine.h"
#include "engine/pipe.h"
#include "engine/sidecar_client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;

// Members are destroyed in reverse order: the client first, then the engine it talks to, then the
// engine's directory. Keep them in this order.
class EngineSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(engine.start());
    client = std::make_unique<sidecarClient>(
        [this](std::shared_ptr<byteStream>& out) { return dialPipe(engine.pipe(), 10s, out); });
  }

  // The document as the engine keeps it.
  std::string stored() {
    std::string result;
    json::Value params = json::Value::map();
    params.set("name", "tovra.agents");
    EXPECT_FALSE(client->call({}, "shared.get", params, nullptr, result));
    json::Value v;
    EXPECT_FALSE(json::parse(result, v));
    // The slot's value is a string that holds the JSON document, so it is returned as text; an
    // absent or non-string value gives "null".
    const json::Value* value = v.get("value");
    return value && value->isString() ? value->str() : "null";
  }

  // Replaces the whole state with what the document parses to, so unknown members have to survive
  // this write before a test can check a later one.
  void put(const std::string& document) {
    consentSlot slot(*client);
    slot.update([&](consentState& state) {
      EXPECT_FALSE(readConsentState(document, state));
      return true;
    });
  }

  testing::tempDir home;
  dev::devEngine engine{home.path()};
  std::unique_ptr<sidecarClient> client;
};

// `calls` counts how often the mutation runs, which is more than once when a write conflicts; the
// counter must outlive the returned mutation.
consentMutation addRecord(const agentInfo& who, int* calls = nullptr) {
  return [who, calls](consentState& state) {
    if (calls) (*calls)++;
    agentRecord r;
    // Only the identity part is copied; the answer stays unset and is written as "allowed":null.
    static_cast<agentInfo&>(r) = who;
    state.Agents.push_back(r);
    return true;
  };
}

TEST_F(EngineSlot, NeverWrittenThenWrittenOnce) {
  consentSlot slot(*client);
  consentState state;
  int64_t version = -1;
  ASSERT_FALSE(slot.read({}, state, version));
  EXPECT_TRUE(state.Agents.empty());
  EXPECT_FALSE(state.Enabled);

  slot.update(addRecord(agentInfo{"/Applications/Foo.app", "Foo", "Foo Ltd", "", ""}));
  EXPECT_EQ(stored(), R"({"agents":[{"path":"/Applications/Foo.app","name":"Foo","publisher":"Foo Ltd","allowed":null}]})");
  auto puts = engine.received("shared.put");
  ASSERT_EQ(puts.size(), 1u);
  const json::Value* params = puts[0].get("params");
  ASSERT_NE(params, nullptr);
  // The put must carry the version that the read above gave, and the document as a JSON string
  // inside JSON, hence the escaped quotes.
  EXPECT_EQ(params->raw(),
            R"({"expectedVersion":)" + std::to_string(version) +
                R"(,"name":"tovra.agents","persist":true,"value":"{\"agents\":[{\"path\":\"/Applications/Foo.app\",)"
                R"(\"name\":\"Foo\",\"publisher\":\"Foo Ltd\",\"allowed\":null}]}"})");
}

TEST_F(EngineSlot, ConflictsAreRetriedThenGivenUp) {
  ASSERT_FALSE(dev::updateControl(home.path(), json::Value::map().set("putConflicts", 3)));
  int calls = 0;
  consentSlot slot(*client);
  slot.update(addRecord(agentInfo{"/a", "A", "", "", ""}, &calls));
  // Three refused puts and one accepted make 4 runs. Each run must start from a state without the
  // previous attempt's record, or /a would be stored four times.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(engine.count("shared.put"), 4);
  EXPECT_EQ(stored(), R"({"agents":[{"path":"/a","name":"A","allowed":null}]})");

  testing::logCapture log;
  // Eight conflicts use up all eight attempts, so /b is dropped with one log line and the stored
  // document still holds only /a.
  ASSERT_FALSE(dev::updateControl(home.path(), json::Value::map().set("putConflicts", 8)));
  calls = 0;
  slot.update(addRecord(agentInfo{"/b", "B", "", "", ""}, &calls));
  EXPECT_EQ(calls, 8);
  EXPECT_EQ(log.count("gave up writing tovra.agents: it kept changing"), 1) << log.text();
  EXPECT_EQ(stored(), R"({"agents":[{"path":"/a","name":"A","allowed":null}]})");
}

TEST_F(EngineSlot, UnknownMembersSurviveTheKeeper) {
  put(R"({"enabled":true,"agents":[{"path":"/Applications/Foo.app","name":"Foo","publisher":"Foo Ltd","allowed":true,)"
      R"("color":"blue"}],"theme":{"dark":true}})");
  consent::settings s;
  s.identify = [](std::string_view) { return agentInfo{"/Applications/Foo.app", "FOO", "Foo Ltd", "", ""}; };
  // The dialog denies, so check can allow only through the stored "allowed":true, while
  // "results":false below comes from this answer. The stored name "Foo" also wins over "FOO".
  s.showDialog = [&](std::string_view, std::string_view) { return answerDeny; };
  {
    // Leaving this scope destroys the keeper; the results answer must have reached the engine by
    // then, because stored() runs right after.
    consent keeper(*client, s);
    EXPECT_TRUE(keeper.check({}).Allowed);
    // The results dialog runs in the background; its answer is recorded when it ends.
    keeper.figuresText({}, "[1]", "Place.");
  }
  EXPECT_EQ(stored(),
            R"({"agents":[{"allowed":true,"color":"blue","name":"Foo","path":"/Applications/Foo.app",)"
            R"("publisher":"Foo Ltd","results":false}],"enabled":true,"theme":{"dark":true}})");
}

TEST_F(EngineSlot, TwoRoutersShareTheUsersAnswer) {
  agentInfo script{"/usr/bin/node", "server.js", "", "/srv/mcp/server.js", "Node.js"};
  std::mutex mu;
  std::condition_variable cv;
  bool shown = false, answered = false;
  consent::settings first;
  first.identify = [&](std::string_view) { return script; };
  first.showDialog = [&](std::string_view, std::string_view) {
    std::unique_lock<std::mutex> lock(mu);
    shown = true;
    cv.notify_all();
    // The wait gives up mu while blocked, so the test thread can see `shown` and later set
    // `answered`.
    cv.wait(lock, [&] { return answered; });
    return answerAllow;
  };
  first.consentPoll = 5ms;
  consent::settings second = first;
  int secondDialogs = 0;
  second.showDialog = [&](std::string_view, std::string_view) {
    secondDialogs++;
    return answerDeny;
  };
  second.identify = [&](std::string_view) {
    agentInfo sameScript = script;
    // The record has to match on the script, since the runtime paths differ; otherwise b would
    // open its own dialog and be denied.
    sameScript.Path = "/opt/node/bin/node";  // another runtime, the same script
    return sameScript;
  };

  consent a(*client, first);
  consent b(*client, second);
  consentVerdict va, vb;
  std::thread ta([&] { va = a.check({}); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // a must have its dialog open before b starts, or b could be the one that asks.
    cv.wait(lock, [&] { return shown; });
  }
  // Taken before b starts: three reads beyond this count show that b keeps coming back to the
  // slot.
  int64_t readsBefore = engine.count("shared.get");
  std::thread tb([&] { vb = b.check({}); });
  // The second router is polling the slot while the first one's dialog is open.
  EXPECT_TRUE(engine.waitForCount("shared.get", readsBefore + 3));
  {
    std::lock_guard<std::mutex> lock(mu);
    answered = true;
  }
  cv.notify_all();
  ta.join();
  tb.join();
  EXPECT_TRUE(va.Allowed);
  EXPECT_TRUE(vb.Allowed);
  EXPECT_EQ(secondDialogs, 0);
}

TEST_F(EngineSlot, EngineErrorsRefuseWithTheirText) {
  ASSERT_FALSE(dev::updateControl(home.path(), json::Value::map().set("refuse", "the engine is shutting down")));
  consent::settings s;
  s.identify = [](std::string_view) { return agentInfo{"/a", "A", "", "", ""}; };
  s.showDialog = [](std::string_view, std::string_view) { return answerAllow; };
  std::string result;
  // A direct call gives the error as the client words it, which the verdict must repeat exactly.
  Error direct = client->call({}, "shared.get", json::Value::map().set("name", "tovra.agents"), nullptr, result);
  ASSERT_TRUE(direct);
  consent keeper(*client, s);
  consentVerdict v = keeper.check({});
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.Text, direct.text());
  EXPECT_NE(v.Text.find("the engine is shutting down"), std::string::npos) << v.Text;
}

}  // namespace
}  // namespace tovra
