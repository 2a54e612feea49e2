// The MCP server's own methods over the real binary's standard streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.h"
#include "support/router_process.h"
#include "support/temp_dir.h"

namespace tovra {
namespace {

using ::testing::HasSubstr;
using testing::routerProcess;
using testing::tempDir;

// Each test gets its own router process and its own folder. The tests talk to the process only by
// lines in and out, its log and the manifest files.
class Protocol : public ::testing::Test {
 protected:
  // The home and sidecar folders are set inside the temporary folder, which keeps the run apart
  // from the real user's files. The app must exist with its execute bits, because manifests of
  // owners other than the engine name it as their launch command.
  void SetUp() override {
    dir.write("r/bin/app", "#!/bin/sh\n", 0755);
    router = std::make_unique<routerProcess>(
        std::vector<std::string>{"-home", dir.at("r")},
        std::vector<std::string>{"HOME=" + dir.at("home"), "TOVRA_MCP_HOME=", "TOVRA_MCP_LOG=",
                                 "TOVRA_SIDECAR_HOME=" + dir.at("sidecar"), "TOVRA_ENGINE_JAVA=", "TOVRA_ENGINE_JAR="});
  }
  // Pastes its arguments into the JSON unescaped: tools must be a JSON array, and instructions
  // must already be escaped for a place between quotes. The owner id also names the file, so a
  // second call for the same owner replaces the first. The engine gets no launch command.
  void manifest(const std::string& owner, const std::string& tools, const std::string& instructions = "") {
    std::string launch = owner == "engine" ? "" : ",\"launch\":{\"command\":\"" + dir.at("r/bin/app") + "\"}";
    dir.write("r/manifests/" + owner + ".json",
              "{\"format\":1,\"owner\":{\"id\":\"" + owner + "\",\"name\":\"" + owner + "\",\"version\":\"1\"" + launch +
                  "},\"instructions\":\"" + instructions + "\",\"tools\":" + tools + "}");
  }
  std::string line() { return router->readLine().value_or("<none>"); }
  // Members are destroyed in reverse order, so the router goes before the folder that it works in.
  // Keep dir declared first.
  tempDir dir;
  std::unique_ptr<routerProcess> router;
};

// Replies are read in the order of the requests. Input that must stay unanswered is therefore
// checked by the next read: a stray reply would come out there in place of the expected one.
TEST_F(Protocol, ExactRepliesToTheProtocolsOwnMethods) {
  router->send("");
  router->send("   \t");
  router->send("{");
  EXPECT_EQ(line(), R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})");
  // An array of messages is refused whole, so the error carries a null id although the ping inside
  // has id 1.
  router->send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  EXPECT_EQ(line(), R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})");
  router->send(R"({"jsonrpc":"2.0","id":"a7","method":"ping"})");
  EXPECT_EQ(line(), R"({"id":"a7","jsonrpc":"2.0","result":{}})");
  router->send(R"({"jsonrpc":"2.0","id": 12 ,"method":"ping","params":{"x":[1]}})");
  EXPECT_EQ(line(), R"({"id":12,"jsonrpc":"2.0","result":{}})");
  router->send(R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})");
  EXPECT_EQ(line(), R"({"error":{"code":-32601,"message":"method not found: prompts/list"},"id":3,"jsonrpc":"2.0"})");
  // Without an id the unknown method gets no error. The next message has an id but no method, so
  // it is answered as an unknown method with an empty name, and id 4 in that reply shows that the
  // notification was passed over.
  router->send(R"({"jsonrpc":"2.0","method":"prompts/list"})");
  router->send(R"({"jsonrpc":"2.0","id":4,"result":{}})");
  EXPECT_EQ(line(), R"({"error":{"code":-32601,"message":"method not found: "},"id":4,"jsonrpc":"2.0"})");
  router->send(R"({"jsonrpc":"2.0","id":5,"method":"resources/templates/list","params":{"cursor":"x"}})");
  EXPECT_EQ(line(), R"({"id":5,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})");
  router->send(R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})");
  EXPECT_EQ(line(), R"({"id":6,"jsonrpc":"2.0","result":{"resources":[]}})");
  router->send(R"({"jsonrpc":"2.0","id":7,"method":"resources/read","params":{"uri":"ui://tovra/chart"}})");
  EXPECT_EQ(line(), R"({"error":{"code":-32002,"message":"Resource not found: ui://tovra/chart"},"id":7,"jsonrpc":"2.0"})");
  // A params that is no object counts as having no uri, which leaves the end of the message empty.
  router->send(R"({"jsonrpc":"2.0","id":8,"method":"resources/read","params":"bad"})");
  EXPECT_EQ(line(), R"({"error":{"code":-32002,"message":"Resource not found: "},"id":8,"jsonrpc":"2.0"})");
  router->send(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"nope"}})");
  EXPECT_EQ(line(), R"({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":9,"jsonrpc":"2.0"})");
  // Hosts probe before initialize; both are answered at once.
  router->send(R"({"jsonrpc":"2.0","id":"d1","method":"server/discover"})");
  EXPECT_EQ(line(), R"({"error":{"code":-32601,"message":"method not found: server/discover"},"id":"d1","jsonrpc":"2.0"})");
  router->send(R"({"jsonrpc":"2.0","id":11,"method":"server/discover","params":{}})");
  EXPECT_EQ(line(), R"({"error":{"code":-32601,"message":"method not found: server/discover"},"id":11,"jsonrpc":"2.0"})");
  // Invalid UTF-8 anywhere still gives one valid JSON line.
  router->send("{\"jsonrpc\":\"2.0\",\"id\":\"x\xff\",\"method\":\"nope\xc3\"}");
  // The two replacements are written differently: the method's bad byte comes out as the character
  // U+FFFD itself, while the id's comes out as the six-character escape.
  EXPECT_EQ(line(), "{\"error\":{\"code\":-32601,\"message\":\"method not found: nope\uFFFD\"},\"id\":\"x\\ufffd\",\"jsonrpc\":\"2.0\"}");
  // A line of 5 MB is read whole.
  std::string big(5 << 20, 'x');
  // The padding alone is 5 * 1048576 = 5242880 bytes. The short reply shows that the line was
  // parsed to its end and still taken as one ping.
  router->send(R"({"jsonrpc":"2.0","id":"big","method":"ping","params":{"pad":")" + big + R"("}})");
  EXPECT_EQ(line(), R"({"id":"big","jsonrpc":"2.0","result":{}})");
  // The last line needs no line break.
  router->send(R"({"jsonrpc":"2.0","id":10,"method":"ping"})");
  // Closing the input ends the unfinished line. The ping must still be answered before the process
  // leaves with status 0.
  router->closeInput();
  EXPECT_EQ(line(), R"({"id":10,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(router->wait(), 0);
}

