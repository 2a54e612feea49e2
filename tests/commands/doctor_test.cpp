// The command doctor through the real program, on sandboxes with the engine double: for each
// small fixture, the lines that matter in its text answer, the same checks' statuses in its JSON
// answer, and its exit code; and that without -start it changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "commands/sandbox.h"
#include "json/json.h"

namespace tovra {
namespace {

using testing::routerRunResult;
using testing::runProgram;
using testing::Sandbox;

// A sandbox whose engine is the double, found through the variables that name it; the display
// variables are cleared, so that nothing could show a dialog.
struct doctorBox : Sandbox {
  // Appended after Sandbox::env() on each run. engineInstalled adds to this list, so what it adds
  // reaches only the runs made after it.
  std::vector<std::string> extra = {"DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY=", "XDG_RUNTIME_DIR=",
                                    "DBUS_SESSION_BUS_ADDRESS=", "NO_COLOR="};

  // Makes the engine findable but starts nothing: it writes a placeholder jar and names the double
  // and the jar in the environment. It changes the box, which is why setups take the box by
  // reference.
  void engineInstalled() {
    std::string jar = dir.write("engine.jar", "not a jar: the engine double ignores it");
    extra.push_back(std::string("TOVRA_ENGINE_JAVA=") + TOVRA_DEV_ENGINE_BIN);
    extra.push_back("TOVRA_ENGINE_JAR=" + jar);
  }
  // Installs through the real command, into the folder that run passes as -home. A failed ASSERT
  // returns from this helper alone; the setup that called it goes on.
  void routerInstalled() const { ASSERT_EQ(run({"install"}).code, 0); }

  // Hides Sandbox::run, so that this box's extra variables reach the program. -home goes before
  // the command, which is also why the expected advice reads `tovra-mcp -home @/r ...`.
  routerRunResult run(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"-home", routerDir()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> env = Sandbox::env();
    env.insert(env.end(), extra.begin(), extra.end());
    return runProgram(all, env);
  }

  // The text with this sandbox's folder as "@", the programs' paths as "@BIN" and "@ENGINE", and every
  // count of milliseconds as N.
  std::string normal(std::string text) const {
    // The folder comes last, so that a program path lying under it is still found whole. With the
    // folder /tmp/x, the text /tmp/x/r/tovra-mcp becomes @/r/tovra-mcp.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{TOVRA_DEV_ENGINE_BIN, "@ENGINE"},
                                   {TOVRA_MCP_BIN, "@BIN"}, {dir.path(), "@"}}) {
      // The search begins again from the start after each replacement. It ends because a path is
      // not empty and does not occur in its own replacement; a new pair must keep both rules.
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    // Timings differ from run to run: 7 ms and 120 ms both become N ms, so that expected lines can
    // be compared whole.
    return std::regex_replace(text, std::regex("[0-9]+ ms"), "N ms");
  }
};

// A settings entry for Claude Desktop that runs `command`.
std::string claudeEntry(const std::string& command) {
  // The command goes into the JSON unescaped, so it must hold no quote or backslash. Cursor's
  // fixtures use this text too, as its file has the same mcpServers shape.
  return "{\n  \"mcpServers\": {\n    \"tovra\": {\n      \"command\": \"" + command + "\",\n      \"args\": []\n    }\n  }\n}\n";
}

// A stand-in for an older router: it answers initialize and tools/list as version 0.0.9 would.
const char* const olderRouter = R"(#!/bin/sh
while IFS= read -r line; do
  case "$line" in
    *'"initialize"'*) printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"tovra","version":"0.0.9"}}}' ;;
    *'"tools/list"'*) printf '%s\n' '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"calculate","inputSchema":{"type":"object"}}]}}' ;;
  esac
done
)";

// One fixture and what doctor must say about it. The same box is asked twice, for text and then
// for JSON, and both answers are held to the same exit code.
struct doctorCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and hold only
  // letters, digits and underscores, as GoogleTest requires.
  std::string name;
  std::function<void(doctorBox&)> setup;
  // What follows "doctor" on the command line; the JSON run puts -json before these.
  std::vector<std::string> args;
  // 0 goes with "ok": true in the JSON answer, anything else with false. Notes alone leave it at
  // 0, as EngineNotRunning shows; the cases with a failed check expect 1.
  int code;
  // Lines the text answer holds, after `normal`.
  std::vector<std::string> lines;
  // check, subject (may be empty) -> status in the JSON answer, for the first check of that kind.
  std::vector<std::tuple<std::string, std::string, std::string>> statuses;
};

