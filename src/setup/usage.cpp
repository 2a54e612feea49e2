/*
 * A constant table of command texts is the source of the listings here. describeProgram lays out
 * its one-word rows, installerUsage its rows for the installer's steps, and describeCommand and
 * hasListing look one row up by its exact name. The describe functions print nothing themselves:
 * they hand the text and a help hint to the flag set. A new row thus reaches the lists and the
 * command's own help with no other change here.
 */
#include "setup/usage.h"

#include <string_view>

#include "base/format.h"

namespace tovra {

namespace {

// The views point at string literals, so they stay valid for the whole run. `does` carries no line
// end, since each use adds its own; `more` is either empty or ends in a newline.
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
    "Flags come before the command; \"tovra-mcp COMMAND -h\" (or \"tovra-mcp help COMMAND\") describes\n"
    "a command, and \"tovra-mcp version\" prints the version. The README of tovra-mcp's sources and\n"
    "its docs/reference.md tell more: the router's folder, the environment variables and the log.\n";

// The blank at the end keeps the row "installer" itself out of the step list, and it is cut off
// together with the word: "installer list [--out FILE]" is shown as "list [--out FILE]".
constexpr std::string_view installerWord = "installer ";

const commandText* findCommand(std::string_view name) {
  for (const commandText& c : commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

// Must equal the 26 in the two formats below. "disconnect [-json] ID..." has 24 characters and
// stays on one line; "doctor [-json] [-start] [ID...]" has 31 and pushes its sentence to the next.
constexpr size_t synopsisWidth = 26;

void describeProgram(flagSet& flags) {
  std::string list = "\nCommands:\n";
  for (const commandText& c : commands) {
    if (c.name.find(' ') != std::string_view::npos) continue;
    // A synopsis wider than its column puts what the command does on the next line, in the
    // column, so that every description starts at the same place.
    if (c.synopsis.size() > synopsisWidth) {
      list += format("  %s\n  %-26s %s\n", c.synopsis, "", c.does);
    } else {
      list += format("  %-26s %s\n", c.synopsis, c.does);
    }
  }
  flags.describe("tovra-mcp [-version] [-home FOLDER] [COMMAND [ARGUMENTS]]", std::string(programAbout),
                 list + "\n" + std::string(readMore));
  flags.setHint(helpHint(""));
}

void describeCommand(flagSet& flags) {
  // A name without a row leaves the description as it was, but the hint is set all the same.
  if (const commandText* c = findCommand(flags.name())) {
    flags.describe("tovra-mcp " + std::string(c->synopsis), std::string(c->does) + "\n" + std::string(c->more));
  }
  flags.setHint(helpHint(flags.name()));
}

std::string helpHint(std::string_view command) {
  // The blank belongs to the argument, so that an empty name gives "tovra-mcp -h" and "connect"
  // gives "tovra-mcp connect -h".
  return format("Run \"tovra-mcp %s-h\" for help.\n", command.empty() ? "" : std::string(command) + " ");
}

bool hasListing(std::string_view words) { return findCommand(words) != nullptr; }

std::string installerUsage() {
  // Dereferenced without a test, so the table has to keep a row named exactly "installer".
  const commandText& installer = *findCommand("installer");
  std::string out =
      "Usage: tovra-mcp " + std::string(installer.synopsis) + "\n" + std::string(installer.does) + "\n\nSteps:\n";
  for (const commandText& c : commands) {
    if (c.name.starts_with(installerWord)) {
      // 37 is one more than the widest step synopsis, "finish [--connect IDS] [--leave IDS]" with
      // its 36 characters; a longer one would push its sentence out of the column.
      out += format("  %-37s %s\n", c.synopsis.substr(installerWord.size()), c.does);
    }
  }
  return out + "\n\"tovra-mcp installer STEP -h\" describes a step and its flags.\n";
}

}  // namespace tovra
