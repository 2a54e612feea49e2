// The installer's steps through the real program: the list it offers, the finish step's lines
// and exit codes, and the answers file kept across runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/format.h"
#include "commands/sandbox.h"
#include "json/json.h"

namespace tovra {
namespace {

using ::testing::HasSubstr;
using testing::fileText;
using testing::Sandbox;

const std::string gooseManual =
    "Add a command-line extension named tovra running the command below, with goose configure or in Goose's settings.";

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(__linux__)
    GTEST_SKIP() << "the apps' paths below are the Linux ones";
#endif
  }
  std::string entryFor(const std::string& command) const {
    return "{\"mcpServers\": {\"tovra\": {\"command\": \"" + command + "\", \"args\": []}}}\n";
  }
  // Claude Desktop connected, Cursor not, Zed connected to another router, Goose and LM Studio
  // (whose settings have comments) set up by hand, Codex's folder without its program.
  void placeApps() const {
    box.put(".config/Claude/claude_desktop_config.json", entryFor(box.router()));
    box.put("Applications/Cursor-1.2.3-x86_64.AppImage", "", 0755);
    box.put(".local/zed.app/bin/zed", "", 0755);
    box.put(".config/zed/settings.json", "{\"context_servers\": {\"tovra\": {\"command\": \"/opt/other\"}}}\n");
    box.put(".config/goose/config.yaml", "");
    box.put("LM-Studio-0.3.5.AppImage", "", 0755);
    box.put(".lmstudio/mcp.json", "// mine\n{}\n");
    box.put(".codex/config.toml", "");
  }
  std::string answers() const { return fileText(box.dir.at("r/installer-answers.json")); }
  // The answers file's text with its time replaced by T.
  std::string answersWithoutTime() const {
    return std::regex_replace(answers(), std::regex("\"written\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\""),
                              "\"written\": \"T\"");
  }
  Sandbox box;
};

