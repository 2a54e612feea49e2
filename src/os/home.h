// The user's home folder, the router's version and folders: the user's tovra folder, the
// router's folder (from -home, TOVRA_MCP_HOME or ~/.tovra/mcp) and the one process-wide
// accessor of the latter.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovra {

// The build system's project version is the one source of the version text.
#ifndef TOVRA_VERSION
#error "TOVRA_VERSION must come from the build (the project's version)"
#endif
inline constexpr std::string_view routerVersion = TOVRA_VERSION;

// The user's home folder: HOME when set and not empty, else the user's account entry (on Linux
// the local passwd file's: a static program cannot load the system's account modules).
Error homeDir(std::string& out);
// The home folder of user `uid` in the text of a passwd file (lines
// "name:password:uid:gid:comment:home:shell"; the first entry for the uid counts), or "".
std::string passwdHome(std::string_view passwd, uid_t uid);

// The user's home folder joined with ".tovra"; the relative ".tovra" when the home is unknown.
std::string tovraHome();

// The router's folder for a -home flag value: the value when not empty, else TOVRA_MCP_HOME
// when set and not empty, else tovraHome() joined with "mcp". Reads the environment each call.
std::string mcpHome(std::string_view flagValue);

// The process-wide router's folder. Set at start-up, before any task reads it; until then it
// is mcpHome("").
void setRouterHome(std::string path);
std::string routerHome();

}  // namespace tovra
