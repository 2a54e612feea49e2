// The engine double: what tests and the quick start rely on it to answer.
#include "dev-engine/dev_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "engine/peer.h"
#include "engine/pipe.h"
#include "os/files.h"
#include "support/router_process.h"
#include "support/temp_dir.h"

namespace tovra {
namespace {

using testing::enginePeer;

// Uses EXPECT because ASSERT needs a function that returns void. Bad text therefore fails the test
// but still gives back a value, and the caller carries on.
json::Value parsed(const std::string& text) {
  json::Value v;
  EXPECT_FALSE(json::parse(text, v)) << text;
  return v;
}

// Gives each test its own engine, running inside the test process on a home folder of its own.
// Tests steer it through control() and talk to it over real connections, so a change made by
// control() has to reach an engine that is already running.
class DevEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(engine->start()); }

  // A fresh client connection, driven by hand.
  std::unique_ptr<enginePeer> connect() {
    std::shared_ptr<byteStream> stream;
    Error err = dialPipe(engine->pipe(), std::chrono::seconds(5), stream);
    EXPECT_FALSE(err) << err.text();
    return std::make_unique<enginePeer>(stream);
  }
  // Sends a request and gives its reply (skipping notifications, which land in `notes`).
  json::Value ask(enginePeer& peer, std::string_view method, std::string_view params) {
    // Ids count up from 1 within a test, which lets expected texts name them, such as the token
    // "1" of a first call.
    int64_t id = ++nextID;
    peer.request(id, method, params);
    for (;;) {
      json::Value m = peer.readMessage();
      // A message with a method is taken as a notification, and it is kept in arrival order for
      // the test to look at.
      if (m.get("method")) {
        notes.push_back(m);
        continue;
      }
      // The next reply has to belong to this request. While an earlier request is open, ask()
      // works only if that one cannot be answered first.
      EXPECT_EQ(*m.get("id")->asInt64(), id);
      return m;
    }
  }
  // ASSERT ends only this helper when the update fails; the test that called it goes on, already
  // marked as failed.
  void control(const std::string& json) { ASSERT_FALSE(dev::updateControl(home, parsed(json))); }

  // The order of these members matters: home is built from dir and engine from home, and
  // destruction runs backwards, so the engine goes before its folder.
  testing::tempDir dir;
  std::string home = dir.at("sidecar");
  std::unique_ptr<dev::devEngine> engine = std::make_unique<dev::devEngine>(home);
  std::vector<json::Value> notes;
  // A test that picks ids by hand can move this forward to keep ask() clear of them.
  int64_t nextID = 0;
};

TEST_F(DevEngineTest, DescriptorHandshakeAndToolList) {
  json::Value d = parsed(dir.read("sidecar/sidecar.json"));
  // Clients find the engine through this file in its home, so the pipe written there must be the
  // one it really listens on.
  EXPECT_EQ(d.get("pipe")->str(), engine->pipe());
  EXPECT_EQ(engine->pipe(), home + "/sidecar.sock");

  auto peer = connect();
  json::Value hs = ask(*peer, "handshake", "{}");
  // The whole text is compared, so an added field or a changed key order fails here. The pid is
  // our own because the engine runs in this process.
  EXPECT_EQ(hs.get("result")->raw(),
            "{\"engine\":\"9.9.9-dev\",\"peer\":{\"signed\":false},\"pid\":" + std::to_string(::getpid()) +
                ",\"protocol\":\"0.33\"}");
  json::Value list = ask(*peer, "tools.list", "{}");
  std::vector<std::string> names;
  for (const auto& t : list.get("result")->get("tools")->items()) {
    names.push_back(t.get("name")->str());
    EXPECT_EQ(t.get("kind")->str(), "engine");
    EXPECT_EQ(t.get("inputSchema")->get("type")->str(), "object");
    EXPECT_FALSE(t.get("description")->str().empty());
  }
  // Comparing vectors checks the order of the tools as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"describe_model", "calculate", "sensitivity", "check_job", "cancel_job",
                                             "list_windows"}));

  // Tools from the control file replace the built-in list and are passed on as written, here
  // without a kind or a schema.
  control("{\"engine\":\"7.0.0\",\"tools\":[{\"name\":\"only\"}],\"signed\":true}");
  EXPECT_EQ(ask(*peer, "tools.list", "{}").get("result")->raw(), "{\"tools\":[{\"name\":\"only\"}]}");
  EXPECT_NE(ask(*peer, "handshake", "{}").get("result")->raw().find("\"engine\":\"7.0.0\",\"peer\":{\"signed\":true}"),
            std::string::npos);
  // This replaces the complete result, so even the tools key disappears.
  control("{\"toolsResult\":{}}");
  EXPECT_EQ(ask(*peer, "tools.list", "{}").get("result")->raw(), "{}");
  // The JSON-RPC code for a method that does not exist.
  EXPECT_EQ(ask(*peer, "nonsense", "{}").get("error")->get("code")->raw(), "-32601");
  EXPECT_EQ(engine->count("handshake"), 2);
}

