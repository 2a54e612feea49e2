// The server in-process: the engine's tool list arriving at different moments of a session.
#include "mcp/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tovra {
namespace {

using testing::logCapture;
using testing::tempDir;

// Keeps the server's listener; the server reaches no engine service in these tests.
class listenerOnly : public engineClient {
 public:
  // Fails at once, so a test that reached the engine by mistake would get an error and not wait.
  Error call(const cancelToken&, std::string_view, const json::Value&, const progressFn&, std::string&) override {
    return Error("no engine service here");
  }
  void setToolsListener(toolsListener l) override { listener = std::move(l); }
  // Public so that a test can call it directly, playing the engine that announces a version and a
  // tool list.
  toolsListener listener;
};

// The server writes into a pipe that the test reads back on the same thread. A test feeds it from
// two sides, with handle() as the app and engine.listener as the engine, and then looks at
// lines().
class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    srv = std::make_unique<server>(fds[1], dir.path(), engine);
    // The server has to register its listener while it is constructed, as the tests call it right
    // after this.
    ASSERT_TRUE(engine.listener);
  }
  void TearDown() override {
    // The server goes first, while the descriptor it writes to is still open.
    srv.reset();
    close(fds[0]);
    close(fds[1]);
  }
  // Every whole line written so far.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    pollfd p{fds[0], POLLIN, 0};
    // The zero timeout takes what is already in the pipe and returns. Without the poll, a read of
    // the empty pipe would block, since the write end stays open in this process.
    while (poll(&p, 1, 0) > 0) {
      char buf[65536];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
    }
    // Takes whole lines and drops their line breaks. A tail without one stays in pending for the
    // next call: "a\nbc" gives "a" and keeps "bc".
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      out.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    return out;
  }
  void handle(const std::string& line) {
    rpcMessage m;
    // A failed assertion leaves only this helper, and the calling test goes on.
    ASSERT_FALSE(decodeMessage(line, m));
    srv->handle(m);
  }
  // Writes the engine's list with the names in the order given, since the order is part of what is
  // compared. Names are not escaped. No names give "[]".
  static std::string tools(std::initializer_list<const char*> names) {
    std::string out = "[";
    for (const char* n : names) {
      if (out.size() > 1) out += ",";
      out += std::string(R"({"name":")") + n + R"(","description":"d","inputSchema":{"type":"object"},"kind":"engine"})";
    }
    return out + "]";
  }

  tempDir dir;
  int fds[2];
  listenerOnly engine;
  std::unique_ptr<server> srv;
  std::string pending;
};

const std::string listChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

// The line is checked and read in one pass: what it picks must be what a whole read finds, the
// last of a repeated key winning, escapes decoded, a params that is no object picking nothing.
TEST(decodeMessage, PicksWhatAWholeReadFinds) {
  struct testCase {
    std::string line;
    // method and jsonrpc are expected as decoded text, the other members as the JSON text that
    // stood in the line, so a name keeps its quotes. An empty string means that nothing was
    // picked.
    std::string method, jsonrpc, id, name, arguments, meta;
    bool compact = false;  // the arguments as compacting writes them
  };
  // A repeated params replaces the earlier one whole, so in the second row the name and _meta of
  // the first are gone. Arguments count as compact only if compacting would leave them as they
  // are: a space inside rules that out, and so does a bare "<", which is written as an escape.
  // Without arguments the flag is false.
  const testCase cases[] = {
      {R"( {"jsonrpc" : "2.0", "id" : 7, "method" : "tools/call", "params" : {"name" : "a", "arguments" : {"x" : [1]}}} )",
       "tools/call", "2.0", "7", R"("a")", R"({"x" : [1]})", "", false},
      {R"({"method":"tools/call","params":{"name":"a","_meta":{"progressToken":1}},"params":{"arguments":{}}})",
       "tools/call", "", "", "", "{}", "", true},
      {R"({"method":"tools/call","params":{"name":"a","name":"b"},"params":null})", "tools/call", "", "", "", "", "",
       false},
      {R"({"method":"tools/call","params":{"name":"a","name":"b","_meta":{}}})", "tools/call", "", "", R"("b")", "",
       "{}", false},
      {R"({"\u006dethod":"to\u006fls/call","jsonrpc":"2\u002e0","params":{"\u006eame":"c"}})", "tools/call", "2.0", "",
       R"("c")", "", "", false},
      {R"({"method":"m\u00e9","jsonrpc":null,"id":"x","params":[{"name":"a"}]})", "m\xc3\xa9", "", R"("x")", "", "",
       "", false},
      {R"({"params":{"arguments":{"a":[1,{"b":"c\n"}]}, "name":"a"}})", "", "", "", R"("a")",
       R"({"a":[1,{"b":"c\n"}]})", "", true},
      {R"({"params":{"arguments":{"a":"<"}}})", "", "", "", "", R"({"a":"<"})", "", false},
      {R"({"params":{"arguments":{"a" :1},"arguments":{"a":1}}})", "", "", "", "", R"({"a":1})", "", true},
      {R"({"params":{"arguments":{"a":1},"arguments":{"a":[1 ]}}})", "", "", "", "", R"({"a":[1 ]})", "", false},
  };
  for (const testCase& c : cases) {
    rpcMessage m;
    ASSERT_FALSE(decodeMessage(c.line, m)) << c.line;
    EXPECT_EQ(m.Method, c.method) << c.line;
    EXPECT_EQ(m.JSONRPC, c.jsonrpc) << c.line;
    EXPECT_EQ(m.ID, c.id) << c.line;
    EXPECT_EQ(m.Name, c.name) << c.line;
    EXPECT_EQ(m.Arguments, c.arguments) << c.line;
    EXPECT_EQ(m.Meta, c.meta) << c.line;
    EXPECT_EQ(m.ArgumentsCompact, c.compact) << c.line;
  }
  // A line that is no single object, or whose method is no text, is no message.
  for (std::string line : {R"({"method":"a"} {})", R"({"method":"a","params":{"name":"a",}})", R"([])",
                           R"({"method":1})", R"({"params":{"name":"a"})"}) {
    rpcMessage m;
    EXPECT_TRUE(decodeMessage(line, m)) << line;
  }
}

