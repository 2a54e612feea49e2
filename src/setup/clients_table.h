// The fixed table of the AI apps the router can add itself to: how each is detected, where its
// MCP settings live on each system, and what the router's entry or add command looks like.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tovra {

// Path patterns per operating system ("~/", %APPDATA%, %LOCALAPPDATA%, %PROGRAMFILES%,
// $XDG_CONFIG_HOME and "*" globs; "/" as separator).
struct osPaths {
  std::vector<std::string> Windows{};
  std::vector<std::string> Mac{};
  std::vector<std::string> Linux{};
};

// The list of the system the router runs on (Linux's list on other Unix systems).
const std::vector<std::string>& here(const osPaths& p);

// The same list on every system.
osPaths all(std::vector<std::string> paths);
// Per system, the lists concatenated in argument order.
osPaths joinPaths(std::initializer_list<osPaths> parts);
// Where npm or an install script puts a command-line tool named `name`.
osPaths cliTool(std::string_view name);
// The extension folder globs of the extension `id` in the three VS Code style editors.
osPaths codeExtension(std::string_view id);
// VS Code's user folder followed by `suffix`.
osPaths codeUser(std::string_view suffix);

enum settingsFormat { formatJSON = 0, formatTOML = 1, formatManual = 2 };

using entryBuilder = json::Value (*)(const std::string& routerPath);
using addCommandBuilder = std::vector<std::string> (*)(const std::string& routerPath);

// {"command": path, "args": []}
json::Value stdioEntry(const std::string& routerPath);
// {"type": "stdio", "command": path, "args": []}
json::Value vscodeEntry(const std::string& routerPath);
// claude mcp add --scope user tovra -- path
std::vector<std::string> claudeAddArgs(const std::string& routerPath);

// One AI app. Fields as the table is read: detection (apps, commands, folders), the settings file
// (configs, format, serversKey, makeEntry), and the app's own way of adding servers.
struct agentClient {
  std::string id{};
  std::string name{};
  osPaths apps{};
  std::vector<std::string> commands{};
  osPaths folders{};
  osPaths configs{};
  settingsFormat format = formatJSON;
  std::string serversKey = "mcpServers";
  entryBuilder makeEntry = stdioEntry;
  std::string manual{};
  addCommandBuilder addCommand = nullptr;
  std::vector<std::string> removeCommand{};
};

// The name under which the router is registered in every app.
inline constexpr std::string_view serverName = "tovra";

// The eighteen rows, in the order of every listing.
const std::vector<agentClient>& clientTable();

// The first row whose id equals `id` without regard to case (whole ids only); null when none.
const agentClient* clientByID(std::string_view id);

}  // namespace tovra