TEST_F(DevEngineTest, SecondEngineForTheSameHomeIsRefused) {
  dev::devEngine second(home);
  // The fixture's engine is still serving this home, and the refusal must be this specific error
  // so that callers can tell it from other failures.
  EXPECT_TRUE(second.start().is(dev::errAlreadyServing));
}

TEST_F(DevEngineTest, SharedSlotsAreVersionedAndPersisted) {
  auto peer = connect();
  // A slot nobody has written reads as null at version 0, which is why a first put expects version
  // 0.
  EXPECT_EQ(ask(*peer, "shared.get", "{\"name\":\"tovra.agents\"}").get("result")->raw(),
            "{\"name\":\"tovra.agents\",\"value\":null,\"version\":0}");
  auto put = [&](std::string_view params) { return ask(*peer, "shared.put", params).get("result")->raw(); };
  EXPECT_EQ(put("{\"name\":\"tovra.agents\",\"value\":\"{\\\"agents\\\":[]}\",\"expectedVersion\":0,\"persist\":true}"),
            "{\"stored\":true,\"version\":1}");
  // The slot is at version 1 by now, so expecting 0 is out of date: nothing is stored, and the
  // reply gives the version to retry with.
  EXPECT_EQ(put("{\"name\":\"tovra.agents\",\"value\":\"{}\",\"expectedVersion\":0,\"persist\":true}"),
            "{\"stored\":false,\"version\":1}");
  // Versions are counted per slot, so this one starts at 1 too, whatever the other slot has
  // reached.
  EXPECT_EQ(put("{\"name\":\"scratch\",\"value\":\"x\",\"expectedVersion\":0,\"persist\":false}"),
            "{\"stored\":true,\"version\":1}");
  // The name is missing, which gives the JSON-RPC code for invalid parameters.
  EXPECT_EQ(ask(*peer, "shared.put", "{\"value\":1}").get("error")->get("code")->raw(), "-32602");

  // Another writer wins three times in a row.
  control("{\"putConflicts\":3}");
  for (int i = 0; i < 3; i++) {
    // Each put expects the right version and still loses, and the version moves on as if someone
    // else had stored: expecting 1 gives 2, then 2 gives 3, then 3 gives 4.
    EXPECT_EQ(put("{\"name\":\"tovra.agents\",\"value\":\"{}\",\"expectedVersion\":" + std::to_string(1 + i) +
                  ",\"persist\":true}"),
              "{\"stored\":false,\"version\":" + std::to_string(2 + i) + "}");
  }
  // The three conflicts are used up, so expecting 4 succeeds and makes version 5.
  EXPECT_EQ(put("{\"name\":\"tovra.agents\",\"value\":\"{\\\"agents\\\":[1]}\",\"expectedVersion\":4,\"persist\":true}"),
            "{\"stored\":true,\"version\":5}");

  // Kept across a restart; the slot stored without "persist" is not.
  engine->stop();
  // The old engine was stopped first because a second one for the same home is refused while the
  // first is serving.
  engine = std::make_unique<dev::devEngine>(home);
  ASSERT_FALSE(engine->start());
  // The earlier connection belonged to the stopped engine, so a new one is needed.
  peer = connect();
  EXPECT_EQ(ask(*peer, "shared.get", "{\"name\":\"tovra.agents\"}").get("result")->raw(),
            "{\"name\":\"tovra.agents\",\"value\":\"{\\\"agents\\\":[1]}\",\"version\":5}");
  // Version 0 means the slot is unknown again, not merely emptied.
  EXPECT_EQ(ask(*peer, "shared.get", "{\"name\":\"scratch\"}").get("result")->get("version")->raw(), "0");
}

