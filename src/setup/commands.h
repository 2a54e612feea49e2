// The client commands: list the AI apps and their state, connect or disconnect the apps the user
// names, print the router's entry for adding it by hand; each answers in text or in JSON.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "json/json.h"

namespace tovra {

// The outcome for one app named on the command line.
struct connectResult {
  std::string ID;     // as the user typed it
  std::string State;  // the app's state after the change; empty for an unknown app or no router
  std::string Error;  // what went wrong, as a sentence; empty on success
  std::string Note;   // what the user should know about a change that was made, or empty
};

// "id", then "state", "error" and "note" when not empty.
json::Value toJSON(const connectResult& r);

// A command's JSON answer: two-space indentation, "<", ">" and "&" left as they are, a final
// newline, in one write. A value that cannot be encoded gives {"error":"..."} instead.
void writeJSONTo(std::ostream& out, const json::Value& v);

// The router's entry for the router at path, as most apps' JSON settings hold it (eight lines,
// no final newline) and as Codex's TOML table (ending in a newline).
struct entryForms {
  std::string JSON;
  std::string TOML;
};
entryForms entryTexts(const std::string& path);

// The command "clients" [-json]: the apps found and their state; in JSON all of them.
int clients(const std::vector<std::string>& args, std::ostream& out);
// The command "connect" [-json] id...: installs the router, then adds its entry to each app.
int connect(const std::vector<std::string>& args, std::ostream& out);
// The command "disconnect" [-json] id...: removes the router's entry from each app.
int disconnect(const std::vector<std::string>& args, std::ostream& out);
// The command "entry" [-json]: the router's path and its entry in JSON and TOML.
int entry(const std::vector<std::string>& args, std::ostream& out);

}  // namespace tovra
