// The usage listings of the program and its commands: each command's synopsis and what it does,
// shown by the command's own -h and, one line each, in the program's list of commands.
#pragma once

#include "base/flags.h"

namespace tovra {

// Gives the program's flag set its listing: what the router is, that an AI app starts it without
// a command and then speaks MCP on the standard streams, the synopsis, the commands, and where
// to read more.
void describeProgram(FlagSet& flags);

// Gives a command's flag set, named after the command ("connect", "installer list"), its listing:
// the synopsis and one sentence on what the command does.
void describeCommand(FlagSet& flags);

}  // namespace tovra