TEST_F(DevEngineTest, ConcurrentPutsStoreExactlyOnePerVersion) {
  constexpr int writers = 8;
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int w = 0; w < writers; w++) {
    // Each writer has a connection of its own, so all of them can use request id 1. They all
    // expect version 0, and only the first put handled can still find it.
    threads.emplace_back([&, w] {
      std::shared_ptr<byteStream> stream;
      // Inside a thread's lambda ASSERT leaves just that lambda; the count after the joins then
      // shows the missing writer only if no other one stored.
      ASSERT_FALSE(dialPipe(engine->pipe(), std::chrono::seconds(5), stream));
      enginePeer peer(stream);
      peer.request(1, "shared.put", "{\"name\":\"s\",\"value\":" + std::to_string(w) + ",\"expectedVersion\":0}");
      if (peer.readMessage().get("result")->get("stored")->boolean()) stored++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 1);
}

TEST_F(DevEngineTest, ScriptedAnswersNotificationsAndCancellation) {
  // An entry under answers scripts the tool of that name: a result with notifications sent ahead
  // of it, a delay in milliseconds, or an error.
  control(R"({"answers":{"calculate":{"text":"scripted","files":["/r.json"],"figures":{"a":1},
    "notify":[{"method":"$/progress","params":{"value":{"done":1,"total":2}}},{"method":"$/log","params":{"text":"a\nb"}},
              {"method":"$/queue","params":{"message":"behind 2"}}],"tokenAsString":true},
    "sensitivity":{"delayMs":600000},
    "describe_model":{"error":{"code":-32000,"message":"The model is locked.","data":{"x":1}}}}})");
  auto peer = connect();
  json::Value r = ask(*peer, "tools.call", "{\"name\":\"calculate\",\"arguments\":{},\"answerWithinMs\":40000}");
  // The scripting keys notify and tokenAsString steer the engine and must not leak into the
  // result.
  EXPECT_EQ(r.get("result")->raw(), "{\"text\":\"scripted\",\"files\":[\"/r.json\"],\"figures\":{\"a\":1}}");
  ASSERT_EQ(notes.size(), 3u);
  // The script gives only the value; the engine adds the token, which is the id of the call, 1,
  // written as a string because of tokenAsString.
  EXPECT_EQ(notes[0].get("params")->raw(), "{\"token\":\"1\",\"value\":{\"done\":1,\"total\":2}}");
  EXPECT_EQ(notes[1].get("method")->str(), "$/log");
  EXPECT_EQ(notes[2].get("params")->get("message")->str(), "behind 2");

  r = ask(*peer, "tools.call", "{\"name\":\"describe_model\",\"arguments\":{}}");
  // Code, message and data come through unchanged, but data now stands before message, unlike in
  // the script.
  EXPECT_EQ(r.get("error")->raw(), "{\"code\":-32000,\"data\":{\"x\":1},\"message\":\"The model is locked.\"}");

  // A slow call is cancelled; it is still answered, with -32800, and other calls go on meanwhile.
  peer->request(10, "tools.call", "{\"name\":\"sensitivity\",\"arguments\":{}}");
  // Request 10 is held for 600000 ms, so this reply arrives first and ask() can be used while 10
  // is open.
  EXPECT_EQ(ask(*peer, "shared.get", "{\"name\":\"n\"}").get("result")->get("version")->raw(), "0");
  peer->send("{\"jsonrpc\":\"2.0\",\"method\":\"$/cancelRequest\",\"params\":{\"id\":10}}");
  // The reply to the cancelled call has to come now and not when its ten minutes are over.
  json::Value cancelled = peer->readMessage();
  EXPECT_EQ(cancelled.get("id")->raw(), "10");
  EXPECT_EQ(cancelled.get("error")->get("code")->raw(), "-32800");
}