// An expected line must equal a whole line of the normalized answer, so adjacent literals have to
// join into exactly that line. Their order is not checked, and lines that a case leaves out are
// not reported as missing.
std::vector<doctorCase> cases() {
  return {
      {"NothingInstalled",
       [](doctorBox&) {},
       {},
       1,
       {"✘ no router is installed at @/r/tovra-mcp", "  Run `tovra-mcp -home @/r install`.",
        "– no manifests in @/r/manifests yet: the engine's is written when the router first reaches it",
        "  Install tovra Vozudazo or the modeller, or open one once to finish setting up.",
        "– not running: no descriptor at @/sidecar/sidecar.json"},
       {{"router.installed", "", "fail"}, {"engine.installed", "", "fail"}, {"engine.running", "", "note"}}},
      {"EngineNotRunning",
       [](doctorBox& b) {
         b.engineInstalled();
         b.routerInstalled();
       },
       {},
       0,
       {"✔ installed at @/r/tovra-mcp, version 0.1.0",
        "✔ installed: Java runtime @ENGINE (from TOVRA_ENGINE_JAVA), engine jar @/engine.jar (from "
        "TOVRA_ENGINE_JAR)",
        "– not running: no descriptor at @/sidecar/sidecar.json; the first tool call starts it, and `tovra-mcp "
        "-home @/r doctor -start` starts it now"},
       {{"router.installed", "", "pass"}, {"engine.installed", "", "pass"}, {"engine.running", "", "note"}}},
      {"EngineStarted",
       [](doctorBox& b) {
         // The same setup as EngineNotRunning: -start alone turns engine.running from a note into
         // a pass.
         b.engineInstalled();
         b.routerInstalled();
       },
       {"-start"},
       0,
       {"– no AI app has asked to use tovra yet"},
       {{"engine.running", "", "pass"}, {"consent.agent", "", "note"}}},
      {"CommandGone",
       [](doctorBox& b) {
         b.engineInstalled();
         b.routerInstalled();
         // Nothing creates gone/tovra-mcp. Being connected to another router is just a note; it is
         // the missing command that fails.
         b.put(".config/Claude/claude_desktop_config.json", claudeEntry(b.atHome("gone/tovra-mcp")));
       },
       {},
       1,
       {"– claude-desktop: Claude Desktop: connected to another router: @/home/gone/tovra-mcp",
        "✔ claude-desktop: Claude Desktop reads its settings file @/home/.config/Claude/claude_desktop_config.json",
        "✘ claude-desktop: its command @/home/gone/tovra-mcp does not exist",
        "  Run `tovra-mcp -home @/r connect claude-desktop` to point it at @/r/tovra-mcp."},
       {{"app.state", "claude-desktop", "note"}, {"app.command", "claude-desktop", "fail"}}},
      {"OlderCopy",
       [](doctorBox& b) {
         b.engineInstalled();
         b.routerInstalled();
         // The script gives its version nowhere but in its reply to initialize, so the 0.0.9 in
         // the report has to come from there. It is outdated yet works, so app.command fails while
         // app.start passes.
         b.put("old/tovra-mcp", olderRouter, 0755);
         b.put(".cursor/mcp.json", claudeEntry(b.atHome("old/tovra-mcp")));
       },
       {"cursor"},
       1,
       {"✘ cursor: its command @/home/old/tovra-mcp is version 0.0.9, older than this program's 0.1.0",
        "  Run `tovra-mcp -home @/r connect cursor` to point it at @/r/tovra-mcp.",
        "✔ cursor: started as Cursor starts it: answered in N ms with 1 tool"},
       {{"app.command", "cursor", "fail"}, {"app.start", "cursor", "pass"}}},
      {"CommandFails",
       [](doctorBox& b) {
         b.engineInstalled();
         b.routerInstalled();
         // Exits with 3 without reading a request. It tells no version, so the command check can
         // say no more than that the file exists and is executable; the two lines on standard
         // error come back joined by " | ".
         b.put("wrapper", "#!/bin/sh\necho starting >&2\necho \"TOVRA_TOKEN is not set\" >&2\nexit 3\n", 0755);
         b.put(".cursor/mcp.json", claudeEntry(b.atHome("wrapper")));
       },
       {"cursor"},
       1,
       {"✔ cursor: its command @/home/wrapper exists and is executable",
        "✘ cursor: started as Cursor starts it: it ended before it answered initialize (exit status 3); its last "
        "lines on standard error: starting | TOVRA_TOKEN is not set",
        "  Run `tovra-mcp -home @/r connect cursor` to point it at @/r/tovra-mcp."},
       {{"app.command", "cursor", "pass"}, {"app.start", "cursor", "fail"}}},
      {"SettingsUnreadable",
       [](doctorBox& b) {
         b.engineInstalled();
         b.routerInstalled();
         b.put(".config/Claude/claude_desktop_config.json",
               "{\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\",}\n  }\n}\n");
         // Comments and trailing commas together still pass for Zed, while for LM Studio below the
         // comment alone is enough to fail.
         b.put(".config/zed/settings.json", "// mine\n{\"context_servers\": {\"x\": {\"command\": \"y\",},},}\n");
         b.put(".lmstudio/mcp.json", "// mine\n{\"mcpServers\": {}}\n");
       },
       {},
       1,
       {"✘ claude-desktop: Claude Desktop cannot read its settings file "
        "@/home/.config/Claude/claude_desktop_config.json: it is not JSON as Claude Desktop reads it: invalid "
        "character '}' looking for beginning of object key string at line 3, column 30 (byte offset 49)",
        "  Correct @/home/.config/Claude/claude_desktop_config.json where it says: Claude Desktop reads none of its MCP "
        "servers from it until then.",
        "✔ zed: Zed reads its settings file @/home/.config/zed/settings.json",
        "✘ lmstudio: LM Studio cannot read its settings file @/home/.lmstudio/mcp.json: it has comments in it, which "
        "LM Studio does not read"},
       {{"app.settings", "claude-desktop", "fail"}, {"app.settings", "zed", "pass"}, {"app.settings", "lmstudio", "fail"}}},
      {"CodexFiltersVariables",
       [](doctorBox& b) {
         b.engineInstalled();
         b.routerInstalled();
         // There is no env_vars here, so the router starts without the variables that lead to the
         // engine and lists no tools. State and command pass all the same; only the start shows
         // the trouble. The single quotes make a TOML literal string, in which backslashes need no
         // escaping.
         b.put(".codex/config.toml", "model = \"o3\"\n\n[mcp_servers.tovra]\ncommand = '" + b.router() + "'\nargs = []\n");
       },
       {"codex"},
       1,
       {"✔ codex: Codex: connected in @/home/.codex/config.toml",
        "✔ codex: its command @/r/tovra-mcp is this router's version, 0.1.0",
        "✘ codex: started as Codex starts it (with HOME, LANG and PATH only, and the variables its env_vars names): it "
        "answered in N ms but lists no tools; Codex does not pass it TOVRA_SIDECAR_HOME, TOVRA_ENGINE_JAVA, "
        "TOVRA_ENGINE_JAR, which are set here",
        "  Add env_vars = [\"TOVRA_SIDECAR_HOME\", \"TOVRA_ENGINE_JAVA\", \"TOVRA_ENGINE_JAR\"] to [mcp_servers.tovra] in "
        "@/home/.codex/config.toml, so that Codex passes them on."},
       {{"app.state", "codex", "pass"}, {"app.start", "codex", "fail"}}},
      {"ManifestSyntaxError",
       [](doctorBox& b) {
         b.engineInstalled();
         b.routerInstalled();
         // A syntax error fails, while explorer.json below parses but has no launch command and
         // gets just a note. The offset is counted from 0: 17 bytes in the first two lines, then
         // 29 before the brace, make 46.
         b.dir.write("r/manifests/modeller.json", "{\n  \"format\": 1,\n  \"owner\": {\"id\": \"modeller\",}\n}\n");
         b.dir.write("r/manifests/explorer.json", "{\"format\": 1, \"owner\": {\"id\": \"explorer\"}}\n");
       },
       {},
       1,
       {"✘ modeller.json: is not a manifest: invalid character '}' looking for beginning of object key string at "
        "line 3, column 30 (byte offset 46)",
        "  Correct @/r/manifests/modeller.json where it says, or remove it: the router leaves it out until then.",
        "– explorer.json: left out: no launch command"},
       {{"router.manifest", "modeller.json", "fail"}, {"router.manifest", "explorer.json", "note"}}},
      {"AllWell",
       [](doctorBox& b) {
         b.engineInstalled();
         b.routerInstalled();
         // Starts the engine beforehand, so that the run under test finds it running without being
         // given -start.
         ASSERT_EQ(b.run({"doctor", "-start"}).code, 0);
         b.put(".config/Claude/claude_desktop_config.json", claudeEntry(b.router()));
         // Names the three variables that CodexFiltersVariables leaves out; with them Codex's
         // router reaches the same 6 tools as Claude Desktop's.
         b.put(".codex/config.toml",
               "[mcp_servers.tovra]\ncommand = '" + b.router() +
                   "'\nargs = []\nenv_vars = [\"TOVRA_SIDECAR_HOME\", \"TOVRA_ENGINE_JAVA\", \"TOVRA_ENGINE_JAR\"]\n");
       },
       {},
       0,
       {"✔ claude-desktop: its command @/r/tovra-mcp is this router's version, 0.1.0",
        "✔ claude-desktop: started as Claude Desktop starts it: answered in N ms with 6 tools",
        "✔ codex: started as Codex starts it (with HOME, LANG and PATH only, and the variables its env_vars names): "
        "answered in N ms with 6 tools",
        "– no AI app has asked to use tovra yet"},
       {{"engine.running", "", "pass"}, {"app.start", "claude-desktop", "pass"}, {"app.start", "codex", "pass"}}},
  };
}

