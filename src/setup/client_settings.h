// An AI app's settings as the router sees them: its reported state, and adding or removing the
// router's entry, by editing the settings file safely or through the app's own command line.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "json/json.h"
#include "setup/clients_table.h"

namespace tovra {

// What `state` reports for one app; also the record the clients command prints.
struct clientState {
  std::string ID;
  std::string Name;
  bool Found = false;
  std::string Config;  // the settings file picked, or empty
  std::string State;   // "connected", "other", "absent", "manual" or "unreadable"
  std::string Command;  // the command of the entry found, or empty
  std::string Manual;   // what to tell the user to do by hand, or empty
};

// The record as JSON: "id", "name", "found", "config", "state", "command", "manual" in this
// order, the three optional texts left out when empty.
json::Value toJSON(const clientState& s);

// The largest settings file the router reads (Claude Code's state file grows with its history).
inline constexpr size_t maxSettingsBytes = size_t{64} << 20;

// The app's state, compared against the router's path (which may be empty). Never fails: a file
// that is there but cannot be read (not a regular file, too large, not permitted) reads as
// "unreadable", an unparsable one as "absent".
clientState state(const agentClient& row, const std::string& routerPath);

// Adds the entry that runs routerPath, or removes the entry when routerPath is empty. An existing
// settings file is first copied once to its path + ".tovra-backup" (0600, the file's owner and
// group); a new one gets its folder (0700), and both go to the owner of the folder they are made
// in. JSON files with comments are refused, and so is a Codex file that the change would not
// leave readable with every other setting as it was; the change replaces the file atomically,
// keeping its owner and group. When they could not be kept, `ownerNote` (when given) gets a
// sentence for the user that says so.
Error write(const agentClient& row, const std::string& routerPath, std::string* ownerNote = nullptr);

struct ownCommandResult {
  bool handled = false;
  Error err;
};

// For apps with their own MCP command line (found on the search path, and never while the
// clients home is set): removes an existing entry, then adds the router unless removing.
ownCommandResult runOwnCommand(const agentClient& row, const std::string& routerPath);

}  // namespace tovra
