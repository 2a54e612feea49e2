// Codex's TOML settings file as lines: the router's table "[mcp_servers.tovra]" found, replaced,
// added and removed as whole lines, every other line kept (codex_toml_check reads it as TOML).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "setup/clients_table.h"

namespace tovra {

// The desktop session's variables that a consent dialog needs, per system. Codex hands a server
// only a few variables of its own unless the server's table names more in "env_vars"; a dialog
// on macOS needs none of them, so only the Linux list has names.
const osPaths& codexDialogVariables();

// The router's block in the lines: (index of its header, index just after its last line). It
// starts at its header (or a header of one of its sub-tables) and holds the key lines up to the
// next other table, values that go on over lines included; it ends with the last of them, so
// that the blank and comment lines after it belong to what follows. start is -1 when there is
// no block.
std::pair<long, long> tomlBlock(const std::vector<std::string>& lines);

// The line, counted from 1, of the first comment line of the content outside the router's block
// that the edited text no longer holds (the comment lines are looked for in their order); 0 when
// every one is there.
long lostCommentLine(std::string_view content, std::string_view edited);

// The line, counted from 1, of the router's block header in the content; 0 when it has none.
long tomlBlockLine(std::string_view content);

// The text as a TOML string: a literal string when it can be one, else a basic string.
std::string tomlString(std::string_view text);

// The router's table as the router writes it, each line ended by "\n": the header, the command,
// empty args and, when envVars is not empty, "env_vars" naming them.
std::string tomlTable(std::string_view routerPath, const std::vector<std::string>& envVars);

// The content with the router's table set to run routerPath, or removed when routerPath is empty.
// Other lines are kept; a file that used "\r\n" anywhere comes out with "\r\n" throughout.
std::string setTOMLEntry(std::string_view content, std::string_view routerPath,
                         const std::vector<std::string>& envVars = here(codexDialogVariables()));

}  // namespace tovra