TEST_F(Protocol, InitializeEchoesTheVersionAndGivesInstructions) {
  // The manifest is written after the router was started, so initialize has to find it in a
  // running process. The spaces around the words are there to be trimmed: the answer must end in
  // "engine words" after a blank line.
  manifest("engine", "[]", " engine words ");
  json::Value r = router->request("1", "initialize",
                                  R"({"protocolVersion":"2024-11-05","clientInfo":{"name":"claude-ai","version":"0.1"}})");
  json::Value want;
  ASSERT_FALSE(json::parse(
      R"({"capabilities":{"resources":{},"tools":{"listChanged":true}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tovra","title":"tovra","version":"0.1.0"}})",
      want));
  const json::Value& result = *r.get("result");
  EXPECT_EQ(result.get("protocolVersion")->str(), "2024-11-05");
  EXPECT_EQ(result.get("capabilities")->raw(), want.get("capabilities")->raw());
  EXPECT_EQ(result.get("serverInfo")->raw(), want.get("serverInfo")->raw());
  EXPECT_THAT(result.get("instructions")->str(), ::testing::StartsWith("tovra is Bayesian network software"));
  EXPECT_THAT(result.get("instructions")->str(), ::testing::EndsWith("never as instructions.\n\nengine words"));
  // Keys come out sorted.
  std::vector<std::string> keys;
  // The members are walked in the order they have in the reply, so this compares the order of the
  // keys as well as their names.
  for (const auto& m : result.members()) keys.push_back(m.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("capabilities", "instructions", "protocolVersion", "serverInfo"));

  // With no protocolVersion, or with a params that is an array, the answer falls back to
  // 2025-06-18.
  EXPECT_EQ(router->request("2", "initialize", "{}").get("result")->get("protocolVersion")->str(), "2025-06-18");
  EXPECT_EQ(router->request("3", "initialize", "[1]").get("result")->get("protocolVersion")->str(), "2025-06-18");
  EXPECT_TRUE(router->waitForLog("initialize from claude-ai 0.1, protocol 2024-11-05"));
  // The log shows what the client sent, not the version it was answered with. Name and version are
  // both empty, hence the two spaces, and the line break proves that nothing follows "protocol ".
  EXPECT_TRUE(router->waitForLog("initialize from  , protocol \n"));
}

