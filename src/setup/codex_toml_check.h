// Codex's settings file read as Codex reads it, with a TOML 1.0 parser: the command its router
// table runs, and whether a line edit keeps the file readable and every other setting as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/server_entry.h"

namespace tovra {

// The command of the router's table as Codex reads it ("mcp_servers.tovra.command" when it is a
// string), or empty: also when the content is not valid TOML, since Codex then reads nothing.
std::string tomlEntryCommand(std::string_view content);

// Codex's settings as Codex reads them: whether the file is valid TOML (else where and why not),
// and the router's table when it has one with a string command.
struct codexSettings {
  bool valid = false;
  long errorLine = 0;    // invalid: where the parser stopped, from 1
  long errorColumn = 0;
  std::string error;     // invalid: the parser's reason
  std::optional<serverEntry> entry;
};
codexSettings readCodexSettings(std::string_view content);

// What setting or removing the router's table in Codex's settings comes to.
struct tomlEdit {
  enum verdict { write, keep, refuse };
  verdict result = refuse;
  std::string text;  // write: the new content
  long line = 0;     // refuse: the line of the content where the table could not be handled safely
  std::string why;   // refuse: the reason, as words that follow "because"
};

// setTOMLEntry's edit, written only when the new text is valid TOML that holds exactly the
// router's table as tomlTable writes it (none when routerPath is empty) and every other setting
// as the content holds it. Otherwise the content stays: kept when Codex already reads in it what
// was asked, else refused.
tomlEdit editTOMLEntry(std::string_view content, std::string_view routerPath, const std::vector<std::string>& envVars);

}  // namespace tovra