TEST_F(Installer, ListOffersTheAppsThatCanBeConnected) {
  const std::set<std::string> placed = {"claude-desktop", "cursor", "zed", "goose", "lmstudio", "codex"};
  auto r = box.run({"installer", "list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");

  placeApps();
  const std::string want = "claude-desktop\nClaude Desktop\n1\ncursor\nCursor\n0\nzed\nZed\n0\n";
  r = box.run({"installer", "list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::withoutMachineRows(r.out, placed, 3), want);

  // To a file: the same text, nothing printed; an existing file is truncated.
  box.dir.write("list.txt", std::string(500, 'x'), 0600);
  r = box.run({"installer", "list", "--out", box.dir.at("list.txt")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing::withoutMachineRows(fileText(box.dir.at("list.txt")), placed, 3), want);
  r = box.run({"installer", "list", "-out=" + box.dir.at("new.txt")});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing::modeOf(box.dir.at("new.txt")), 0600u);

  r = box.run({"installer", "list", "--out", box.dir.at("none/list.txt")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Could not write " + box.dir.at("none/list.txt") + ": open " + box.dir.at("none/list.txt") +
                       ": No such file or directory\n");
  // Listing installs nothing.
  EXPECT_FALSE(exists(box.router()));
}

TEST_F(Installer, StepsAreNamedExactly) {
  auto r = box.run({"installer"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "tovra-mcp installer list [--out file] | finish [--connect ids] [--leave ids]\n");
  for (std::string step : {"List", "FINISH", "--out", "a\"b"}) {
    r = box.run({"installer", step});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "tovra-mcp installer: no step " + quote(step) + "; the steps are list and finish\n");
  }
  EXPECT_TRUE(testing::namesIn(box.routerDir()).empty());
}

TEST_F(Installer, FinishConnectsDisconnectsAndKeepsTheAnswers) {
  placeApps();
  box.put(".config/zed/settings.json", "{\"context_servers\": {\"tovra\": {\"command\": \"" + box.router() + "\"}}}\n");
  // Ids in any case, with blanks and empty pieces; an unknown id is passed over in silence; an
  // app already connected gets no line; Goose cannot be connected; Codex is not connected, so
  // leaving it changes nothing.
  auto r = box.run({"installer", "finish", "--connect", "CURSOR, goose,,nope , claude-desktop", "--leave",
                    " Zed ,codex,"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Installed the router at " + box.router() + "\n"
                   "cursor: connected\n"
                   "goose: " + gooseManual + "\n"
                   "zed: disconnected\n");
  EXPECT_EQ(answersWithoutTime(), "{\n"
                                  "  \"answers\": {\n"
                                  "    \"claude-desktop\": \"yes\",\n"
                                  "    \"codex\": \"no\",\n"
                                  "    \"cursor\": \"yes\",\n"
                                  "    \"goose\": \"yes\",\n"
                                  "    \"zed\": \"no\"\n"
                                  "  },\n"
                                  "  \"written\": \"T\"\n"
                                  "}\n");
  EXPECT_EQ(testing::modeOf(box.dir.at("r/installer-answers.json")), 0600u);
  EXPECT_THAT(fileText(box.atHome(".cursor/mcp.json")), HasSubstr("\"command\": \"" + box.router() + "\""));
  EXPECT_EQ(fileText(box.atHome(".config/zed/settings.json")), "{\n  \"context_servers\": {}\n}\n");
  EXPECT_EQ(fileText(box.atHome(".codex/config.toml")), "");

  // A second finish that names one app keeps the others' answers, drops the file's other
  // members, and writes the time anew. The router is this build already: no install line.
  json::Value doc;
  ASSERT_FALSE(json::parse(answers(), doc));
  box.dir.write("r/installer-answers.json",
                "{\"answers\": " + doc.get("answers")->raw() + ", \"written\": \"2001-02-03T04:05:06Z\", \"extra\": 1}");
  r = box.run({"installer", "finish", "-leave", "cursor"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "cursor: disconnected\n");
  EXPECT_THAT(answers(), ::testing::Not(HasSubstr("2001-02-03")));
  EXPECT_EQ(answersWithoutTime(), "{\n"
                                  "  \"answers\": {\n"
                                  "    \"claude-desktop\": \"yes\",\n"
                                  "    \"codex\": \"no\",\n"
                                  "    \"cursor\": \"no\",\n"
                                  "    \"goose\": \"yes\",\n"
                                  "    \"zed\": \"no\"\n"
                                  "  },\n"
                                  "  \"written\": \"T\"\n"
                                  "}\n");
}

TEST_F(Installer, AnIdInBothListsIsConnectedThenLeft) {
  box.put("Applications/Cursor.AppImage", "", 0755);
  auto r = box.run({"installer", "finish", "--connect=cursor", "--leave=Cursor"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Installed the router at " + box.router() + "\ncursor: connected\ncursor: disconnected\n");
  EXPECT_THAT(answers(), HasSubstr("\"cursor\": \"no\"\n"));
}

TEST_F(Installer, FinishWithoutAppsOnlyInstalls) {
  for (std::vector<std::string> args : {std::vector<std::string>{"installer", "finish"},
                                        {"installer", "finish", "--connect", " , ,", "--leave", ""}}) {
    const bool first = !exists(box.router());
    auto r = box.run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, first ? "Installed the router at " + box.router() + "\n" : "");
    EXPECT_EQ(answers(), "<missing>");
  }
  EXPECT_EQ(testing::namesIn(box.routerDir()), (std::set<std::string>{"tovra-mcp"}));
}

TEST_F(Installer, AnswersFilesThatCannotBeKept) {
  // What is not an object of texts is started over.
  for (std::string old : {"not json", "{\"answers\": {\"cursor\": \"yes\", \"zed\": 1}}", "{\"answers\": [\"x\"]}", "[]"}) {
    SCOPED_TRACE(old);
    box.dir.write("r/installer-answers.json", old);
    auto r = box.run({"installer", "finish", "--leave", "codex"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(answersWithoutTime(), "{\n  \"answers\": {\n    \"codex\": \"no\"\n  },\n  \"written\": \"T\"\n}\n");
  }
  // A folder where the file belongs: the apps were changed, the answers could not be kept.
  std::filesystem::remove(box.dir.at("r/installer-answers.json"));
  box.dir.write("r/installer-answers.json/x", "");
  box.put("Applications/Cursor.AppImage", "", 0755);
  auto r = box.run({"installer", "finish", "--connect", "cursor"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, ::testing::StartsWith("cursor: connected\nCould not keep the answers for Vozudazo: "));
}

TEST_F(Installer, FinishWhenTheRouterCannotBeInstalled) {
  placeApps();
  box.dir.write("file", "");
  auto r = testing::runProgram({"-home", box.dir.at("file/r"), "installer", "finish", "--connect", "cursor"}, box.env());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Could not install the router: mkdir " + box.dir.at("file") + ": Not a directory\n");
  EXPECT_EQ(fileText(box.atHome(".cursor/mcp.json")), "<missing>");
}

}  // namespace
}  // namespace tovra
