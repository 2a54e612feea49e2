// Tool calls through the real router and the engine double that it starts: progress, the
// answer's text, files and figures, pictures, views and jobs, and the engine's tool list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "harness.h"

namespace tovra::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string self = "test_e2e (not signed by a publisher)";

// The params of the progress notifications among the messages, as compact JSON texts.
std::vector<std::string> progressParams(const std::vector<json::Value>& messages) {
  std::vector<std::string> out;
  for (const auto& m : withMethod(messages, "notifications/progress")) out.push_back(m.get("params")->raw());
  return out;
}

std::string decodeBase64(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return "<not base64>";
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

TEST(ToolCall, ProgressAnswerTextFilesAndFigures) {
  harness h;
  h.allowThisProgram(true);
  auto progress = [](const std::string& value) {
    return R"({"method":"$/progress","params":{"value":)" + value + "}}";
  };
  h.engineSettings(R"({"answers":{
    "calculate":{"notify":[)" +
                   progress(R"({"progress":0,"total":10,"message":"loading"})") + "," +
                   progress(R"({"progress":0,"total":10})") + "," + progress(R"({"progress":5,"total":10})") + "," +
                   progress(R"({"progress":3,"total":10})") + "," + progress(R"({"done":10,"total":10})") + "," +
                   progress(R"({"progress":3,"total":10})") + "," +
                   R"({"method":"$/log","params":{"text":"first line\nlast line\n"}}],
      "text":"Calculated 2 cases.","files":["/data/out.json","/data/report <2>.json"],"figures":{"p": [0.25, 0.75]}},
    "sensitivity":{"text":"The report is in /data/s.json.","files":["/data/s.json"],"figures":[]},
    "check_job":{"notify":[{"method":"$/progress","params":{"value":7}}],
      "text":"Job 3 wrote /data/a.json.","files":["/data/a.json","/data/b.json"],"figures":null}}})");
  auto router = h.start();
  harness::initialize(*router);

  router->send(callLine("1", "calculate", R"({"path":"/data/m.cmpx"})", R"("tok-1")"));
  router->send(callLine("2", "sensitivity", "null", "42"));
  router->send(callLine("3", "check_job", ""));
  json::Value r1 = replyTo(*router, "1"), r2 = replyTo(*router, "2"), r3 = replyTo(*router, "3");

  // Reports 0, 0, 5, 3 go out as 1, 2, 5, 6; after 10, a 3 of 10 goes out as 11 without its total;
  // a log line is a message. The call with a token but no reports, and the call without a token,
  // get none.
  EXPECT_THAT(progressParams(router->skipped),
              ElementsAre(R"({"message":"loading","progress":1,"progressToken":"tok-1","total":10})",
                          R"({"progress":2,"progressToken":"tok-1","total":10})",
                          R"({"progress":5,"progressToken":"tok-1","total":10})",
                          R"({"progress":6,"progressToken":"tok-1","total":10})",
                          R"({"progress":10,"progressToken":"tok-1","total":10})",
                          R"({"progress":11,"progressToken":"tok-1"})",
                          R"({"message":"last line","progress":12,"progressToken":"tok-1"})"));
  EXPECT_EQ(json::encode(withMethod(router->skipped, "notifications/progress").at(0)),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"loading","progress":1,"progressToken":"tok-1","total":10}})");

  // Files the text does not name are added; figures follow when the user lets the app read them.
  EXPECT_FALSE(isError(r1));
  EXPECT_EQ(textOf(r1),
            "Calculated 2 cases.\n\nWritten: /data/out.json, /data/report <2>.json\n\nFigures (JSON):\n"
            R"({"p":[0.25,0.75]})");
  EXPECT_EQ(json::encode(r1.get("result")->get("content")->items().at(0)),
            R"({"text":"Calculated 2 cases.\n\nWritten: /data/out.json, /data/report \u003c2\u003e.json\n\nFigures (JSON):\n{\"p\":[0.25,0.75]}","type":"text"})");
  EXPECT_EQ(r1.get("result")->get("_meta"), nullptr);
  // A text that names every file stays as it is; empty figures add nothing.
  EXPECT_EQ(textOf(r2), "The report is in /data/s.json.") << router->errText();
  // One file not named: the whole list follows.
  EXPECT_EQ(textOf(r3), "Job 3 wrote /data/a.json.\n\nWritten: /data/a.json, /data/b.json");
  EXPECT_EQ(json::encode(r3), R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Job 3 wrote /data/a.json.\n\nWritten: /data/a.json, /data/b.json","type":"text"}],"isError":false}})");

  // What the engine was asked: exactly these members, absent or null arguments as {}.
  std::map<std::string, std::string> params;
  for (const auto& m : h.received("tools.call")) params[m.get("params")->get("name")->str()] = m.get("params")->raw();
  EXPECT_EQ(params["calculate"], R"({"answerWithinMs":40000,"arguments":{"path":"/data/m.cmpx"},"name":"calculate"})");
  EXPECT_EQ(params["sensitivity"], R"({"answerWithinMs":40000,"arguments":{},"name":"sensitivity"})");
  EXPECT_EQ(params["check_job"], R"({"answerWithinMs":40000,"arguments":{},"name":"check_job"})");

  // The log line follows the answer.
  ASSERT_TRUE(router->waitForLog("tools/call calculate took "));
  std::smatch m;
  std::string log = router->errText();
  EXPECT_TRUE(std::regex_search(log, m, std::regex(R"(tools/call calculate took \d+ ms \(error false, cancelled false\))")))
      << log;
  EXPECT_THAT(log, HasSubstr("serving " + self + " at " + harness::selfPath()));
}

