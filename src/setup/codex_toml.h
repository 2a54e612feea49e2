// Codex's TOML settings file: the router's table "[mcp_servers.tovra]" found, read, replaced,
// added and removed as whole lines, every other line kept; no TOML parser involved.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra {

// The router's block in the lines: (index of its header, index just after its last line), from
// its header (or a header of one of its sub-tables) to the next other table or the end.
// start is -1 when there is no block.
std::pair<long, long> tomlBlock(const std::vector<std::string>& lines);

// The command of the router's table, or empty.
std::string tomlEntryCommand(std::string_view content);

// The text as a TOML string: a literal string when it can be one, else a basic string.
std::string tomlString(std::string_view text);

// The content with the router's table set to run routerPath, or removed when routerPath is empty.
// Other lines are kept; a file that used "\r\n" anywhere comes out with "\r\n" throughout.
std::string setTOMLEntry(std::string_view content, std::string_view routerPath);

}  // namespace tovra
