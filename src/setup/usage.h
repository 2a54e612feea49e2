// The usage listings of the program and its commands: each command's synopsis and what it does,
// shown by the command's own -h and, one line each, in the program's list of commands.
#pragma once

#include <string>
#include <string_view>

#include "setup/flags.h"

namespace tovra {

// Gives the program's flag set its listing: what the router is, that an AI app starts it without
// a command and then speaks MCP on the standard streams, the synopsis, the commands, and where
// to read more.
void describeProgram(flagSet& flags);

// Gives a command's flag set, named after the command ("connect", "installer list"), its listing:
// the synopsis and one sentence on what the command does.
void describeCommand(flagSet& flags);

// The line said after a usage error: where the help for the command (or, for an empty name, the
// program) is.
std::string helpHint(std::string_view command);

// Whether the words name a command or an installer step that has a listing ("connect",
// "installer list"); `tovra-mcp help WORDS` shows it.
bool hasListing(std::string_view words);

// The installer's own listing: its synopsis, what it does and its two steps.
std::string installerUsage();

}  // namespace tovra