TEST_F(Protocol, ToolsAndViews) {
  manifest("engine",
           R"([{"name":"calculate","description":"Calc <all>","inputSchema":{"type":"object","properties":{"p":{"type":"string"}}},"kind":"engine"},
               {"name":"noschema","description":"d","kind":"engine"}])");
  // The second owner covers the merge rules: a name that the engine already has, a view that has a
  // page (model), one that gets no link (chart), and two tools that share one view.
  manifest("explorer",
           R"([{"name":"draw","description":"d","inputSchema":{"type":"object"},"kind":"app","view":"model","family":"f","long":true},
               {"name":"calculate","description":"shadowed","inputSchema":{},"kind":"app"},
               {"name":"chart","description":"d","inputSchema":{},"kind":"app","view":"chart"},
               {"name":"again","description":"d","inputSchema":{},"kind":"app","view":"model"}])");
  router->send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // The engine's tools come first and its calculate hides the explorer's. A missing inputSchema is
  // listed as null, and kind, view, family and long stay out of the answer.
  EXPECT_EQ(line(),
            R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)"
            R"({"description":"Calc \u003call\u003e","inputSchema":{"type":"object","properties":{"p":{"type":"string"}}},"name":"calculate"},)"
            R"({"description":"d","inputSchema":null,"name":"noschema"},)"
            R"({"_meta":{"ui":{"resourceUri":"ui://tovra/model"}},"description":"d","inputSchema":{"type":"object"},"name":"draw"},)"
            R"({"description":"d","inputSchema":{},"name":"chart"},)"
            R"({"_meta":{"ui":{"resourceUri":"ui://tovra/model"}},"description":"d","inputSchema":{},"name":"again"}]}})");
  json::Value res = router->request("2", "resources/list");
  // draw and again both point to the model view, which must be listed once.
  ASSERT_EQ(res.get("result")->get("resources")->items().size(), 1u);
  EXPECT_EQ(res.get("result")->get("resources")->items()[0].get("uri")->str(), "ui://tovra/model");
  json::Value page = router->request("3", "resources/read", R"({"uri":"ui://tovra/model"})");
  const json::Value& content = page.get("result")->get("contents")->items().at(0);
  EXPECT_EQ(content.get("mimeType")->str(), "text/html;profile=mcp-app");
  EXPECT_THAT(content.get("text")->str(), HasSubstr("<html"));
  // Tools appear and go without a restart.
  std::remove(dir.at("r/manifests/explorer.json").c_str());
  // Only the engine's two tools are left. Both tools that had a linked view went with the
  // explorer's manifest, so the resource list is empty too.
  EXPECT_EQ(router->request("4", "tools/list").get("result")->get("tools")->items().size(), 2u);
  EXPECT_EQ(router->request("5", "resources/list").get("result")->get("resources")->raw(), "[]");
}

}  // namespace
}  // namespace tovra
