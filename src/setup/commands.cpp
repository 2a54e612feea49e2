/*
 * Lists the AI apps, adds or removes the router's entry in those the user names, and prints that
 * entry for pasting by hand. Each command parses its flags first and returns before any other work
 * when parsing ends it. connect and disconnect share connectMode, which turns each id into a
 * connectResult and prints the results together at the end. Answers in JSON go out through
 * writeJSONTo, which doctor uses as well.
 */
#include "setup/commands.h"

#include "base/format.h"
#include "os/files.h"
#include "setup/client_settings.h"
#include "setup/clients_table.h"
#include "setup/codex_toml.h"
#include "setup/flags.h"
#include "setup/install.h"
#include "setup/usage.h"

namespace tovra {

namespace {

// How `clients` names each state.
std::string label(const clientState& s) {
  if (s.State == "connected") return "connected";
  if (s.State == "absent") return "not connected";
  if (s.State == "manual") return "add by hand";
  if (s.State == "other") return "connected to another router: " + s.Command;
  if (s.State == "unreadable") return "settings file unreadable";
  // A state without wording of its own is shown as it is, so a new state still prints something.
  return s.State;
}

// connect and disconnect: the same steps, with or without the router's path.
int connectMode(bool connecting, const std::vector<std::string>& args, std::ostream& out) {
  flagSet flags(connecting ? "connect" : "disconnect");
  describeCommand(flags);
  const bool* asJSON = flags.boolFlag("json", false, "answer in JSON");
  if (flagOutcome parsed = flags.parse(args); parsed != flagOutcome::ok) return exitCode(parsed);
  const std::vector<std::string>& ids = flags.args();
  // Returns before install() runs, so a call without ids changes nothing on the machine.
  if (ids.empty()) {
    out << "Name the apps, by the ids `tovra-mcp clients` lists.\n";
    return 2;
  }

  // disconnect keeps this path; connect replaces it with the one install() gives, when that is not
  // empty.
  std::string router = stablePath();
  Error installErr;
  if (connecting) {
    installResult r = install();
    // Kept rather than returned, so that each known id reports the failure in its own result and
    // an unknown id is still named as unknown.
    installErr = r.err;
    if (!r.path.empty()) router = r.path;
  }

  std::vector<connectResult> results;
  // The command that a manual app's sentence refers to ("running the command below"), by result.
  std::vector<std::string> below;
  // An id typed twice is handled twice and gives two results. A failure does not stop the loop, so
  // the ids after it still get their turn.
  for (const std::string& id : ids) {
    connectResult res;
    res.ID = id;
    const agentClient* row = clientByID(id);
    std::string command;
    if (!row) {
      res.Error = "tovra does not know an app " + id + ".";
    } else if (connecting && installErr) {
      res.Error = "The router could not be installed at " + router + ": " + installErr.text();
    } else {
      // An empty path asks write to remove the entry, which is how disconnect shares this line
      // with connect.
      if (Error err = write(*row, connecting ? router : std::string(), &res.Note)) res.Error = err.text();
      // Read again after the change, also when write failed, so that the JSON answer can hold the
      // error beside the state the app is really in.
      res.State = state(*row, router).State;
      if (row->format == formatManual) command = router;
    }
    // One push for each id, empty or not: the text output pairs below[i] with results[i].
    below.push_back(std::move(command));
    results.push_back(std::move(res));
  }

  bool anyError = false;
  // One failed app makes the exit status 1 even when the others succeeded.
  for (const connectResult& r : results) anyError = anyError || !r.Error.empty();
  if (*asJSON) {
    json::Value list = json::Value::array();
    for (const connectResult& r : results) list.push(toJSON(r));
    writeJSONTo(out, list);
  } else {
    std::string text;
    for (size_t i = 0; i < results.size(); i++) {
      const connectResult& r = results[i];
      // The error takes the place of the state here: an app "zed" gives "zed: connected" on
      // success, and "zed: " with the error sentence otherwise.
      text += format("%s: %s\n", r.ID, r.Error.empty() ? r.State : r.Error);
      if (!below[i].empty()) text += "    " + below[i] + "\n";
      if (!r.Note.empty()) text += format("%s: %s\n", r.ID, r.Note);
    }
    out << text;
  }
  return anyError ? 1 : 0;
}

}  // namespace

json::Value toJSON(const connectResult& r) {
  json::Value v = json::Value::object();
  v.set("id", r.ID);
  if (!r.State.empty()) v.set("state", r.State);
  if (!r.Error.empty()) v.set("error", r.Error);
  if (!r.Note.empty()) v.set("note", r.Note);
  return v;
}

void writeJSONTo(std::ostream& out, const json::Value& v) {
  std::string text;
  if (Error err = json::encode(v, text, json::indented(false))) {
    // Built by hand, since encoding is what just failed; the assignment also drops whatever encode
    // left in text.
    text = "{\"error\":" + json::quoteString(err.text(), false) + "}";
  }
  text += '\n';
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

entryForms entryTexts(const std::string& path) {
  json::Value servers = json::Value::object();
  servers.set(std::string(serverName), stdioEntry(path));
  json::Value doc = json::Value::object();
  doc.set("mcpServers", std::move(servers));
  entryForms e;
  e.JSON = json::encode(doc, json::indented());
  // The table name is spelled out here while the JSON form takes serverName, so a rename has to
  // change both.
  e.TOML = "[mcp_servers.tovra]\ncommand = " + tomlString(path) + "\nargs = []\n";
  return e;
}

int clients(const std::vector<std::string>& args, std::ostream& out) {
  flagSet flags("clients");
  describeCommand(flags);
  const bool* asJSON = flags.boolFlag("json", false, "answer in JSON");
  if (flagOutcome parsed = flags.parse(args, 0); parsed != flagOutcome::ok) return exitCode(parsed);

  const std::string router = stablePath();
  std::vector<clientState> states;
  for (const agentClient& row : clientTable()) states.push_back(state(row, router));

  if (*asJSON) {
    json::Value list = json::Value::array();
    for (const clientState& s : states) list.push(toJSON(s));
    json::Value v = json::Value::object();
    v.set("clients", std::move(list));
    // Tells only that something exists at the router's path, not that it runs or which version it
    // is.
    v.set("installed", exists(router));
    v.set("router", router);
    writeJSONTo(out, v);
  } else {
    std::string text;
    for (const clientState& s : states) {
      // The id is padded to 16 characters and the name to 14, so names start in column 18 and
      // states in column 33; a longer id or name pushes the rest of its line to the right.
      if (s.Found) text += format("%-16s %-14s %s\n", s.ID, s.Name, label(s));
    }
    out << text;
  }
  return 0;
}

int connect(const std::vector<std::string>& args, std::ostream& out) { return connectMode(true, args, out); }

int disconnect(const std::vector<std::string>& args, std::ostream& out) { return connectMode(false, args, out); }

int entry(const std::vector<std::string>& args, std::ostream& out) {
  flagSet flags("entry");
  describeCommand(flags);
  const bool* asJSON = flags.boolFlag("json", false, "answer in JSON");
  if (flagOutcome parsed = flags.parse(args, 0); parsed != flagOutcome::ok) return exitCode(parsed);

  const std::string router = stablePath();
  entryForms e = entryTexts(router);
  if (*asJSON) {
    json::Value v = json::Value::object();
    v.set("command", router);
    v.set("json", e.JSON);
    v.set("name", std::string(serverName));
    v.set("toml", e.TOML);
    writeJSONTo(out, v);
  } else {
    // No newline after the last %s, because the TOML text ends in one already. The path is printed
    // whether or not a router is installed there.
    out << format("Name: %s\nCommand: %s\n\nJSON (most apps):\n%s\n\nTOML (Codex):\n%s", serverName, router, e.JSON,
                  e.TOML);
  }
  return 0;
}

}  // namespace tovra
