/*
 * Pins the client table down to exact strings: the order and names of its rows, the paths listed
 * for each system, and the format, key and entry that go with a client. Lists are compared whole
 * and by position, so adding, dropping or moving a path in the table means changing the expected
 * list here too. Single rows are fetched through row(), so the path checks also depend on
 * clientByID finding plain ids. The tests only read the table and share no state, so they can run
 * in any order.
 */
#include "setup/clients_table.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using nameList = std::vector<std::string>;

// The id must have a row: EXPECT_NE reports a missing id but does not leave the function, and
// ASSERT_NE cannot be used where a value is returned. No copy is made; the reference is to what
// clientByID points at.
const agentClient& row(std::string_view id) {
  const agentClient* c = clientByID(id);
  EXPECT_NE(c, nullptr) << id;
  return *c;
}

TEST(ClientTable, RowsInTableOrder) {
  nameList ids, names;
  // Both lists are filled in one pass, so the same index in each belongs to the same row.
  for (const agentClient& c : clientTable()) ids.push_back(c.id), names.push_back(c.name);
  EXPECT_EQ(ids, (nameList{"claude-desktop", "claude-code", "codex", "cursor", "windsurf", "devin", "vscode", "cline",
                       "roo", "gemini", "qwen", "kimi", "junie", "lmstudio", "zed", "opencode", "goose", "continue"}));
  EXPECT_EQ(names, (nameList{"Claude Desktop", "Claude Code", "Codex", "Cursor", "Windsurf", "Devin Desktop", "VS Code",
                         "Cline", "Roo Code", "Gemini CLI", "Qwen Code", "Kimi Code", "Junie", "LM Studio", "Zed",
                         "opencode", "Goose", "Continue"}));
}

