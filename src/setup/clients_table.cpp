/*
 * Builds the list of AI apps the router can be added to and finds rows in it by id. Small helpers
 * turn a tool name, extension id or folder suffix into path patterns per system, and buildTable
 * combines them into rows. clientTable keeps one copy of the result for the whole process, and
 * clientByID hands out pointers into that copy. The patterns stay plain text here: variables, "~/"
 * and "*" are not expanded and no file is looked at. Rows carry function pointers for their entry
 * or add command, so the router's path comes in only when those are called.
 */
#include "setup/clients_table.h"

#include <cstdint>

#include "base/utf8.h"

namespace tovra {

// The choice is made by the preprocessor, so the other two lists are carried along but never
// returned. The result refers into `p`, which must outlive it: a reference kept from a temporary,
// such as here(cliTool("codex")), would dangle.
const std::vector<std::string>& here(const osPaths& p) {
#if defined(__APPLE__)
  return p.Mac;
#elif defined(_WIN32)
  return p.Windows;
#else
  return p.Linux;
#endif
}

osPaths all(std::vector<std::string> paths) { return osPaths{paths, paths, paths}; }

// Order within each part is kept and duplicates are not removed. A part may leave systems empty:
// in the claude-code row the last part names only Windows, so its apps come to 2 + 1 + 1 = 4
// patterns there and 4 + 1 = 5 on each of the other two.
osPaths joinPaths(std::initializer_list<osPaths> parts) {
  osPaths out;
  for (const osPaths& p : parts) {
    out.Windows.insert(out.Windows.end(), p.Windows.begin(), p.Windows.end());
    out.Mac.insert(out.Mac.end(), p.Mac.begin(), p.Mac.end());
    out.Linux.insert(out.Linux.end(), p.Linux.begin(), p.Linux.end());
  }
  return out;
}

// Windows needs the file endings spelled out, since npm puts a ".cmd" wrapper there: "codex" gives
// "%APPDATA%/npm/codex.cmd" and "~/.local/bin/codex.exe", while the other lists take the bare
// name.
osPaths cliTool(std::string_view name) {
  // A string_view cannot be joined to a literal with "+", hence the copy.
  std::string n(name);
  return osPaths{
      .Windows = {"%APPDATA%/npm/" + n + ".cmd", "~/.local/bin/" + n + ".exe"},
      .Mac = {"/usr/local/bin/" + n, "/opt/homebrew/bin/" + n, "~/.local/bin/" + n, "~/.npm-global/bin/" + n},
      .Linux = {"/usr/local/bin/" + n, "/usr/bin/" + n, "~/.local/bin/" + n, "~/.npm-global/bin/" + n},
  };
}

// Editors name an extension's folder by its id, a dash and the version, so "openai.chatgpt"
// becomes "~/.vscode/extensions/openai.chatgpt-*" and matches whichever version is installed. The
// dash keeps out an id that merely goes on with more letters.
osPaths codeExtension(std::string_view id) {
  std::string x(id);
  return all({"~/.vscode/extensions/" + x + "-*", "~/.cursor/extensions/" + x + "-*",
              "~/.windsurf/extensions/" + x + "-*"});
}

// The suffix is appended as it is, so a non-empty one must bring its own leading "/". The vscode
// row uses both forms: "" for the folder itself and "/mcp.json" for the file in it.
osPaths codeUser(std::string_view suffix) {
  std::string s(suffix);
  return osPaths{
      .Windows = {"%APPDATA%/Code/User" + s},
      .Mac = {"~/Library/Application Support/Code/User" + s},
      .Linux = {"$XDG_CONFIG_HOME/Code/User" + s},
  };
}

// This is the default makeEntry of agentClient, so a row that names no builder, such as cursor,
// gets this shape. The path is set as a plain JSON string value, without shell quoting.
json::Value stdioEntry(const std::string& routerPath) {
  json::Value e = json::Value::object();
  e.set("command", routerPath).set("args", json::Value::array());
  return e;
}

json::Value vscodeEntry(const std::string& routerPath) {
  json::Value e = json::Value::object();
  e.set("type", "stdio").set("command", routerPath).set("args", json::Value::array());
  return e;
}

// Each element is one argument, so a path with spaces stays whole in the last one. The "--" ends
// the options, which keeps the path from being read as one. Name and scope must stay the same as
// in the claude-code row's removeCommand, or removing would aim at a different entry.
std::vector<std::string> claudeAddArgs(const std::string& routerPath) {
  return {"claude", "mcp", "add", "--scope", "user", "tovra", "--", routerPath};
}

namespace {

// Designated initializers must follow the field order of agentClient, and a field left out takes
// its default there: devin, with only folders and configs, is a JSON file with the "mcpServers"
// key. The codex row clears serversKey and makeEntry because its table is written as TOML text
// instead. The formatManual rows have no configs and carry a text for the user. Ids must stay
// ASCII, as equalFoldToID compares them byte by byte.
std::vector<agentClient> buildTable() {
  return {
      {
          .id = "claude-desktop",
          .name = "Claude Desktop",
          .apps = {.Windows = {"%LOCALAPPDATA%/AnthropicClaude/claude.exe",
                               "%LOCALAPPDATA%/AnthropicClaude/app-*/claude.exe",
                               "%LOCALAPPDATA%/Packages/Claude_pzs8sxrjxfjjc"},
                   .Mac = {"/Applications/Claude.app", "~/Applications/Claude.app"}},
          .folders = {.Windows = {"%APPDATA%/Claude", "%LOCALAPPDATA%/Packages/Claude_pzs8sxrjxfjjc"},
                      .Mac = {"~/Library/Application Support/Claude"},
                      .Linux = {"$XDG_CONFIG_HOME/Claude"}},
          .configs = {.Windows = {"%LOCALAPPDATA%/Packages/Claude_pzs8sxrjxfjjc/LocalCache/Roaming/Claude/"
                                  "claude_desktop_config.json",
                                  "%APPDATA%/Claude/claude_desktop_config.json"},
                      .Mac = {"~/Library/Application Support/Claude/claude_desktop_config.json"},
                      .Linux = {"$XDG_CONFIG_HOME/Claude/claude_desktop_config.json"}},
      },
      {
          .id = "claude-code",
          .name = "Claude Code",
          .apps = joinPaths({cliTool("claude"), all({"~/.claude/local/claude"}),
                             {.Windows = {"%LOCALAPPDATA%/Claude-Data/*/claude-code/*/*/claude.exe"}}}),
          .commands = {"claude"},
          .folders = all({"~/.claude.json", "~/.claude"}),
          .configs = all({"~/.claude.json"}),
          .addCommand = claudeAddArgs,
          .removeCommand = {"claude", "mcp", "remove", "--scope", "user", "tovra"},
      },
      {
          .id = "codex",
          .name = "Codex",
          .apps = joinPaths({cliTool("codex"), codeExtension("openai.chatgpt"),
                             {.Windows = {"%LOCALAPPDATA%/Programs/OpenAI/Codex"},
                              .Mac = {"/Applications/Codex.app", "~/Applications/Codex.app"}}}),
          .commands = {"codex"},
          .folders = all({"~/.codex"}),
          .configs = all({"~/.codex/config.toml"}),
          .format = formatTOML,
          .serversKey = "",
          .makeEntry = nullptr,
      },
      {
          .id = "cursor",
          .name = "Cursor",
          .apps = {.Windows = {"%LOCALAPPDATA%/Programs/cursor/Cursor.exe", "%PROGRAMFILES%/cursor/Cursor.exe"},
                   .Mac = {"/Applications/Cursor.app", "~/Applications/Cursor.app"},
                   .Linux = {"/opt/Cursor", "~/Applications/Cursor*.AppImage"}},
          .commands = {"cursor"},
          .folders = all({"~/.cursor"}),
          .configs = all({"~/.cursor/mcp.json"}),
      },
      {
          .id = "windsurf",
          .name = "Windsurf",
          .apps = {.Windows = {"%LOCALAPPDATA%/Programs/Windsurf/Windsurf.exe", "%PROGRAMFILES%/Windsurf/Windsurf.exe"},
                   .Mac = {"/Applications/Windsurf.app", "~/Applications/Windsurf.app"},
                   .Linux = {"/usr/share/windsurf"}},
          .commands = {"windsurf"},
          .folders = all({"~/.codeium/windsurf"}),
          .configs = all({"~/.codeium/windsurf/mcp_config.json"}),
      },
      {
          .id = "devin",
          .name = "Devin Desktop",
          .folders = all({"~/.config/devin"}),
          .configs = all({"~/.config/devin/mcp_config.json"}),
      },
      {
          .id = "vscode",
          .name = "VS Code",
          .apps = {.Windows = {"%LOCALAPPDATA%/Programs/Microsoft VS Code/Code.exe",
                               "%PROGRAMFILES%/Microsoft VS Code/Code.exe"},
                   .Mac = {"/Applications/Visual Studio Code.app", "~/Applications/Visual Studio Code.app"},
                   .Linux = {"/usr/share/code", "/snap/bin/code"}},
          .commands = {"code"},
          .folders = codeUser(""),
          .configs = codeUser("/mcp.json"),
          .serversKey = "servers",
          .makeEntry = vscodeEntry,
      },
      {
          .id = "cline",
          .name = "Cline",
          .apps = joinPaths({codeExtension("oskvellarin.claude-dev"), cliTool("cline")}),
          .commands = {"cline"},
          .folders = joinPaths({all({"~/.cline"}), codeUser("/globalStorage/oskvellarin.claude-dev")}),
          .configs = joinPaths({all({"~/.cline/data/settings/cline_mcp_settings.json"}),
                                codeUser("/globalStorage/oskvellarin.claude-dev/settings/cline_mcp_settings.json")}),
      },
      {
          .id = "roo",
          .name = "Roo Code",
          .apps = codeExtension("rooveterinaryinc.roo-cline"),
          .folders = codeUser("/globalStorage/rooveterinaryinc.roo-cline"),
          .configs = codeUser("/globalStorage/rooveterinaryinc.roo-cline/settings/mcp_settings.json"),
      },
      {
          .id = "gemini",
          .name = "Gemini CLI",
          .apps = cliTool("gemini"),
          .commands = {"gemini"},
          .folders = all({"~/.gemini"}),
          .configs = all({"~/.gemini/settings.json"}),
      },
      {
          .id = "qwen",
          .name = "Qwen Code",
          .apps = cliTool("qwen"),
          .commands = {"qwen"},
          .folders = all({"~/.qwen"}),
          .configs = all({"~/.qwen/settings.json"}),
      },
      {
          .id = "kimi",
          .name = "Kimi Code",
          .folders = all({"~/.kimi-code"}),
          .configs = all({"~/.kimi-code/mcp.json"}),
      },
      {
          .id = "junie",
          .name = "Junie",
          .folders = all({"~/.junie"}),
          .configs = all({"~/.junie/mcp/mcp.json"}),
      },
      {
          .id = "lmstudio",
          .name = "LM Studio",
          .apps = {.Windows = {"%LOCALAPPDATA%/Programs/LM Studio/LM Studio.exe",
                               "%PROGRAMFILES%/LM Studio/LM Studio.exe"},
                   .Mac = {"/Applications/LM Studio.app", "~/Applications/LM Studio.app"},
                   .Linux = {"~/*LM*Studio*.AppImage", "~/Applications/*LM*Studio*.AppImage"}},
          .folders = all({"~/.lmstudio"}),
          .configs = all({"~/.lmstudio/mcp.json"}),
      },
      {
          .id = "zed",
          .name = "Zed",
          .apps = {.Windows = {"%LOCALAPPDATA%/Programs/Zed/Zed.exe", "%PROGRAMFILES%/Zed/Zed.exe"},
                   .Mac = {"/Applications/Zed.app", "~/Applications/Zed.app"},
                   .Linux = {"~/.local/zed.app"}},
          .commands = {"zed"},
          .folders = {.Windows = {"%APPDATA%/Zed"}, .Mac = {"~/.config/zed"}, .Linux = {"$XDG_CONFIG_HOME/zed"}},
          .configs = {.Windows = {"%APPDATA%/Zed/settings.json"},
                      .Mac = {"~/.config/zed/settings.json"},
                      .Linux = {"$XDG_CONFIG_HOME/zed/settings.json"}},
          .serversKey = "context_servers",
      },
      {
          .id = "opencode",
          .name = "opencode",
          .folders = all({"$XDG_CONFIG_HOME/opencode"}),
          .format = formatManual,
          .manual = "Add it with opencode's mcp add command (global), or in the mcp section of its settings, "
                    "as a local server running the command below.",
      },
      {
          .id = "goose",
          .name = "Goose",
          .folders = {.Windows = {"%APPDATA%/Block/goose"},
                      .Mac = {"~/.config/goose"},
                      .Linux = {"$XDG_CONFIG_HOME/goose"}},
          .format = formatManual,
          .manual = "Add a command-line extension named tovra running the command below, with goose configure "
                    "or in Goose's settings.",
      },
      {
          .id = "continue",
          .name = "Continue",
          .folders = all({"~/.continue"}),
          .format = formatManual,
          .manual = "Add an MCP server named tovra running the command below to the mcpServers list in "
                    "Continue's config.yaml.",
      },
  };
}

// A case-insensitive comparison as simple Unicode case folding makes it. The table's ids are
// ASCII, and the only other characters that fold onto ASCII letters are the Kelvin sign (k) and
// the long s (s).
bool equalFoldToID(std::string_view typed, std::string_view id) {
  // The two positions advance at different rates: `i` by the bytes of a decoded character, `j` by
  // one. Comparing lengths first would therefore be wrong: "kimi" typed with the Kelvin sign is 6
  // bytes against 4, yet matches.
  size_t i = 0, j = 0;
  while (i < typed.size() && j < id.size()) {
    size_t len;
    int32_t r = utf8::decode(typed, i, len);
    i += len;
    char want = id[j++];
    char lower = (want >= 'A' && want <= 'Z') ? static_cast<char>(want - 'A' + 'a') : want;
    // A negative `r` fails this test and equals neither code point below, so it ends as no match.
    if (r >= 0 && r < 0x80) {
      char c = static_cast<char>(r);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower) return false;
    } else if (!((r == 0x212A && lower == 'k') || (r == 0x17F && lower == 's'))) {
      return false;
    }
  }
  // Both texts must be used up, or a prefix would match: "cli" against "cline" stops with `j` at 3
  // of 5, and "roo2" against "roo" with `i` at 3 of 4.
  return i == typed.size() && j == id.size();
}

}  // namespace

const std::vector<agentClient>& clientTable() {
  // Built on the first call, and only once even if several threads make that call together. The
  // vector is const and never grows, so pointers to its rows stay valid until the program's
  // statics are destroyed.
  static const std::vector<agentClient> table = buildTable();
  return table;
}

const agentClient* clientByID(std::string_view id) {
  for (const agentClient& row : clientTable()) {
    // The typed text must come first, since only that argument is decoded as UTF-8. The pointer is
    // into the shared table, so the caller must not free it. An empty `id` matches no row, as no
    // row has an empty one.
    if (equalFoldToID(id, row.id)) return &row;
  }
  return nullptr;
}

}  // namespace tovra
