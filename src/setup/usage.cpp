#include "setup/usage.h"

#include <string_view>

#include "base/format.h"

namespace tovra {

namespace {

struct commandText {
  std::string_view name;      // the flag set's name
  std::string_view synopsis;  // after "tovra-mcp "
  std::string_view does;      // one sentence, also the command's line in the program's list
  std::string_view more;      // lines that only the command's own listing shows
};

// The program's list shows the commands whose names are one word, in this order; the installer's
// steps have listings of their own.
constexpr commandText commands[] = {
    {"install", "install [-json]", "Installs this program in the router's folder, the copy that AI apps start.", ""},
    {"clients", "clients [-json]", "Lists the AI apps on this machine and whether each has the router.",
     "With -json it gives every app it knows, found or not, and the settings file of each.\n"},
    {"connect", "connect [-json] ID...", "Adds the router to the named apps' settings, installing it first.",
     "An ID is an app's id as clients lists it, in any case.\n"},
    {"disconnect", "disconnect [-json] ID...", "Removes the router from the named apps' settings.",
     "An ID is an app's id as clients lists it, in any case.\n"},
    {"entry", "entry [-json]", "Prints the router's settings entry, for apps that are set up by hand.", ""},
    {"doctor", "doctor [-json] [-start] [ID...]", "Checks why an AI app cannot use tovra, and says what to do.",
     "It changes nothing: no file, no settings, no dialog; only -start starts tovra's engine.\n"
     "IDs limit it to those apps; without, it checks every app found or with a settings file.\n"},
    {"installer", "installer list | finish", "Runs a step of tovra's installer: list the apps, or connect them.", ""},
    {"installer list", "installer list [--out FILE]",
     "Lists the apps that tovra's installer can offer: id, name, and 1 when connected, else 0.", ""},
    {"installer finish", "installer finish [--connect IDS] [--leave IDS]",
     "Installs the router, connects the ticked apps, disconnects the unticked ones and keeps the answers.",
     "IDS are app ids separated by commas.\n"},
};

constexpr std::string_view programAbout =
    "tovra's MCP router: through it, AI apps use tovra's tools for Bayesian networks on this machine.\n"
    "\n"
    "With no command it is the MCP server that an AI app starts: it speaks MCP (JSON-RPC 2.0, one\n"
    "message per line) on its standard input and output, and logs to standard error. Started at a\n"
    "terminal it waits for that input; Ctrl-D ends it.\n";

constexpr std::string_view readMore =
    "Flags come before the command; \"tovra-mcp COMMAND -h\" describes a command. The README of\n"
    "tovra-mcp's sources tells more: the router's folder, the environment variables and the log.\n";

}  // namespace

void describeProgram(FlagSet& flags) {
  std::string list = "\nCommands:\n";
  for (const commandText& c : commands) {
    if (c.name.find(' ') == std::string_view::npos) list += format("  %-26s %s\n", c.synopsis, c.does);
  }
  flags.describe("tovra-mcp [-version] [-home FOLDER] [COMMAND [ARGUMENTS]]", std::string(programAbout),
                 list + "\n" + std::string(readMore));
}

void describeCommand(FlagSet& flags) {
  for (const commandText& c : commands) {
    if (c.name == flags.name()) {
      flags.describe("tovra-mcp " + std::string(c.synopsis), std::string(c.does) + "\n" + std::string(c.more));
      return;
    }
  }
}

}  // namespace tovra