// The rows composed with the builders, against the lists written out in full.
TEST(ClientTable, ComposedPathLists) {
  // The macOS and Linux lists differ only in their second entry, /opt/homebrew/bin against
  // /usr/bin.
  const osPaths& claude = row("claude-code").apps;
  EXPECT_EQ(claude.Windows, (nameList{"%APPDATA%/npm/claude.cmd", "~/.local/bin/claude.exe", "~/.claude/local/claude",
                                  "%LOCALAPPDATA%/Claude-Data/*/claude-code/*/*/claude.exe"}));
  EXPECT_EQ(claude.Mac, (nameList{"/usr/local/bin/claude", "/opt/homebrew/bin/claude", "~/.local/bin/claude",
                              "~/.npm-global/bin/claude", "~/.claude/local/claude"}));
  EXPECT_EQ(claude.Linux, (nameList{"/usr/local/bin/claude", "/usr/bin/claude", "~/.local/bin/claude",
                                "~/.npm-global/bin/claude", "~/.claude/local/claude"}));

  // The extension patterns are the same on all three systems, so they are written once and spliced
  // in after the command paths. Windows then has 2 + 3 + 1 = 6 entries, macOS 4 + 3 + 2 = 9 and
  // Linux 4 + 3 = 7.
  const nameList ext = {"~/.vscode/extensions/openai.chatgpt-*", "~/.cursor/extensions/openai.chatgpt-*",
                    "~/.windsurf/extensions/openai.chatgpt-*"};
  const osPaths& codex = row("codex").apps;
  nameList w = {"%APPDATA%/npm/codex.cmd", "~/.local/bin/codex.exe"};
  w.insert(w.end(), ext.begin(), ext.end());
  w.push_back("%LOCALAPPDATA%/Programs/OpenAI/Codex");
  EXPECT_EQ(codex.Windows, w);
  nameList m = {"/usr/local/bin/codex", "/opt/homebrew/bin/codex", "~/.local/bin/codex", "~/.npm-global/bin/codex"};
  m.insert(m.end(), ext.begin(), ext.end());
  m.insert(m.end(), {"/Applications/Codex.app", "~/Applications/Codex.app"});
  EXPECT_EQ(codex.Mac, m);
  nameList l = {"/usr/local/bin/codex", "/usr/bin/codex", "~/.local/bin/codex", "~/.npm-global/bin/codex"};
  l.insert(l.end(), ext.begin(), ext.end());
  EXPECT_EQ(codex.Linux, l);

  // Here the extensions come before the command paths, the reverse of codex, and the comparison
  // depends on that order.
  const agentClient& cline = row("cline");
  EXPECT_EQ(cline.apps.Mac, (nameList{"~/.vscode/extensions/oskvellarin.claude-dev-*",
                                  "~/.cursor/extensions/oskvellarin.claude-dev-*",
                                  "~/.windsurf/extensions/oskvellarin.claude-dev-*", "/usr/local/bin/cline",
                                  "/opt/homebrew/bin/cline", "~/.local/bin/cline", "~/.npm-global/bin/cline"}));
  EXPECT_EQ(cline.apps.Windows.back(), "~/.local/bin/cline.exe");
  EXPECT_EQ(cline.folders.Linux, (nameList{"~/.cline", "$XDG_CONFIG_HOME/Code/User/globalStorage/oskvellarin.claude-dev"}));
  // The part from Code/User on is shared by the systems; only the base before it changes,
  // %APPDATA% here and ~/Library/Application Support on macOS.
  EXPECT_EQ(cline.configs.Windows,
            (nameList{"~/.cline/data/settings/cline_mcp_settings.json",
                  "%APPDATA%/Code/User/globalStorage/oskvellarin.claude-dev/settings/cline_mcp_settings.json"}));
  EXPECT_EQ(cline.configs.Mac,
            (nameList{"~/.cline/data/settings/cline_mcp_settings.json",
                  "~/Library/Application Support/Code/User/globalStorage/oskvellarin.claude-dev/settings/"
                  "cline_mcp_settings.json"}));

  const agentClient& vscode = row("vscode");
  EXPECT_EQ(vscode.folders.Windows, (nameList{"%APPDATA%/Code/User"}));
  EXPECT_EQ(vscode.configs.Mac, (nameList{"~/Library/Application Support/Code/User/mcp.json"}));
  EXPECT_EQ(vscode.configs.Linux, (nameList{"$XDG_CONFIG_HOME/Code/User/mcp.json"}));
  EXPECT_EQ(row("roo").configs.Linux,
            (nameList{"$XDG_CONFIG_HOME/Code/User/globalStorage/rooveterinaryinc.roo-cline/settings/mcp_settings.json"}));
  EXPECT_EQ(row("gemini").apps.Windows, (nameList{"%APPDATA%/npm/gemini.cmd", "~/.local/bin/gemini.exe"}));
}

TEST(ClientTable, FormatsKeysAndCommands) {
  // A new row falls into the JSON branch unless its id is named in one of the first two.
  for (const agentClient& c : clientTable()) {
    SCOPED_TRACE(c.id);
    if (c.id == "codex") {
      EXPECT_EQ(c.format, formatTOML);
      EXPECT_EQ(c.makeEntry, nullptr);
      EXPECT_EQ(c.serversKey, "");
    } else if (c.id == "opencode" || c.id == "goose" || c.id == "continue") {
      EXPECT_EQ(c.format, formatManual);
      EXPECT_FALSE(c.manual.empty());
      // No settings file on any system.
      EXPECT_TRUE(c.configs.Windows.empty() && c.configs.Mac.empty() && c.configs.Linux.empty());
    } else {
      EXPECT_EQ(c.format, formatJSON);
      EXPECT_TRUE(c.manual.empty());
      // The negated "or" requires a settings file on each of the three systems, not just on one.
      EXPECT_FALSE(c.configs.Windows.empty() || c.configs.Mac.empty() || c.configs.Linux.empty());
      std::string key = c.id == "vscode" ? "servers" : c.id == "zed" ? "context_servers" : "mcpServers";
      EXPECT_EQ(c.serversKey, key);
      EXPECT_EQ(c.makeEntry, c.id == "vscode" ? &vscodeEntry : &stdioEntry);
    }
    // Checks both directions: claude-code must have an add command, and no other row may have one.
    EXPECT_EQ(c.addCommand != nullptr, c.id == "claude-code");
  }
  // Scope and name match those in claudeAddArgs, so removal targets the entry that adding made.
  EXPECT_EQ(row("claude-code").removeCommand, (nameList{"claude", "mcp", "remove", "--scope", "user", "tovra"}));
  EXPECT_EQ(row("goose").manual,
            "Add a command-line extension named tovra running the command below, with goose configure or in "
            "Goose's settings.");
  // On macOS the Claude Desktop app is found by its bundle alone; its folder list is a fallback
  // that detection does not consult while the apps list has entries.
  EXPECT_EQ(row("claude-desktop").apps.Mac, (nameList{"/Applications/Claude.app", "~/Applications/Claude.app"}));
  EXPECT_TRUE(row("claude-desktop").apps.Linux.empty());
  EXPECT_TRUE(row("devin").apps.Mac.empty() && row("devin").commands.empty());
}