// Past 2^53 adding 1 to a double changes nothing: reports still rise. A null token asks for none,
// and a cancellation that names no request leaves a call made without an id alone.
TEST(ToolCall, ProgressRisesPastTwoToTheFiftyThreeAndNullTokensAndIdsNameNothing) {
  harness h;
  h.allowThisProgram(true);
  h.engineSettings(R"({"answers":{"calculate":{"notify":[
      {"method":"$/progress","params":{"value":1e17}},{"method":"$/progress","params":{"value":0}}],
      "delayMs":300,"text":"Calculated."}}})");
  auto router = h.start();
  harness::initialize(*router);
  router->send(callLine("1", "calculate", "{}", R"("big")"));
  router->send(callLine("2", "calculate", "{}", "null"));
  router->send(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"calculate","arguments":{}}})");
  router->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})");
  json::Value r1 = replyTo(*router, "1"), r2 = replyTo(*router, "2"), r3 = replyTo(*router, "null");
  EXPECT_EQ(textOf(r1), "Calculated.");
  EXPECT_EQ(textOf(r2), "Calculated.");
  EXPECT_EQ(textOf(r3), "Calculated.") << "the call without an id was not cancelled";
  auto reports = withMethod(router->skipped, "notifications/progress");
  ASSERT_EQ(reports.size(), 2u) << "only the call with a token hears progress";
  double first = *reports[0].get("params")->get("progress")->asDouble();
  double second = *reports[1].get("params")->get("progress")->asDouble();
  EXPECT_EQ(first, 1e17);
  EXPECT_GT(second, first);
}

TEST(ToolCall, EngineErrorsAndUnreadableAnswers) {
  harness h;
  h.allowThisProgram(true);
  h.engineSettings(R"({"answers":{
    "calculate":{"error":{"code":-32050,"message":"Vozudazo is not running"}},
    "sensitivity":{"error":{"code":-32601,"message":"no such thing"}},
    "describe_model":{"result":[1,2]},
    "check_job":{"files":["/x"]},
    "cancel_job":{"result":{"text":""}}}})");
  auto router = h.start();
  struct want {
    std::string tool, text;
  };
  const want cases[] = {
      // The engine's own tools pass its errors on as they are, whatever the code.
      {"calculate", "Vozudazo is not running"},
      {"sensitivity", "no such thing"},
      {"describe_model", "The tool finished but its answer could not be read."},
      {"check_job", "The tool finished but its answer could not be read."},
      {"cancel_job", "The tool finished but its answer could not be read."},
  };
  int id = 0;
  for (const auto& c : cases) {
    router->send(callLine(std::to_string(++id), c.tool));
    json::Value r = replyTo(*router, std::to_string(id));
    EXPECT_EQ(textOf(r), c.text) << c.tool;
    EXPECT_TRUE(isError(r)) << c.tool;
    EXPECT_EQ(r.get("result")->get("_meta"), nullptr);
  }
  EXPECT_TRUE(h.received("app.callTool").empty()) << "engine tools never start apps";
}