// The threads of this process, or -1 where the system does not tell.
int threadCount() {
  std::string status;
  if (readFile("/proc/self/status", status)) return -1;
  // The newline ties the match to the start of a line.
  size_t at = status.find("\nThreads:");
  // The 9 skips the newline and "Threads:", 1 + 8 characters, and atoi passes over the white space
  // before the number.
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

TEST_F(DevEngineTest, HeldCallsWaitWithoutAThreadEachUntilEnoughCame) {
  // A call with hold waits until that many calls to the tool are waiting, and then they are all
  // answered.
  control(R"({"answers":{"calculate":{"text":"held","hold":300},"describe_model":{"text":"at once","hold":1}}})");
  auto peer = connect();
  const std::string held = R"({"name":"calculate","arguments":{}})";
  int threadsBefore = threadCount();
  // One call short of 300, so none of them may be answered yet.
  for (int id = 1; id <= 299; id++) peer->request(id, "tools.call", held);
  // The engine handles a connection's messages in order: this answer comes after all 299 wait.
  nextID = 1000;
  // With hold at 1 the call itself is enough, so it is answered at once. Its id is 1001, clear of
  // the ids 1 to 301 used by hand.
  EXPECT_EQ(ask(*peer, "tools.call", R"({"name":"describe_model","arguments":{}})").get("result")->raw(),
            R"({"text":"at once"})");
  if (threadsBefore > 0) {
    // A thread for each waiting call would add 299; the margin of 5 allows for a few that have
    // nothing to do with the calls.
    EXPECT_LT(threadCount(), threadsBefore + 5);
  }

  // A cancelled call is answered at once and no longer counts.
  peer->send(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":7}})");
  json::Value cancelled = peer->readMessage();
  EXPECT_EQ(cancelled.get("id")->raw(), "7");
  EXPECT_EQ(cancelled.get("error")->get("code")->raw(), "-32800");
  // Cancelling 7 left 298 waiting. This call makes 299 and the next one 300, which releases them
  // all; had 7 still counted, this one would have released them too early.
  peer->request(300, "tools.call", held);
  peer->request(301, "tools.call", held);
  // The held calls must be answered in the order they came, with 7 left out because it already has
  // its reply.
  for (int id = 1; id <= 301; id++) {
    if (id == 7) continue;
    json::Value r = peer->readMessage();
    ASSERT_EQ(r.get("id")->raw(), std::to_string(id));
    EXPECT_EQ(r.get("result")->raw(), R"({"text":"held"})");
  }
}

TEST_F(DevEngineTest, AppsRunOnlyWhenToldAndOldEnginesDoNotKnowAppCalls) {
  auto peer = connect();
  // The closing brace is left off so that each use can add further fields before ending the
  // object.
  const std::string call = "{\"app\":\"explorer\",\"tool\":\"open_model\",\"arguments\":{\"path\":\"/m\"},"
                           "\"caller\":{\"name\":\"Claude\"},\"answerWithinMs\":40000";
  json::Value r = ask(*peer, "app.callTool", call + "}");
  // Without waitMs a call to an app that is not running fails immediately.
  EXPECT_EQ(r.get("error")->raw(), "{\"code\":-32050,\"message\":\"explorer is not running\"}");

  // With "waitMs" it waits for the app, which the control file then starts.
  peer->request(50, "app.callTool", call + ",\"waitMs\":120000}");
  // The count is 2 because the failed call above was the first. Waiting for it makes sure the app
  // starts while this call is pending and not before it arrives.
  ASSERT_TRUE(engine->waitForCount("app.callTool", 2));
  control("{\"apps\":{\"explorer\":true}}");
  r = peer->readMessage();
  EXPECT_EQ(r.get("result")->get("text")->str(),
            "explorer ran open_model with the arguments {\"path\":\"/m\"} for Claude.");

  control("{\"old\":true}");
  // An old engine does not know the method at all, so the code is -32601 and not the -32050 of an
  // app that is not running.
  EXPECT_EQ(ask(*peer, "app.callTool", call + "}").get("error")->get("code")->raw(), "-32601");
}

TEST_F(DevEngineTest, LongCallsGoOnAsJobs) {
  // The work takes 300 ms but the call below allows only 10 ms for an answer, so it gets a running
  // job instead of the text.
  control("{\"answers\":{\"calculate\":{\"text\":\"all done\",\"runMs\":300}}}");
  auto peer = connect();
  json::Value r = ask(*peer, "tools.call", "{\"name\":\"calculate\",\"arguments\":{},\"answerWithinMs\":10}");
  EXPECT_EQ(r.get("result")->get("job")->raw(), "{\"id\":1,\"state\":\"running\"}");
  // The wait of up to 30 seconds amply covers the 300 ms, so the reply carries the finished text
  // together with the job's final state.
  r = ask(*peer, "tools.call", "{\"name\":\"check_job\",\"arguments\":{\"job\":1,\"waitSeconds\":30}}");
  EXPECT_EQ(r.get("result")->raw(), "{\"text\":\"all done\",\"job\":{\"id\":1,\"state\":\"done\"}}");
  r = ask(*peer, "tools.call", "{\"name\":\"cancel_job\",\"arguments\":{\"job\":1}}");
  EXPECT_EQ(r.get("result")->get("text")->str(), "Job 1 (calculate) was cancelled; files it already wrote stay.");
  // Only job 1 was ever made here, so 2 is unknown.
  r = ask(*peer, "tools.call", "{\"name\":\"check_job\",\"arguments\":{\"job\":2}}");
  EXPECT_EQ(r.get("error")->get("message")->str(), "There is no job 2.");
}

TEST_F(DevEngineTest, Misbehaviour) {
  // Each letter is a tool that breaks the protocol in its own way: raw bytes on the wire, a framed
  // body that is not JSON, a notice of replacement, a dropped connection and a refusal.
  control(R"({"answers":{"a":{"wire":"Content-Length: x\r\n\r\n"},"b":{"body":"not json"},
    "c":{"replaced":true,"text":"c"},"d":{"close":true},"e":{"refuse":"not today"}}})");
  auto call = [](std::string_view tool) {
    return "{\"name\":\"" + std::string(tool) + "\",\"arguments\":{}}";
  };
  auto peer = connect();
  peer->request(1, "tools.call", call("a"));
  EXPECT_EQ(peer->readBody(), "");  // "x" counts as 0: an empty body
  peer->request(2, "tools.call", call("b"));
  // Read as a plain body because parsing it as a message could not work.
  EXPECT_EQ(peer->readBody(), "not json");
  peer->request(3, "tools.call", call("c"));
  // The notice comes before the reply, and the same connection still delivers the result
  // afterwards.
  EXPECT_EQ(peer->readMessage().get("method")->str(), "$/engineReplaced");
  EXPECT_EQ(peer->readMessage().get("result")->get("text")->str(), "c");
  peer->request(4, "tools.call", call("d"));
  // Reading nothing up to the end shows that the connection closed without even part of a reply.
  EXPECT_EQ(peer->readToEnd(), "");

  peer = connect();
  peer->request(5, "tools.call", call("e"));
  // The token is the id of the refused request, which lets a client match the refusal to its call.
  EXPECT_EQ(peer->readMessage().get("params")->raw(), "{\"reason\":\"not today\",\"token\":5}");
  EXPECT_EQ(peer->readToEnd(), "");

  // Refusing every connection at its first request.
  control("{\"refuse\":\"this router is not signed\"}");
  peer = connect();
  peer->request(6, "handshake", "{}");
  EXPECT_EQ(peer->readMessage().get("params")->raw(), "{\"reason\":\"this router is not signed\",\"token\":6}");
  EXPECT_EQ(peer->readToEnd(), "");
  // The first connection, one after d closed it and one after e was refused make three.
  EXPECT_EQ(engine->connections(), 3);
}

