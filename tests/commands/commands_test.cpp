// The client commands through the real program: clients, connect, disconnect and entry, with
// their exact text and JSON answers and exit codes, on a sandbox home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <set>
#include <sstream>
#include <string>

#include "commands/sandbox.h"
#include "json/json.h"

namespace tovra {
namespace {

using ::testing::HasSubstr;
using testing::fileText;
using testing::runProgram;
using testing::Sandbox;

// The same sentence stands in the goose row of clientsJSON, so the two must change together. It is
// one line here because the text answer adds the router's path after it, while the JSON answer
// does not.
const std::string gooseManual =
    "Add a command-line extension named tovra running the command below, with goose configure or in Goose's settings.";

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One app of each state, and one app of each kind of detection.
void placeApps(const Sandbox& box) {
  // Claude Desktop, found by its folder, holding this router's entry.
  box.put(".config/Claude/claude_desktop_config.json",
          "{\n  \"mcpServers\": {\n    \"tovra\": {\n      \"command\": \"" + box.router() +
              "\",\n      \"args\": []\n    }\n  }\n}\n");
  // Cursor, found by its AppImage, without the entry.
  box.put("Applications/Cursor-1.2.3-x86_64.AppImage", "", 0755);
  // Later tests compare this exact one-line text: it is what the backup must hold after a connect,
  // and what must remain when connect fails.
  box.put(".cursor/mcp.json", "{\"mcpServers\": {}}\n");
  // Kimi Code, found by its folder, with no settings file yet.
  box.put(".kimi-code/history", "");
  // LM Studio, whose settings have comments and no entry: to be set up by hand.
  box.put("LM-Studio-0.3.5.AppImage", "", 0755);
  // The leading comment is what makes the state manual. Without it this would be the same as
  // Cursor's file, and the app would show as absent.
  box.put(".lmstudio/mcp.json", "// mine\n{\"mcpServers\": {}}\n");
  // Zed, holding another router's entry.
  box.put(".local/zed.app/bin/zed", "", 0755);
  // Zed keeps its servers under context_servers, not mcpServers. The command differs from the
  // sandbox's router path, which makes the state other and not connected.
  box.put(".config/zed/settings.json", "{\"context_servers\": {\"tovra\": {\"command\": \"/opt/other/tovra-mcp\"}}}\n");
  // Goose, set up by hand only.
  box.put(".config/goose/config.yaml", "");
}

// The ids that placeApps makes detectable; keep the two in step. Listings are filtered with this
// set, because the machine running the tests may have further apps of its own that the sandbox
// does not hide.
const std::set<std::string> placed = {"claude-desktop", "cursor", "kimi", "lmstudio", "zed", "goose"};

// What `clients -json` answers for the apps above; @H is the home, @R the router's path.
const char* const clientsJSON = R"({
  "clients": [
    {
      "id": "claude-desktop",
      "name": "Claude Desktop",
      "found": true,
      "config": "@H/.config/Claude/claude_desktop_config.json",
      "state": "connected",
      "command": "@R"
    },
    {
      "id": "claude-code",
      "name": "Claude Code",
      "found": false,
      "config": "@H/.claude.json",
      "state": "absent"
    },
    {
      "id": "codex",
      "name": "Codex",
      "found": false,
      "config": "@H/.codex/config.toml",
      "state": "absent"
    },
    {
      "id": "cursor",
      "name": "Cursor",
      "found": true,
      "config": "@H/.cursor/mcp.json",
      "state": "absent"
    },
    {
      "id": "windsurf",
      "name": "Windsurf",
      "found": false,
      "config": "@H/.codeium/windsurf/mcp_config.json",
      "state": "absent"
    },
    {
      "id": "devin",
      "name": "Devin Desktop",
      "found": false,
      "config": "@H/.config/devin/mcp_config.json",
      "state": "absent"
    },
    {
      "id": "vscode",
      "name": "VS Code",
      "found": false,
      "config": "@H/.config/Code/User/mcp.json",
      "state": "absent"
    },
    {
      "id": "cline",
      "name": "Cline",
      "found": false,
      "config": "@H/.cline/data/settings/cline_mcp_settings.json",
      "state": "absent"
    },
    {
      "id": "roo",
      "name": "Roo Code",
      "found": false,
      "config": "@H/.config/Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/mcp_settings.json",
      "state": "absent"
    },
    {
      "id": "gemini",
      "name": "Gemini CLI",
      "found": false,
      "config": "@H/.gemini/settings.json",
      "state": "absent"
    },
    {
      "id": "qwen",
      "name": "Qwen Code",
      "found": false,
      "config": "@H/.qwen/settings.json",
      "state": "absent"
    },
    {
      "id": "kimi",
      "name": "Kimi Code",
      "found": true,
      "config": "@H/.kimi-code/mcp.json",
      "state": "absent"
    },
    {
      "id": "junie",
      "name": "Junie",
      "found": false,
      "config": "@H/.junie/mcp/mcp.json",
      "state": "absent"
    },
    {
      "id": "lmstudio",
      "name": "LM Studio",
      "found": true,
      "config": "@H/.lmstudio/mcp.json",
      "state": "manual",
      "manual": "Its settings file has comments in it, which tovra does not rewrite: add the entry by hand."
    },
    {
      "id": "zed",
      "name": "Zed",
      "found": true,
      "config": "@H/.config/zed/settings.json",
      "state": "other",
      "command": "/opt/other/tovra-mcp"
    },
    {
      "id": "opencode",
      "name": "opencode",
      "found": false,
      "state": "manual",
      "manual": "Add it with opencode's mcp add command (global), or in the mcp section of its settings, as a local server running the command below."
    },
    {
      "id": "goose",
      "name": "Goose",
      "found": true,
      "state": "manual",
      "manual": "Add a command-line extension named tovra running the command below, with goose configure or in Goose's settings."
    },
    {
      "id": "continue",
      "name": "Continue",
      "found": false,
      "state": "manual",
      "manual": "Add an MCP server named tovra running the command below to the mcpServers list in Continue's config.yaml."
    }
  ],
  "installed": @I,
  "router": "@R"
}
)";

