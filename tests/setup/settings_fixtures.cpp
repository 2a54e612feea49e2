/*
 * Builds settings files as text and judges whether an edit kept the rest of a file. Most builders
 * return fixed literals; the large state file is assembled as compact JSON and then indented. The
 * comparison reads both texts into member lists, checks the servers under the edited key first,
 * then the other top-level members, and reports the first difference. The layout check compacts a
 * text, indents it again and expects the same bytes.
 */
#include "setup/settings_fixtures.h"

#include <vector>

#include "base/format.h"
#include "json/json.h"
#include "setup/clients_table.h"
#include "setup/settings_json.h"

namespace tovra::testing {

namespace {

// Uses the same indent that standardLayout checks and adds the one final newline it requires.
// Invalid input records a test failure but does not stop the caller.
std::string layout(const std::string& compactText) {
  std::string out;
  Error err = json::indent(compactText, out, "", "  ");
  EXPECT_FALSE(err) << err.text();
  return out + "\n";
}

// Text that is not JSON comes back inside a marker instead of failing, so a broken value still
// takes part in the comparison and shows up in the message.
std::string flat(std::string_view text) {
  std::string out;
  if (json::compact(text, out, false)) return "<not JSON: " + std::string(text) + ">";
  return out;
}

// Members without "tovra", each as name and compact text.
::testing::AssertionResult sameMembers(const std::vector<member>& a, const std::vector<member>& b,
                                       std::string_view skip, std::string_view where) {
  // The lists keep file order and repeated names, so a moved, doubled or lost member counts as a
  // difference. Names are compared decoded, values by their compact text.
  std::vector<std::string> x, y;
  for (const member& m : a) {
    if (m.key != skip) x.push_back(m.key + "=" + flat(m.value));
  }
  for (const member& m : b) {
    if (m.key != skip) y.push_back(m.key + "=" + flat(m.value));
  }
  if (x == y) return ::testing::AssertionSuccess();
  auto r = ::testing::AssertionFailure() << where << " differ:";
  for (size_t i = 0; i < std::max(x.size(), y.size()); i++) {
    std::string l = i < x.size() ? x[i] : "<none>", m = i < y.size() ? y[i] : "<none>";
    if (l != m) return r << "\n  before: " << l.substr(0, 300) << "\n  after:  " << m.substr(0, 300);
  }
  return r;
}

}  // namespace

std::string claudeDesktopConfig() {
  return R"({
  "mcpServers": {
    "filesystem": {
      "command": "npx",
      "args": [
        "-y",
        "@modelcontextprotocol/server-filesystem",
        "/Users/ann/Desktop"
      ]
    },
    "weather": {
      "command": "/usr/local/bin/weather",
      "args": [],
      "env": {
        "API_KEY": "abc\u0026def"
      }
    }
  },
  "globalShortcut": "Ctrl+Space"
}
)";
}