// Holds no state: the test body makes its own box, so the cases share neither files nor an engine.
class Doctor : public ::testing::TestWithParam<doctorCase> {};

// Runs doctor twice on one box, so the first run must leave behind a state that earns the same
// exit code in the second.
TEST_P(Doctor, TextAndJSON) {
  const doctorCase& c = GetParam();
  doctorBox box;
  c.setup(box);
  std::vector<std::string> args = {"doctor"};
  args.insert(args.end(), c.args.begin(), c.args.end());

  routerRunResult text = box.run(args);
  const std::string out = box.normal(text.out);
  EXPECT_EQ(text.code, c.code) << out << text.err;
  std::vector<std::string> got;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) got.push_back(line);
  for (const std::string& line : c.lines) EXPECT_THAT(got, ::testing::Contains(line)) << out;
  // Every line but the headings and the advice after a ✘ carries one of the three marks.
  for (size_t i = 0; i < got.size(); i++) {
    const std::string& l = got[i];
    bool marked = l.rfind("✔ ", 0) == 0 || l.rfind("✘ ", 0) == 0 || l.rfind("– ", 0) == 0;
    // Advice is accepted only directly below a ✘ line, so a second indented line in a row would
    // fail here. The i > 0 test guards the look back from the first line.
    bool advice = l.rfind("  ", 0) == 0 && i > 0 && got[i - 1].rfind("✘ ", 0) == 0;
    bool heading = l == "The router" || l == "The engine" || l == "AI apps" || l == "Consent" || l.empty();
    EXPECT_TRUE(marked || advice || heading) << "line " << i << ": " << l;
    // The converse of the advice rule: a failure must be followed by a line that says what to do.
    if (l.rfind("✘ ", 0) == 0) {
      EXPECT_TRUE(i + 1 < got.size() && got[i + 1].rfind("  ", 0) == 0) << l;
    }
  }
  // No escape byte, and so no colour code, may stand in an answer that is captured rather than
  // shown on a terminal.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);

  // Directly after the command and before the case's own arguments: "doctor cursor" becomes
  // "doctor -json cursor".
  args.insert(args.begin() + 1, "-json");
  routerRunResult asJSON = box.run(args);
  EXPECT_EQ(asJSON.code, c.code);
  json::Value doc;
  // parse returns something that tests true on an error, so false means that the text was read.
  ASSERT_FALSE(json::parse(asJSON.out, doc)) << asJSON.out;
  // Stops here if either member is missing, because the lines below dereference both.
  ASSERT_TRUE(doc.get("ok") && doc.get("checks"));
  EXPECT_EQ(doc.get("ok")->boolean(), c.code == 0);
  for (const auto& [id, subject, status] : c.statuses) {
    const json::Value* found = nullptr;
    for (const json::Value& check : doc.get("checks")->items()) {
      // A check without a subject counts as having an empty one, which is how {"router.installed",
      // "", "pass"} finds its check.
      const json::Value* s = check.get("subject");
      if (check.get("check")->str() == id && (s ? s->str() : std::string()) == subject) {
        found = &check;
        break;
      }
    }
    ASSERT_TRUE(found) << id << " " << subject << "\n" << asJSON.out;
    EXPECT_EQ(found->get("status")->str(), status) << id << " " << subject;
    // The JSON counterpart of the advice line: a failed check must carry a fix.
    if (status == "fail") {
      EXPECT_TRUE(found->get("fix")) << id;
    }
  }
}