TEST_F(DevEngineTest, DefaultModelTools) {
  // The content is never a real model; the file only has to exist, as the missing-file case below
  // shows.
  std::string model = dir.write("garden.cmpx", "any");
  // In the second case both values of rain have weight 0, so no state of the model fits the
  // evidence.
  std::string cases = dir.write("cases.json", R"([
    {"id":"wet lawn","observations":[{"node":"grass_wet","network":"garden","entries":[{"value":"yes","weight":1}]}]},
    {"id":"impossible","observations":[{"node":"rain","entries":[{"value":"yes","weight":0},{"value":"no","weight":0}]}]}
  ])");
  auto peer = connect();
  json::Value r = ask(*peer, "tools.call", "{\"name\":\"calculate\",\"arguments\":{\"path\":\"" + model +
                                               "\",\"cases\":\"" + cases + "\"}}");
  const json::Value* result = r.get("result");
  // The result is dereferenced below, so a missing one must stop the test here, with the raw reply
  // shown.
  ASSERT_NE(result, nullptr) << r.raw();
  // P(rain | grass wet) = 0.16038 / 0.44838
  EXPECT_NE(result->get("text")->str().find("- wet lawn: Grass wet is yes with 100.0%, Rain is yes with 35.8%"),
            std::string::npos)
      << result->get("text")->str();
  // An impossible case gets its own line in the text and does not fail the whole call.
  EXPECT_NE(result->get("text")->str().find("- impossible: the evidence is impossible"), std::string::npos);
  std::string file = result->get("files")->items()[0].str();
  EXPECT_TRUE(exists(file));
  EXPECT_NE(result->get("text")->str().find(file), std::string::npos);

  r = ask(*peer, "tools.call", "{\"name\":\"describe_model\",\"arguments\":{\"path\":\"" + model + "\"}}");
  EXPECT_TRUE(exists(r.get("result")->get("image")->str()));
  EXPECT_EQ(r.get("result")->get("view")->get("file")->str(), model);

  struct testCase {
    // The messages are compared word for word. The cases run from a missing path through a
    // relative one and one with no file to an unknown node and an unknown tool.
    std::string call, message;
  } errors[] = {
      {"{\"name\":\"describe_model\",\"arguments\":{}}",
       "describe_model needs the argument path: the absolute path of a model file."},
      {"{\"name\":\"calculate\",\"arguments\":{\"path\":\"garden.cmpx\"}}",
       "The path garden.cmpx is not absolute; give the model file's absolute path."},
      {"{\"name\":\"calculate\",\"arguments\":{\"path\":\"" + dir.at("none.cmpx") + "\"}}",
       "There is no model file at " + dir.at("none.cmpx") + "."},
      {"{\"name\":\"sensitivity\",\"arguments\":{\"path\":\"" + model + "\",\"target\":\"Snow\"}}",
       "There is no node \"Snow\" in garden.cmpx."},
      {"{\"name\":\"no_such_tool\",\"arguments\":{}}", "There is no tool \"no_such_tool\"."},
  };
  for (const auto& e : errors) {
    r = ask(*peer, "tools.call", e.call);
    ASSERT_NE(r.get("error"), nullptr) << r.raw();
    EXPECT_EQ(r.get("error")->get("message")->str(), e.message);
  }
  // The target is given by its id, grass_wet, while the answer uses the readable name. Sprinkler,
  // with a span of 66.7 points, is listed before Rain with 44.2.
  r = ask(*peer, "tools.call", "{\"name\":\"sensitivity\",\"arguments\":{\"path\":\"" + model + "\",\"target\":\"grass_wet\"}}");
  EXPECT_EQ(r.get("result")->get("text")->str(),
            "What moves Grass wet = yes most:\n- Sprinkler moves it between 23.4% and 90.1%.\n- Rain moves it between "
            "36.0% and 80.2%.");
}