std::string claudeCodeState(int projects) {
  // Numbers such as 1.50 and 1e-7 are there because reading and reprinting them as floating point
  // could change their spelling.
  std::string s = R"({"numStartups":412,"installMethod":"npm","autoUpdates":true,)"
                  R"("tipsHistory":{"new-user-warmup":1,"memory-command":17,"theme-command":3},)"
                  R"("userID":"5f1c0e9a7d3b4e2f8a6c1d0b9e8f7a6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a",)"
                  R"("firstStartTime":"2025-03-02T09:14:55.123Z","costThreshold":1.50,"ratio":1e-7,)"
                  R"("oauthAccount":{"emailAddress":"ren\u00e9e@example.com","organizationName":"Caf\u00e9 <Ltd> & Co",)"
                  R"("displayName":"Ren\u00e9e \"R\" M\u00fcller","unicode":"\ud83d\ude00 \u2028 \/ \t"},)"
                  R"("projects":{)";
  for (int i = 0; i < projects; i++) {
    if (i > 0) s += ",";
    // The j delimiter is needed because "Bash(npm test:*)" contains a parenthesis followed by a
    // quote, which would end a plain raw literal early.
    s += format(R"j("/Users/ren\u00e9e/code/project-%d":{"allowedTools":["Bash(npm test:*)","Edit"],)j", i);
    s += format(R"("history":[{"display":"fix the <b>bug</b> & ship %d","pastedContents":{}},)", i);
    s += R"({"display":"caf\u00e9 \u00e9t\u00e9 \\ \"quoted\"","pastedContents":{"1":{"id":1,"type":"text"}}}],)";
    // Each project has an "mcpServers" of its own, so an edit that merely searched for the name
    // would land in the wrong object.
    s += R"("mcpContextUris":[],"mcpServers":{},"enabledMcpjsonServers":[],"disabledMcpjsonServers":[],)";
    // Project 1 gets true, 1.50 and 1001; project 2 gets false, 2.50 and 1002.
    s += format(R"("hasTrustDialogAccepted":%s,"lastCost":%d.50,"lastAPIDuration":%d,"lastDuration":-0.0,)",
                i % 2 ? "true" : "false", i, 1000 + i);
    // The 21-digit number exceeds 64 bits, so it survives only if it is carried as text.
    s += R"("lastLinesAdded":0,"lastTotalInputTokens":123456789012345678901,"exampleFiles":["a.ts","b.ts"],)";
    s += R"("nested":{"deep":{"deeper":{"deepest":[[],[{}],[1.0,2.50,3E+3]]}}}})";
  }
  s += R"(},"mcpServers":{"github":{"type":"stdio","command":"npx","args":["-y","@modelcontextprotocol/server-github"],)"
       R"("env":{"GITHUB_TOKEN":"ghp_\u0041bc"}},"remote":{"type":"http","url":"https://example.com/mcp?a=1&b=2"}},)"
       R"("cachedChangelog":"# Changelog\n\n## 1.0.50\n- \u00e9l\u00e9gant\n","hasCompletedOnboarding":true})";
  return layout(s);
}

std::string claudeCodeStateWithoutServers() {
  // There is no final newline and the spacing is irregular, so this file cannot come back byte for
  // byte once it has been laid out anew.
  return "{\n"
         "    \"numStartups\" : 3 ,\n"
         "    \"costThreshold\": 1.50,\n"
         "    \"projects\": { \"/home/ren\\u00e9e\": {\"allowedTools\": [ ], \"lastCost\": 0.10,\n"
         "        \"history\": [ {\"display\": \"caf\\u00e9 <&>\"} ] } },\n"
         "    \"\\u00e9tat\": \"d\\u00e9j\\u00e0\"\n"
         "}";
}

std::string vscodeConfig() {
  return "{\n"
         "\t\"servers\": {\n"
         "\t\t\"github\": {\n"
         "\t\t\t\"type\": \"http\",\n"
         "\t\t\t\"url\": \"https://api.githubcopilot.com/mcp/\"\n"
         "\t\t},\n"
         "\t\t\"playwright\": {\n"
         "\t\t\t\"type\": \"stdio\",\n"
         "\t\t\t\"command\": \"npx\",\n"
         "\t\t\t\"args\": [\"@playwright/mcp@latest\"]\n"
         "\t\t}\n"
         "\t},\n"
         "\t\"inputs\": [\n"
         "\t\t{\"type\": \"promptString\", \"id\": \"token\", \"description\": \"Token \\u00e9\", \"password\": true}\n"
         "\t]\n"
         "}\n";
}

std::string cursorConfigTabs() {
  return "{\n\t\"mcpServers\": {\n\t\t\"linear\": {\n\t\t\t\"url\": \"https://mcp.linear.app/sse\"\n\t\t}\n\t}\n}";
}