// Each test gets a fresh fixture object, and with it a new sandbox, so no settings file or
// installed router carries over from one test to the next.
class Commands : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test's body from running, so elsewhere than on Linux none of
  // the path checks below are reached.
  void SetUp() override {
#if !defined(__linux__)
    GTEST_SKIP() << "the apps' paths below are the Linux ones";
#endif
  }
  Sandbox box;
};

TEST_F(Commands, ClientsListsTheFoundAppsWithTheirLabels) {
  placeApps(box);
  auto r = box.run({"clients"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // The labels are the JSON states in words: absent reads "not connected", manual reads "add by
  // hand", and other names the command of the foreign router.
  EXPECT_EQ(testing::withoutMachineRows(r.out, placed),
            "claude-desktop   Claude Desktop connected\n"
            "cursor           Cursor         not connected\n"
            "kimi             Kimi Code      not connected\n"
            "lmstudio         LM Studio      add by hand\n"
            "zed              Zed            connected to another router: /opt/other/tovra-mcp\n"
            "goose            Goose          add by hand\n");

  // The JSON answer has every row, found or not, and says whether the router is installed.
  std::string want = replaceAll(replaceAll(clientsJSON, "@H", box.home()), "@R", box.router());
  // An app really installed on this machine is reported as found even with an empty sandbox home,
  // so its row is changed from false to true before comparing. Placed apps already say true in the
  // template.
  for (const std::string& id : testing::foundOnThisMachine()) {
    if (placed.count(id)) continue;
    // The pattern spans the id, name and found lines, so that one row changes. Matching the found
    // line alone would flip all the absent apps.
    want = replaceAll(want, "\"id\": \"" + id + "\",\n      \"name\": \"" + clientByID(id)->name + "\",\n      \"found\": false",
                      "\"id\": \"" + id + "\",\n      \"name\": \"" + clientByID(id)->name + "\",\n      \"found\": true");
  }
  r = box.run({"clients", "-json"});
  EXPECT_EQ(r.code, 0);
  // Claude Desktop counts as connected here although the router is not installed yet: the state
  // comes from the entry in the settings file, not from whether the command exists.
  EXPECT_EQ(r.out, replaceAll(want, "@I", "false"));
  ASSERT_EQ(box.run({"install"}).code, 0);
  r = box.run({"clients", "--json=true"});
  EXPECT_EQ(r.out, replaceAll(want, "@I", "true"));
}

TEST_F(Commands, ClientsWithNoAppInstalled) {
  auto r = box.run({"clients"});
  EXPECT_EQ(r.code, 0);
  // With an empty set of placed apps, any row left over would belong to an app that neither the
  // sandbox nor this machine has.
  EXPECT_EQ(testing::withoutMachineRows(r.out, {}), "");

  r = box.run({"clients", "--json"});
  EXPECT_EQ(r.code, 0);
  json::Value v;
  // The parser's result is true on failure, so a false one means v is filled and the lookups below
  // can be made.
  ASSERT_FALSE(json::parse(r.out, v)) << r.out;
  // One row for each app the program knows, the same 18 as in clientsJSON. Adding an app means
  // changing both.
  ASSERT_EQ(v.get("clients")->items().size(), 18u);
  for (const json::Value& c : v.get("clients")->items()) {
    EXPECT_EQ(c.get("found")->boolean(), testing::foundOnThisMachine().count(c.get("id")->str()) > 0) << c.raw();
  }
  EXPECT_FALSE(v.get("installed")->boolean());
  // The path is where the router would go, so it is given even while installed is false.
  EXPECT_EQ(v.get("router")->str(), box.router());
}

TEST_F(Commands, ConnectInstallsThenWritesEachAppAndEchoesTheIdsAsTyped) {
  placeApps(box);
  // An id in capitals finds its app; a flag after an id is one more id; a repeated id is done
  // again; Goose cannot be connected; the others go on regardless.
  auto r = box.run({"connect", "CuRsOr", "goose", "nope", "-json", "claude-desktop", "KIMI", "cursor"});
  // Of the seven ids, goose, nope and -json fail and four connect. One failure is enough for exit
  // code 1, and the failures are part of the answer on standard output, which leaves standard
  // error empty.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  // Goose's sentence is followed by the command it refers to.
  const std::string goose = "goose: " + gooseManual + "\n    " + box.router() + "\n";
  EXPECT_EQ(r.out, "CuRsOr: connected\n" + goose +
                       "nope: tovra does not know an app nope.\n"
                       "-json: tovra does not know an app -json.\n"
                       "claude-desktop: connected\n"
                       "KIMI: connected\n"
                       "cursor: connected\n");
  // The router was installed first, and the entries run it.
  EXPECT_EQ(fileText(box.router()), fileText(TOVRA_MCP_BIN));
  // The apps start this file themselves, so the installed copy needs its execute bits.
  EXPECT_EQ(testing::modeOf(box.router()), 0755u);
  const std::string entry = "{\n  \"mcpServers\": {\n    \"tovra\": {\n      \"command\": \"" + box.router() +
                            "\",\n      \"args\": []\n    }\n  }\n}\n";
  // Cursor's existing one-line file is laid out anew and Kimi's is created, and both end up as the
  // same text. Cursor was connected twice in this run, which must not add a second entry.
  EXPECT_EQ(fileText(box.atHome(".cursor/mcp.json")), entry);
  EXPECT_EQ(fileText(box.atHome(".kimi-code/mcp.json")), entry);
  // A settings file that connect creates is readable and writable by its owner alone.
  EXPECT_EQ(testing::modeOf(box.atHome(".kimi-code/mcp.json")), 0600u);
  // The first change to an existing file left its backup; an app already connected was not
  // rewritten at all.
  EXPECT_EQ(fileText(box.atHome(".cursor/mcp.json.tovra-backup")), "{\"mcpServers\": {}}\n");
  // fileText answers <missing> for a path without a file. Claude Desktop's file already held the
  // exact entry, so there was no change to back up.
  EXPECT_EQ(fileText(box.atHome(".config/Claude/claude_desktop_config.json.tovra-backup")), "<missing>");

  // Disconnecting an app without a settings file, and two that have the entry.
  r = box.run({"disconnect", "junie", "Cursor", "claude-desktop"});
  // Having nothing to remove counts as success: junie has no settings file, and its answer is
  // absent like the others.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "junie: absent\nCursor: absent\nclaude-desktop: absent\n");
  // Disconnect takes out the tovra entry and leaves the emptied mcpServers object. It does not put
  // the backup back, whose text is on one line.
  EXPECT_EQ(fileText(box.atHome(".cursor/mcp.json")), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(fileText(box.atHome(".junie/mcp/mcp.json")), "<missing>");
}

// A FIFO or a link to a device at an app's settings path neither holds the commands nor ends
// them: the app shows as unreadable, connect refuses it and writes nothing, the rest goes on.
TEST_F(Commands, SpecialFilesAtSettingsPathsAreNotRead) {
  placeApps(box);
  const std::string cursor = box.atHome(".cursor/mcp.json");
  const std::string zed = box.atHome(".config/zed/settings.json");
  // placeApps has put regular files at both paths, and mkfifo and symlink fail on a path that
  // exists, so these must go first.
  std::filesystem::remove(cursor);
  std::filesystem::remove(zed);
  ASSERT_EQ(::mkfifo(cursor.c_str(), 0600), 0);
  // Opening a FIFO for reading waits for a writer, and /dev/zero never reaches an end, so a plain
  // read of either would hang this test instead of failing it.
  ASSERT_EQ(::symlink("/dev/zero", zed.c_str()), 0);

  auto r = box.run({"clients"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(testing::withoutMachineRows(r.out, placed),
            "claude-desktop   Claude Desktop connected\n"
            "cursor           Cursor         settings file unreadable\n"
            "kimi             Kimi Code      not connected\n"
            "lmstudio         LM Studio      add by hand\n"
            "zed              Zed            settings file unreadable\n"
            "goose            Goose          add by hand\n");
  r = box.run({"clients", "-json"});
  // The newline straight after "unreadable" shows that the row ends there: no command field
  // follows, as nothing was read from the file.
  EXPECT_NE(r.out.find("\"id\": \"cursor\",\n      \"name\": \"Cursor\",\n      \"found\": true,\n      \"config\": \"" +
                       cursor + "\",\n      \"state\": \"unreadable\"\n"),
            std::string::npos)
      << r.out;
  // The installer's list must get past the same two paths, so Kimi's three lines still have to
  // appear in it.
  r = box.run({"installer", "list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("kimi\nKimi Code\n0\n"), std::string::npos) << r.out;

  r = box.run({"connect", "cursor", "zed", "kimi"});
  // Two refusals give exit code 1, yet kimi, named last, is still connected.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "cursor: " + cursor + " is not a regular file, and tovra reads settings only from regular files.\n" +
                       "zed: " + zed + " is not a regular file, and tovra reads settings only from regular files.\n" +
                       "kimi: connected\n");
  // An exact set of names, so a backup or a leftover temporary file beside the FIFO or the link
  // would fail the test.
  EXPECT_EQ(testing::namesIn(box.atHome(".cursor")), std::set<std::string>{"mcp.json"});
  EXPECT_EQ(testing::namesIn(box.atHome(".config/zed")), std::set<std::string>{"settings.json"});
}

TEST_F(Commands, ConnectAndDisconnectAnswerInJSON) {
  placeApps(box);
  // Here the flag comes before the ids and is taken as a flag. Zed holds another router's entry,
  // which connect replaces. The odd id checks that "<", "&" and ">" come back unescaped.
  auto r = box.run({"connect", "--json", "Zed", "lmstudio", "goose", "x<&>"});
  EXPECT_EQ(r.code, 1);
  // The shape of a row follows its outcome: a connected app has a state, one to be set up by hand
  // has a state and an error, and an unknown id has an error without a state.
  EXPECT_EQ(r.out, "[\n"
                   "  {\n"
                   "    \"id\": \"Zed\",\n"
                   "    \"state\": \"connected\"\n"
                   "  },\n"
                   "  {\n"
                   "    \"id\": \"lmstudio\",\n"
                   "    \"state\": \"manual\",\n"
                   "    \"error\": \"" + box.atHome(".lmstudio/mcp.json") +
                       " has comments in it, which tovra does not rewrite: add the entry by hand\"\n"
                   "  },\n"
                   "  {\n"
                   "    \"id\": \"goose\",\n"
                   "    \"state\": \"manual\",\n"
                   "    \"error\": \"" + gooseManual + "\"\n"
                   "  },\n"
                   "  {\n"
                   "    \"id\": \"x<&>\",\n"
                   "    \"error\": \"tovra does not know an app x<&>.\"\n"
                   "  }\n"
                   "]\n");
  r = box.run({"disconnect", "-json", "zed"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[\n  {\n    \"id\": \"zed\",\n    \"state\": \"absent\"\n  }\n]\n");
}

TEST_F(Commands, ConnectWhenTheRouterCannotBeInstalled) {
  placeApps(box);
  // The router's folder would lie inside a file.
  box.dir.write("file", "");
  const std::string router = box.dir.at("file/r/tovra-mcp");
  // The program is started directly, so that -home can point into the file made above instead of
  // at the sandbox's usual router folder.
  auto r = runProgram({"-home", box.dir.at("file/r"), "connect", "cursor", "nope", "goose"}, box.env());
  EXPECT_EQ(r.code, 1);
  // The message names two paths: the full path of the router, and the folder whose creation
  // failed, which is the plain file itself.
  const std::string why = "The router could not be installed at " + router + ": mkdir " + box.dir.at("file") +
                          ": Not a directory";
  // A failed installation becomes the answer of each known app, even goose, which otherwise gets
  // its manual sentence. An unknown id is still answered as unknown.
  EXPECT_EQ(r.out, "cursor: " + why + "\nnope: tovra does not know an app nope.\ngoose: " + why + "\n");
  // The settings must stay untouched, or Cursor would be left with an entry for a router that is
  // not there.
  EXPECT_EQ(fileText(box.atHome(".cursor/mcp.json")), "{\"mcpServers\": {}}\n");

  r = runProgram({"-home", box.dir.at("file/r"), "connect", "-json", "cursor"}, box.env());
  EXPECT_EQ(r.code, 1);
  // No state is given when the installation failed, unlike the manual rows, which carry a state
  // beside their error.
  EXPECT_EQ(r.out, "[\n  {\n    \"id\": \"cursor\",\n    \"error\": \"" + why + "\"\n  }\n]\n");
}

TEST_F(Commands, ConnectAndDisconnectWithoutIds) {
  for (const char* command : {"connect", "disconnect"}) {
    // Three ways to name no app: nothing at all, a flag alone, and "--", which ends the flags with
    // no id after it.
    for (std::vector<std::string> args : {std::vector<std::string>{command}, {command, "-json"}, {command, "--"}}) {
      auto r = box.run(args);
      // Exit code 2 marks a wrongly formed command line, where 1 means that an app could not be
      // handled. The sentence is plain text on standard output, even with -json.
      EXPECT_EQ(r.code, 2) << command;
      EXPECT_EQ(r.out, "Name the apps, by the ids `tovra-mcp clients` lists.\n");
      EXPECT_EQ(r.err, "");
    }
  }
  // Nothing was installed on the way.
  EXPECT_FALSE(exists(box.router()));
}

TEST_F(Commands, HelpGoesToStandardOutputAndFlagErrorsToStandardError) {
  // Each listing begins with the command's synopsis and a sentence on what it does.
  struct testCase {
    // The command's words alone; the loop adds -h for the first run and a bad flag for the second.
    std::vector<std::string> args;
    // synopsis is the first line of the help without "Usage: ", and flags is the whole text after
    // "Flags:", so a new flag must be added here too.
    std::string synopsis, flags;
  } cases[] = {
      {{"install"}, "tovra-mcp install [-json]", "  -json\n    \tanswer in JSON\n"},
      {{"clients"}, "tovra-mcp clients [-json]", "  -json\n    \tanswer in JSON\n"},
      {{"connect"}, "tovra-mcp connect [-json] ID...", "  -json\n    \tanswer in JSON\n"},
      {{"disconnect"}, "tovra-mcp disconnect [-json] ID...", "  -json\n    \tanswer in JSON\n"},
      {{"entry"}, "tovra-mcp entry [-json]", "  -json\n    \tanswer in JSON\n"},
      {{"installer", "list"}, "tovra-mcp installer list [--out FILE]",
       "  -out string\n    \twrite the list to this file rather than stdout\n"},
      {{"installer", "finish"}, "tovra-mcp installer finish [--connect IDS] [--leave IDS]",
       "  -connect string\n    \tthe apps to add tovra to, by id, separated by commas\n"
       "  -leave string\n    \tthe apps the user unticked, by id, separated by commas\n"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.synopsis);
    auto args = c.args;
    args.push_back("-h");
    auto r = box.run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    // Kept because the answer to a bad flag must repeat this help text in full, between the error
    // and the closing hint.
    const std::string usage = r.out;
    std::istringstream lines(usage);
    std::string synopsis, sentence;
    std::getline(lines, synopsis);
    std::getline(lines, sentence);
    EXPECT_EQ(synopsis, "Usage: " + c.synopsis);
    // MatchesRegex must match the whole line: a capital first, a full stop last, and something in
    // between.
    EXPECT_THAT(sentence, ::testing::MatchesRegex("[A-Z].+\\."));
    EXPECT_THAT(usage, ::testing::EndsWith("\n\nFlags:\n" + c.flags));

    args = c.args;
    args.push_back("--bogus");
    // With an id present, the error can come from the flag and not from a missing id.
    args.push_back("cursor");
    r = box.run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    // Cuts the synopsis at its first " [" and drops the ten characters of "tovra-mcp ". For
    // example, "tovra-mcp installer list [--out FILE]" gives "installer list".
    std::string command = c.synopsis.substr(0, c.synopsis.find(" [")).substr(10);
    // The flag was typed with two dashes but is reported with one.
    EXPECT_EQ(r.err,
              "flag provided but not defined: -bogus\n" + usage + "Run \"tovra-mcp " + command + " -h\" for help.\n");
  }
  auto r = box.run({"clients", "-json=maybe"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("invalid boolean value \"maybe\" for -json"));
  // None of them installed anything or wrote an answers file.
  EXPECT_TRUE(testing::namesIn(box.routerDir()).empty());
}

TEST_F(Commands, EntryPrintsTheRouterPathThatConnectWrites) {
  auto r = box.run({"entry"});
  EXPECT_EQ(r.code, 0);
  // Without a final newline, unlike the TOML text below, so the expected output adds the line
  // breaks after it.
  const std::string json = "{\n  \"mcpServers\": {\n    \"tovra\": {\n      \"command\": \"" + box.router() +
                           "\",\n      \"args\": []\n    }\n  }\n}";
  const std::string toml = "[mcp_servers.tovra]\ncommand = '" + box.router() + "'\nargs = []\n";
  EXPECT_EQ(r.out, "Name: tovra\nCommand: " + box.router() + "\n\nJSON (most apps):\n" + json + "\n\nTOML (Codex):\n" +
                       toml);
  // entry tells the path without installing the router, unlike connect.
  EXPECT_FALSE(exists(box.router()));

  r = box.run({"entry", "-json"});
  EXPECT_EQ(r.code, 0);
  // Both snippets are carried as strings inside the answer, so their own quotes and line breaks
  // have to be escaped once more.
  EXPECT_EQ(r.out, "{\n  \"command\": \"" + box.router() + "\",\n  \"json\": " + json::quoteString(json, false) +
                       ",\n  \"name\": \"tovra\",\n  \"toml\": " + json::quoteString(toml, false) + "\n}\n");

  // The JSON form is what connect writes, plus the settings file's final newline.
  box.put(".cursor/mcp.json", "{}");
  box.put("Applications/Cursor.AppImage", "", 0755);
  ASSERT_EQ(box.run({"connect", "cursor"}).out, "cursor: connected\n");
  // Reuses the string that entry printed, so the text a user pastes by hand and the one connect
  // writes cannot drift apart unnoticed.
  EXPECT_EQ(fileText(box.atHome(".cursor/mcp.json")), json + "\n");
}

TEST_F(Commands, EntryForAPathThatNeedsQuoting) {
  // A single quote makes the TOML string a basic one; "<" ">" "&" are escaped in the JSON text
  // (as the settings files get them) but not in the command's own JSON answer.
  const std::string home = box.dir.at("it's <&>");
  const std::string router = home + "/tovra-mcp";
  auto r = runProgram({"-home", home, "entry"}, box.env());
  EXPECT_EQ(r.code, 0);
  const std::string escaped = box.dir.path() + "/it's \\u003c\\u0026\\u003e/tovra-mcp";
  EXPECT_THAT(r.out, HasSubstr("Command: " + router + "\n"));
  EXPECT_THAT(r.out, HasSubstr("\"command\": \"" + escaped + "\",\n"));
  // A TOML string in single quotes can hold neither a single quote nor an escape, so this path
  // needs double quotes, where the earlier test expects single ones.
  EXPECT_THAT(r.out, HasSubstr("TOML (Codex):\n[mcp_servers.tovra]\ncommand = \"" + escaped + "\"\nargs = []\n"));

  r = runProgram({"-home", home, "entry", "-json"}, box.env());
  // The command field holds the path as it is, for a caller that takes the value from the answer.
  EXPECT_THAT(r.out, HasSubstr("  \"command\": \"" + router + "\",\n"));
}

TEST_F(Commands, ARelativeRouterFolderGivesAnAbsolutePath) {
  // Apps start the router from a working folder of their own, so the path written for them is
  // absolute whatever -home was.
  box.put(".cursor/mcp.json", "{}");
  // The shell moves into the sandbox folder first, since a relative -home depends on the working
  // folder. "./r/../r" must come out as plain r, and the trailing space lets each run append its
  // command.
  std::string script = "cd '" + box.dir.path() + "' && exec '" + TOVRA_MCP_BIN + "' -home ./r/../r ";
  auto r = runProgram({"-c", script + "entry"}, box.env(), "", "/bin/sh");
  EXPECT_THAT(r.out, HasSubstr("Command: " + box.router() + "\n"));
  r = runProgram({"-c", script + "connect cursor"}, box.env(), "", "/bin/sh");
  EXPECT_EQ(r.out, "cursor: connected\n");
  // connect must write the same resolved path that entry prints; a relative one would point
  // elsewhere once an app starts it.
  EXPECT_THAT(fileText(box.atHome(".cursor/mcp.json")), HasSubstr("\"command\": \"" + box.router() + "\""));
  // The installed file has to be at the path written for the app, not just somewhere that -home
  // happens to reach.
  EXPECT_TRUE(exists(box.router()));
}

}  // namespace
}  // namespace tovra