TEST(DevEngineSocket, LongHomesGetAShortSocketPath) {
  // This home has 125 characters, and with /sidecar.sock it would come to 138, more than a Unix
  // socket address can hold.
  std::string longHome = "/tmp/" + std::string(120, 'h');
  std::string path = dev::socketPathFor(longHome);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(path.rfind("/tmp/tovra-dev-engine-", 0), 0u);
  EXPECT_LE(path.size(), maxSocketPath());
  // Two long homes must not share a socket, even when they differ by a single last letter.
  EXPECT_NE(path, dev::socketPathFor(longHome + "x"));
  EXPECT_EQ(dev::socketPathFor("/h"), "/h/sidecar.sock");
}

TEST(DevEngineProgram, ControlCommandAndUsage) {
  testing::tempDir dir;
  // Runs the built program and not the class, so argument handling and exit codes are covered as
  // well.
  auto run = testing::runProgram({"control", "--home", dir.path(), "{\"apps\":{\"explorer\":true}}"}, {}, "",
                                 TOVRA_DEV_ENGINE_BIN);
  EXPECT_EQ(run.code, 0) << run.err;
  run = testing::runProgram({"control", "--home", dir.path(), "{\"old\":true}"}, {}, "", TOVRA_DEV_ENGINE_BIN);
  // Both keys are there, so the second command was merged into the control file and did not
  // overwrite the first.
  json::Value control = parsed(dir.read("control.json"));
  EXPECT_TRUE(control.get("apps")->get("explorer")->boolean());
  EXPECT_TRUE(control.get("old")->boolean());
  // The argument is valid JSON but an array, and control settings have to be an object.
  run = testing::runProgram({"control", "--home", dir.path(), "[1]"}, {}, "", TOVRA_DEV_ENGINE_BIN);
  EXPECT_EQ(run.code, 2);
  run = testing::runProgram({"--help"}, {}, "", TOVRA_DEV_ENGINE_BIN);
  EXPECT_EQ(run.code, 0);
  EXPECT_NE(run.out.find("usage: tovra-dev-engine"), std::string::npos);
  run = testing::runProgram({"stray"}, {}, "", TOVRA_DEV_ENGINE_BIN);
  EXPECT_EQ(run.code, 2);
}

}  // namespace
}  // namespace tovra