TEST_F(Server, ToolListChangesReachTheAppOnlyAfterItListedAndInitialized) {
  logCapture log;
  engine.listener("1.0", tools({"a", "b"}));
  EXPECT_THAT(dir.read("manifests/engine.json"), ::testing::HasSubstr("\"version\": \"1.0\""));
  EXPECT_TRUE(lines().empty()) << "nothing listed yet";

  handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(lines().size(), 1u);
  // The names differ from the a,b that the app listed, but the app has not yet sent its
  // initialized notification, so it is told nothing.
  engine.listener("1.0", tools({"a", "c"}));
  EXPECT_TRUE(lines().empty()) << "not initialized yet";

  handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The comparison is with what the app last listed, not with the arrival before: a,b came back
  // after a,c, so there is nothing to tell.
  engine.listener("1.1", tools({"a", "b"}));
  EXPECT_TRUE(lines().empty()) << "the names the app listed";
  engine.listener("1.1", tools({"b", "a"}));
  EXPECT_THAT(lines(), ::testing::ElementsAre(listChanged)) << "order counts";
  engine.listener("1.1", tools({"b", "a"}));
  EXPECT_THAT(lines(), ::testing::ElementsAre(listChanged)) << "once per arrival until the app lists again";
  // One log line for each of the two arrivals that sent a notification.
  EXPECT_EQ(log.count("tool list changed: b,a"), 2);

  handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_EQ(lines().size(), 1u);
  // The second listing made b,a the names to compare with, so the same arrival is now silent.
  engine.listener("1.1", tools({"b", "a"}));
  EXPECT_TRUE(lines().empty());

  // A list that cannot be written changes nothing.
  std::string before = dir.read("manifests/engine.json");
  // An object in place of the array is refused before the manifest is touched, so version 2.0 must
  // not show up in the file.
  engine.listener("2.0", R"({"tools":"not a list"})");
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(dir.read("manifests/engine.json"), before);
  EXPECT_EQ(log.count("could not write the engine's manifest: json: cannot unmarshal object into a list of tools"), 1);
}

// An empty answer counts as a listing, so the first engine tool is a change. Here initialized
// comes before the listing, the other way round from the test above.
TEST_F(Server, AnAppThatListedNoToolsHearsWhenTheEnginesArrive) {
  handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_THAT(lines(), ::testing::ElementsAre(R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})"));
  engine.listener("1.0", tools({"a"}));
  EXPECT_THAT(lines(), ::testing::ElementsAre(listChanged));
}

TEST_F(Server, CancellationMatchesTheExactIdText) {
  // Nothing is in flight: a cancellation of an unknown id does nothing and answers nothing.
  handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"x"}})");
  // A params that is no object is passed over in silence, as a notification has no id to answer.
  handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":"garbage"})");
  EXPECT_TRUE(lines().empty());
}

TEST_F(Server, InitializeReadsItsParametersAsADecoderWould) {
  // The last of a repeated key counts; a member of another type, or in a client that is no
  // object, is left empty.
  struct testCase {
    // params is pasted into the request as JSON. protocol is the version as it stands escaped in
    // the answer, while logLine holds plain text, so the version v"1 is written in two ways in its
    // row.
    const char* params;
    const char* protocol;
    const char* logLine;
  } cases[] = {
      {R"({"protocolVersion":"2024-11-05","protocolVersion":"2025-03-26","clientInfo":{"name":"a","version":"1","name":"b"}})",
       "2025-03-26", "initialize from b 1, protocol 2025-03-26"},
      {R"({"protocolVersion":7,"clientInfo":{"name":["x"],"version":"2"}})", "2025-06-18",
       "initialize from  2, protocol "},
      {R"({"pr\u006ftocolVersion":"v\"1","clientInfo":null})", "v\\\"1", "initialize from  , protocol v\"1"},
      {R"({"protocolVersion":"x","clientInfo":"c"})", "x", "initialize from  , protocol x"},
      {R"("text")", "2025-06-18", "initialize from  , protocol "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // A new capture for each row, so the count below covers this row's initialize alone. The
    // server stays the same and has to accept initialize again.
    logCapture log;
    handle(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)") + c.params + "}");
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], ::testing::HasSubstr(std::string(R"("protocolVersion":")") + c.protocol + "\""));
    EXPECT_EQ(log.count(c.logLine), 1);
  }
}

}  // namespace
}  // namespace tovra