// A picture, a view and a job, with and without the user's leave to read results.
class Results : public ::testing::TestWithParam<bool> {};

TEST_P(Results, PicturesViewsAndJobs) {
  const bool leave = GetParam();
  harness h;
  h.allowThisProgram(leave);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string atLimit = png + std::string(4194304 - png.size(), 'a');
  for (size_t i = png.size(); i < atLimit.size(); i += 4093) atLimit[i] = static_cast<char>(i * 7);
  std::string limitPath = h.dir.write("pictures/at limit.PNG", atLimit);
  std::string overPath = h.dir.write("pictures/over.png", atLimit + "z");
  std::string sevenPath = h.dir.write("pictures/seven.png", png.substr(0, 7));
  const std::string view = R"({"title":"m.cmpx","svg":"<svg/>","file":"/data/m.cmpx"})";
  // Passed on as it came, written with the escapes of every message to the AI app.
  const std::string viewOut = R"({"title":"m.cmpx","svg":"\u003csvg/\u003e","file":"/data/m.cmpx"})";
  h.appManifest("explorer", "Vozudazo", R"([
    {"name":"show_model","description":"d","inputSchema":{"type":"object"},"kind":"app","view":"model"},
    {"name":"show_big","description":"d","inputSchema":{"type":"object"},"kind":"app","view":"model"},
    {"name":"show_seven","description":"d","inputSchema":{"type":"object"},"kind":"app"},
    {"name":"follow","description":"d","inputSchema":{"type":"object"},"kind":"app"},
    {"name":"finished","description":"d","inputSchema":{"type":"object"},"kind":"app"}])");
  h.engineSettings(R"({"apps":{"explorer":true},"answers":{
    "explorer/show_model":{"text":"Shown.","image":)" + json::quoteString(limitPath) + R"(,"view":)" + view +
                   R"(,"figures":{"a":1}},
    "explorer/show_big":{"text":"Big.","image":)" + json::quoteString(overPath) + R"(,"view":)" + view + R"(},
    "explorer/show_seven":{"text":"Seven.","image":)" + json::quoteString(sevenPath) + R"(},
    "explorer/follow":{"text":"Goes on as job 12.","job":{"id":12,"state":"running"},"view":{}},
    "explorer/finished":{"text":"Done.","job":{"id":13,"state":"done"}}}})");
  auto router = h.start();
  harness::initialize(*router);

  router->send(callLine("1", "show_model"));
  json::Value shown = replyTo(*router, "1");
  const json::Value& result = *shown.get("result");
  ASSERT_FALSE(isError(shown)) << json::encode(shown);
  if (leave) {
    EXPECT_EQ(textOf(shown), "Shown.\n\nFigures (JSON):\n{\"a\":1}");
    ASSERT_EQ(result.get("content")->items().size(), 2u);
    const json::Value& image = result.get("content")->items()[1];
    EXPECT_EQ(image.get("type")->str(), "image");
    EXPECT_EQ(image.get("mimeType")->str(), "image/png");
    EXPECT_EQ(image.get("data")->str().size(), 5592408u) << "4,194,304 bytes in padded Base64";
    EXPECT_TRUE(decodeBase64(image.get("data")->str()) == atLimit) << "the picture's bytes, unchanged";
    EXPECT_EQ(result.get("_meta")->raw(), R"({"tovra/view":)" + viewOut + "}");
  } else {
    EXPECT_EQ(textOf(shown), "Shown.\n\nThe figures are shown in Vozudazo. The user has not allowed " + self +
                                 " to read results in its answers; they can allow it in tovra Vozudazo's or modeller's "
                                 "settings, under AI apps.");
    EXPECT_EQ(result.get("content")->items().size(), 1u);
    EXPECT_EQ(result.get("_meta"), nullptr);
  }

  router->send(callLine("2", "show_big"));
  json::Value big = replyTo(*router, "2");
  EXPECT_EQ(big.get("result")->get("content")->items().size(), 1u) << "one byte over the limit: left out";
  EXPECT_EQ(textOf(big), "Big.");
  router->send(callLine("3", "show_seven"));
  json::Value seven = replyTo(*router, "3");
  EXPECT_EQ(seven.get("result")->get("content")->items().size(), 1u);
  if (leave) {
    EXPECT_EQ(big.get("result")->get("_meta")->raw(), R"({"tovra/view":)" + viewOut + "}") << "the view still goes";
    EXPECT_TRUE(router->waitForLog("picture " + overPath + " left out: 4194305 bytes, more than 4194304"));
    EXPECT_TRUE(router->waitForLog("picture " + sevenPath + " left out: not a PNG file"));
  } else {
    EXPECT_EQ(big.get("result")->get("_meta"), nullptr);
  }

  // A running job is marked whatever the consent; an empty view is no view; a finished job is not.
  router->send(callLine("4", "follow"));
  EXPECT_EQ(json::encode(replyTo(*router, "4")),
            R"({"id":4,"jsonrpc":"2.0","result":{"_meta":{"tovra/job":12},"content":[{"text":"Goes on as job 12.","type":"text"}],"isError":false}})");
  router->send(callLine("5", "finished"));
  EXPECT_EQ(json::encode(replyTo(*router, "5")),
            R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"Done.","type":"text"}],"isError":false}})");

  router->closeInput();
  EXPECT_EQ(router->wait(), 0);
  if (!leave) {
    EXPECT_THAT(router->errText(), ::testing::Not(HasSubstr("left out"))) << "pictures are not even read";
  }
}