// Gives names such as Fixtures/Doctor.TextAndJSON/AllWell, by which a single fixture can be run
// with a filter.
INSTANTIATE_TEST_SUITE_P(Fixtures, Doctor, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<doctorCase>& i) { return i.param.name; });

}  // namespace
}  // namespace tovra

namespace tovra {
namespace {

// Every file under a folder with its size, modification time and mode.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  // Folders below the given one are entries too, so a file that is created and removed again still
  // shows, through its folder's modification time. The given folder itself is not listed.
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st;
    // lstat describes a link itself and not its target. An entry that is gone by the time it is
    // looked at is passed over.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    files[e.path()] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                      std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_mode);
  }
  return files;
}

// Without -start doctor writes no file, and of the engine it asks only what it reports: the
// router it starts for an app neither connects to the engine (tools/list asks no consent) nor
// starts anything (initialize starts nothing).
TEST(Doctor, ChangesNothing) {
  doctorBox box;
  box.engineInstalled();
  box.routerInstalled();
  // Turns on the double's record of requests, which is read back at the end. It is written before
  // the engine is first started.
  box.dir.write("sidecar/dev-engine.json", R"({"record": true})");
  // The engine has to be running already, so that the run being measured has something to ask and
  // no reason to start it.
  ASSERT_EQ(box.run({"doctor", "-start"}).code, 0);
  box.put(".config/Claude/claude_desktop_config.json", claudeEntry(box.router()));
  box.put(".cursor/mcp.json", "{\"mcpServers\": {}}\n");
  // The start above has left its own requests in the record. They are removed before the first
  // snapshot, so that the counts below belong to the measured run alone.
  const std::string requests = box.dir.at("sidecar/requests.jsonl");
  (void)std::remove(requests.c_str());

  auto before = snapshot(box.dir.path());
  routerRunResult r = box.run({"doctor"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Shows that the app's router really was started in this run; without that, finding nothing
  // changed would prove little.
  EXPECT_THAT(r.out, ::testing::HasSubstr("started as Claude Desktop starts it: answered in"));
  auto after = snapshot(box.dir.path());
  // The engine double's record of requests, and so its folder, change; nothing else may.
  for (const std::string& engineOwn : {requests, box.dir.at("sidecar")}) {
    before.erase(engineOwn);
    after.erase(engineOwn);
  }
  EXPECT_EQ(before, after);

  std::map<std::string, int> methods;
  std::istringstream in(box.dir.read("sidecar/requests.jsonl"));
  for (std::string line; std::getline(in, line);) {
    json::Value v;
    ASSERT_FALSE(json::parse(line, v)) << line;
    if (const json::Value* m = v.get("method"); m && m->isString()) methods[m->str()]++;
  }
  // Compared as a whole map, so a further method or a second call of one of these fails. If the
  // router started for Claude Desktop connected as well, its requests would be counted here too.
  EXPECT_EQ(methods, (std::map<std::string, int>{{"handshake", 1}, {"shared.get", 1}, {"tools.list", 1}}));
}

// Nothing is installed in this box, which for a well-formed doctor command means exit code 1, as
// in NothingInstalled. A 2 therefore comes from the arguments.
TEST(Doctor, UsageErrors) {
  doctorBox box;
  // The last row has a known app and -json before the unknown word: even then standard output
  // stays empty, with no JSON answer.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"doctor", "no-such-app"}, {"doctor", "-frobnicate"}, {"doctor", "codex", "-json", "nope"}}) {
    routerRunResult r = box.run(args);
    EXPECT_EQ(r.code, 2) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
  }
}

}  // namespace
}  // namespace tovra
