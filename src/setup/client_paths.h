// Where an AI app is on this machine: path patterns expanded for this user (or for the
// clients-home sandbox), whether the app is installed, and which settings file is its.
#pragma once

#include <string>
#include <string_view>

#include "setup/clients_table.h"

namespace tovra {

// The environment variable that points all of client setup at a sandbox folder.
inline constexpr const char* clientsHomeVariable = "TOVRA_MCP_CLIENTS_HOME";
// Its value when set and not empty, else empty.
std::string clientsHome();

// The pattern expanded: "~" and "~/" against the home folder (or the clients home), then
// %APPDATA%, %LOCALAPPDATA%, %PROGRAMFILES% and $XDG_CONFIG_HOME. Reads the environment each time.
std::string expandPath(std::string_view pattern);

// Whether the app looks installed: by its programs and bundles, by its commands on the search
// path (never with the clients home set), or by its folders when it has neither.
bool found(const agentClient& row);

// The app's settings file: the first candidate that exists, else the first whose folder
// exists, else the first; empty when the app has none.
std::string configPath(const agentClient& row);

}  // namespace tovra