INSTANTIATE_TEST_SUITE_P(Leave, Results, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReadsResults" : "NoResults"; });

// Picture paths that name no file to read: each call is answered at once with its text, and the
// picture is left out.
TEST(ToolCall, PicturesThatAreNoFilesNeverHoldTheCall) {
  harness h;
  h.allowThisProgram(true);
  std::string fifo = h.dir.at("fifo.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = h.dir.at("folder.png");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::string zero = h.dir.at("zero.png");
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  // A sparse file of 8 GiB behind a link: it takes no room on the disk.
  std::string huge = h.dir.at("huge.png");
  h.dir.write("huge-target", "");
  ASSERT_EQ(::truncate(h.dir.at("huge-target").c_str(), int64_t{8} << 30), 0);
  ASSERT_EQ(::symlink(h.dir.at("huge-target").c_str(), huge.c_str()), 0);
  struct pictureCase {
    std::string tool, path, why;
  };
  const pictureCase cases[] = {
      {"describe_model", fifo, "not a PNG file"},
      {"calculate", folder, "not a PNG file"},
      {"sensitivity", zero, "not a PNG file"},
      {"check_job", huge, "8589934592 bytes, more than 4194304"},
      {"cancel_job", h.dir.at("missing.png"), "stat " + h.dir.at("missing.png") + ": No such file or directory"},
  };
  std::string answers;
  for (const auto& c : cases) {
    answers += std::string(answers.empty() ? "" : ",") + json::quoteString(c.tool) + R"(:{"text":"Drawn.","image":)" +
               json::quoteString(c.path) + "}";
  }
  h.engineSettings(R"({"answers":{)" + answers + "}}");
  auto router = h.start();
  int id = 0;
  for (const auto& c : cases) {
    router->send(callLine(std::to_string(++id), c.tool));
    json::Value r = replyTo(*router, std::to_string(id));
    EXPECT_EQ(json::encode(r), R"({"id":)" + std::to_string(id) +
                                   R"(,"jsonrpc":"2.0","result":{"content":[{"text":"Drawn.","type":"text"}],"isError":false}})")
        << c.path;
    EXPECT_TRUE(router->waitForLog("picture " + c.path + " left out: " + c.why + "\n")) << router->errText();
  }
}

// Calls side by side through one router: each gets its own answer, none lost, none crossed; the
// number 7 and the text "7" are different ids.
TEST(ToolCall, TwoHundredCallsAtOnceEachGetTheirOwnAnswer) {
  harness h;
  h.allowThisProgram(true);
  h.appManifest("explorer", "Vozudazo",
                R"([{"name":"open_model","description":"d","inputSchema":{"type":"object"},"kind":"app"}])");
  // Every engine reply waits a little, so that the calls are all in flight together.
  h.engineSettings(R"({"apps":{"explorer":true},"slowMs":300})");
  auto router = h.start();
  harness::initialize(*router);
  std::map<std::string, int> expected;  // id text -> n
  std::string lines;
  for (int n = 0; n < 200; n++) {
    std::string id = std::to_string(n / 2);
    if (n % 2 == 1) id = "\"" + id + "\"";
    expected[id] = n;
    lines += callLine(id, "open_model", R"({"n":)" + std::to_string(n) + "}") + "\n";
  }
  ASSERT_TRUE(expected.count("7") && expected.count("\"7\""));
  lines.pop_back();
  router->send(lines);
  std::map<std::string, int> answers;
  for (int i = 0; i < 200; i++) {
    json::Value m = router->readMessage(30s);
    ASSERT_FALSE(m.isNull()) << "after " << i << " answers";
    std::string id = m.get("id")->raw();
    answers[id]++;
    ASSERT_TRUE(expected.count(id)) << id;
    EXPECT_EQ(textOf(m), R"(explorer ran open_model with the arguments {"n":)" + std::to_string(expected[id]) +
                             "} for test_e2e.")
        << id;
  }
  EXPECT_EQ(answers.size(), 200u);
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << id;
}

// Waits for a message with this method, looking first among those already skipped.
json::Value awaitMethod(testing::routerProcess& router, const std::string& method, size_t nth = 1) {
  for (;;) {
    if (withMethod(router.skipped, method).size() >= nth) return withMethod(router.skipped, method)[nth - 1];
    json::Value v = router.readMessage();
    if (v.isNull()) return v;
    router.skipped.push_back(std::move(v));
  }
}

TEST(ToolCall, EngineToolListChangesTheCatalogue) {
  harness h;
  h.allowThisProgram(true);
  h.engineSettings(R"({"engine":"9.9.9-e2e","tools":[
    {"name":"calculate","description":"Calculates <it>.","inputSchema":{"type":"object"},"kind":"engine","extra":1},
    {"name":"forecast","description":"Forecasts.","inputSchema":{"type":"object","properties":{}},"kind":"engine"}],
    "answers":{"calculate":{"text":"ok","replaced":true},"forecast":{"text":"forecast ok"}}})");
  auto router = h.start();
  harness::initialize(*router);
  // Before the engine was ever reached, the built-in manifest stands in.
  json::Value listed = router->request("1", "tools/list");
  ASSERT_EQ(listed.get("result")->get("tools")->items().size(), 6u);

  // The first connection brings the engine's list: engine.json, and one notice to the AI app.
  router->send(callLine("2", "calculate"));
  EXPECT_EQ(textOf(replyTo(*router, "2")), "ok");
  ASSERT_FALSE(awaitMethod(*router, "notifications/tools/list_changed").isNull());
  EXPECT_EQ(json::encode(withMethod(router->skipped, "notifications/tools/list_changed").at(0)),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  EXPECT_TRUE(router->waitForLog("tool list changed: calculate,forecast"));
  json::Value manifest = parsed(h.dir.read("r/manifests/engine.json"));
  std::string owner;
  ASSERT_FALSE(json::compact(manifest.get("owner")->raw(), owner));
  EXPECT_EQ(owner, R"({"id":"engine","name":"tovra engine","version":"9.9.9-e2e"})");
  EXPECT_EQ(manifest.members().back().key, "written");
  EXPECT_EQ(manifest.get("tools")->items().size(), 2u);
  EXPECT_THAT(h.dir.read("r/manifests/engine.json"), HasSubstr("Calculates \\u003cit\\u003e."));
  router->request("3", "ping");
  EXPECT_EQ(withMethod(router->skipped, "notifications/tools/list_changed").size(), 1u);

  // The engine announced its replacement: the next call connects anew, and the list arrives
  // again; the AI app has not listed since, so it is told once more.
  router->send(callLine("4", "forecast"));
  EXPECT_EQ(textOf(replyTo(*router, "4")), "forecast ok");
  ASSERT_FALSE(awaitMethod(*router, "notifications/tools/list_changed", 2).isNull());
  router->request("5", "ping");
  EXPECT_EQ(withMethod(router->skipped, "notifications/tools/list_changed").size(), 2u);
  EXPECT_EQ(h.received("handshake").size(), 2u);

  json::Value now = router->request("6", "tools/list");
  std::vector<std::string> names;
  for (const auto& t : now.get("result")->get("tools")->items()) names.push_back(t.get("name")->str());
  EXPECT_THAT(names, ElementsAre("calculate", "forecast"));
}

}  // namespace
}  // namespace tovra::e2e