std::string zedSettings(bool withEntry) {
  // The entry brings its own leading comma because it is appended right after the postgres server.
  std::string entry = withEntry ? ",\n    \"tovra\": {\"command\": \"/Users/ann/.tovra/mcp/tovra-mcp\", \"args\": []}" : "";
  return "// Zed settings\n"
         "//\n"
         "// For information on how to configure Zed, see the Zed\n"
         "// documentation: https://zed.dev/docs/configuring-zed\n"
         "{\n"
         "  \"theme\": \"One Dark\", /* the dark one */\n"
         "  \"ui_font_size\": 16,\n"
         "  \"buffer_font_size\": 15.5,\n"
         "  \"context_servers\": {\n"
         "    \"postgres\": {\"command\": {\"path\": \"/usr/bin/pg-mcp\", \"args\": []}, \"settings\": {}}" +
         entry +
         "\n  }\n"
         "}\n";
}

std::string codexConfig() {
  // The router's table is named once with quotes and once bare, in the env sub-table; TOML treats
  // both as the same key. Tables before and after it belong to others.
  return "# Codex settings\n"
         "model = \"gpt-5\"\n"
         "approval_policy = \"on-request\"\n"
         "\n"
         "[mcp_servers.context7]\n"
         "command = \"npx\"\n"
         "args = [\"-y\", \"@upstash/context7-mcp\"]\n"
         "\n"
         "[mcp_servers.\"tovra\"]\n"
         "command = '/old/tovra-mcp'\n"
         "args = []\n"
         "\n"
         "[mcp_servers.tovra.env]\n"
         "TOVRA_MCP_HOME = \"/tmp/x\"\n"
         "\n"
         "[profiles.fast]\n"
         "model = \"gpt-5-mini\"\n";
}

::testing::AssertionResult sameOutsideEntry(std::string_view before, std::string_view after, std::string_view key) {
  std::vector<member> a, b;
  if (Error err = readObject(before, a)) return ::testing::AssertionFailure() << "before: " << err.text();
  if (Error err = readObject(after, b)) return ::testing::AssertionFailure() << "after: " << err.text();
  // The loops run to the end without a break, so the last member with the key wins; -1 means there
  // is none. For mcpServers, x, mcpServers the index is 2.
  long lastA = -1, lastB = -1;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].key == key) lastA = static_cast<long>(i);
  }
  for (size_t i = 0; i < b.size(); i++) {
    if (b[i].key == key) lastB = static_cast<long>(i);
  }
  if (lastB < 0) return ::testing::AssertionFailure() << "after has no " << key;
  std::vector<member> serversA, serversB;
  // When the key was absent before, this list stays empty, so any server other than the router's
  // in the new text is a difference.
  if (lastA >= 0 && readObject(a[lastA].value, serversA)) return ::testing::AssertionFailure() << "servers before";
  if (readObject(b[lastB].value, serversB)) return ::testing::AssertionFailure() << "servers after";
  auto servers = sameMembers(serversA, serversB, serverName, "servers");
  if (!servers) return servers;
  // The top level: the key member that was edited is left out of the comparison; when it was
  // not there before it must be the last member now.
  if (lastA < 0) {
    if (lastB != static_cast<long>(b.size()) - 1) return ::testing::AssertionFailure() << key << " not at the end";
  } else {
    // Only the edited member is removed, and only after its value has been read above. An earlier
    // member with the same key stays and is compared.
    a.erase(a.begin() + lastA);
  }
  b.erase(b.begin() + lastB);
  // The skip name is one that no fixture uses, so no member is left out here.
  return sameMembers(a, b, "\x01", "top-level members");
}

bool standardLayout(std::string_view text) {
  // The empty check comes first because back() on an empty view is undefined.
  if (text.empty() || text.back() != '\n') return false;
  // Just one newline is cut off, so a second one stays in the body and makes the final comparison
  // fail.
  std::string_view body = text.substr(0, text.size() - 1);
  std::string compacted, out;
  if (json::compact(body, compacted, false)) return false;
  if (json::indent(compacted, out, "", "  ")) return false;
  return out == body;
}

}  // namespace tovra::testing