TEST(ClientTable, HerePicksThisSystem) {
  // Each list holds a different letter, so the result shows which one was picked.
  osPaths p{.Windows = {"w"}, .Mac = {"m"}, .Linux = {"l"}};
#if defined(__APPLE__)
  EXPECT_EQ(here(p), nameList{"m"});
#else
  EXPECT_EQ(here(p), nameList{"l"});
#endif
  // Lists are appended per system in argument order. Linux gets a and b from all(), l from p and z
  // from the last, which leaves the other two systems unset and so adds nothing to them.
  osPaths j = joinPaths({all({"a", "b"}), p, osPaths{.Linux = {"z"}}});
  EXPECT_EQ(j.Windows, (nameList{"a", "b", "w"}));
  EXPECT_EQ(j.Mac, (nameList{"a", "b", "m"}));
  EXPECT_EQ(j.Linux, (nameList{"a", "b", "l", "z"}));
}

TEST(ClientTable, ClientByIDIgnoresCaseButNotWords) {
  // Only case is ignored: a leading part of an id, a trailing space, an accented letter or a byte
  // that is not UTF-8 gives no row. The literal with the accent is split because the d and e of
  // "dex" would otherwise be read as more digits of the hex escape.
  struct testCase {
    std::string typed;
    const char* want;  // null: no row
  } cases[] = {
      {"claude-code", "claude-code"},
      {"CLAUDE-Code", "claude-code"},
      {"Zed", "zed"},
      {"claude", nullptr},
      {"claude-code ", nullptr},
      {"", nullptr},
      {"\xe2\x84\xaaimi", "kimi"},  // the Kelvin sign folds onto k
      {"claude-de\xc5\xbf" "ktop", "claude-desktop"},  // and the long s onto s
      {"c\xc3\xb6" "dex", nullptr},
      {"codex\xff", nullptr},
  };
  for (const auto& c : cases) {
    const agentClient* got = clientByID(c.typed);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.typed;
    } else {
      // Must be an ASSERT, since got is dereferenced next.
      ASSERT_NE(got, nullptr) << c.typed;
      EXPECT_EQ(got->id, c.want);
    }
  }
}

TEST(ClientTable, Entries) {
  const std::string path = "/Users/a b/.tovra/mcp/tovra-mcp";
  // The space in the path needs no quoting, as the command is a field of its own apart from args.
  // Comparing encoded text also fixes the order of the keys.
  EXPECT_EQ(json::encode(stdioEntry(path)), R"({"command":"/Users/a b/.tovra/mcp/tovra-mcp","args":[]})");
  EXPECT_EQ(json::encode(vscodeEntry("/x&y")), R"({"type":"stdio","command":"/x\u0026y","args":[]})");
  nameList args = claudeAddArgs(path);
  // The path is a single argument even with its space, and it follows "--", which by convention
  // ends the options.
  EXPECT_EQ(args, (nameList{"claude", "mcp", "add", "--scope", "user", "tovra", "--", path}));
}

}  // namespace
}  // namespace tovra
