// Starting an AI app's entry for the router the way that app starts it: its command, arguments
// and environment (Codex's filtered one; on macOS the Finder's short search path for apps that
// are opened there), then MCP's initialize and tools/list within a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "run/cancel.h"
#include "setup/clients_table.h"
#include "setup/server_entry.h"

namespace tovra {

// How the app would start the entry.
struct appLaunch {
  std::string command;             // as the entry names it
  std::string program;             // the file found for it; empty when none
  Error lookup;                    // why none was found
  bool missing = false;            // no such file (as opposed to a file that cannot be run)
  std::vector<std::string> args;
  std::vector<std::string> env;    // the whole environment, "NAME=value"
  std::string dir;                 // the working folder; empty for doctor's own
  std::string how;                 // how the app builds the environment, as words; empty for "as it is"
  // The variables that the router reads, set here, that the app does not pass it.
  std::vector<std::string> filtered;
};

// The search path of an app opened from the Finder on macOS.
inline constexpr const char* finderPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// The launch of the entry by the app, in an environment like `environ` (doctor's own). The
// router's log file variable is left out, so that the started router writes no file.
appLaunch launchFor(const agentClient& row, const serverEntry& entry, const std::vector<std::string>& environ);
// Doctor's own environment, as "NAME=value" entries.
std::vector<std::string> ownEnvironment();

// What came of starting it.
struct probeResult {
  bool answered = false;                // both answers came, neither an error
  int64_t ms = 0;                       // from the start to the answer to tools/list
  int64_t tools = 0;
  std::string serverName, serverVersion;  // initialize's serverInfo
  std::string failure;                  // otherwise: what happened, as words
  std::vector<std::string> stderrTail;  // the last lines it wrote to standard error
};

// Starts the launch, sends initialize, then notifications/initialized and tools/list, and
// waits up to `limit` for the answers. The program is stopped afterwards, with its process group.
probeResult probe(const appLaunch& launch, steadyClock::duration limit = std::chrono::seconds(10));

}  // namespace tovra
