#include "setup/doctor_apps.h"

#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "os/files.h"
#include "os/home.h"
#include "os/thread.h"
#include "setup/client_settings.h"
#include "setup/codex_toml_check.h"
#include "setup/doctor_probe.h"
#include "setup/install.h"
#include "setup/settings_json.h"

namespace tovra {

namespace {

// Apps whose JSON settings may hold comments: they read them as JSON with comments.
bool allowsComments(std::string_view id) { return id == "vscode" || id == "zed" || id == "gemini" || id == "qwen"; }

// One app, as far as doctor looks at it.
struct appPlan {
  const agentClient* Row = nullptr;
  clientState State;
  bool HasFile = false;
  std::string Content;
  std::optional<appLaunch> Launch;
  std::optional<probeResult> Probe;
};

// Why the app cannot read its settings file as it stands; empty when it can.
std::string unreadable(const agentClient& row, const std::string& content) {
  if (row.format == formatTOML) {
    codexSettings c = readCodexSettings(content);
    if (c.Valid) return {};
    return format("it is not valid TOML: %s at line %d, column %d", c.Error, c.ErrorLine, c.ErrorColumn);
  }
  const bool comments = allowsComments(row.id);
  std::vector<member> doc;
  if (Error err = readObject(comments ? stripJSONComments(content) : content, doc)) {
    if (!comments && hasJSONComments(content) && !readObject(stripJSONComments(content), doc)) {
      return format("it has comments in it, which %s does not read", row.name);
    }
    return format("it is not JSON as %s reads it: %v", row.name, err);
  }
  for (const member& m : doc) {
    std::vector<member> servers;
    if (m.key != row.serversKey) continue;
    if (Error err = readObject(m.value, servers)) return format("its member %q is not an object: %v", m.key, err);
  }
  return {};
}

std::string connectFix(const agentClient& row, const std::string& router) {
  return format("Run `%s` to point it at %s.", ownCommand("connect " + row.id), router);
}

void stateCheck(report& r, const appPlan& a) {
  const clientState& s = a.State;
  const std::string& id = a.Row->id;
  mark m = mark::note;
  std::string text;
  if (s.State == "connected") {
    m = mark::pass;
    text = format("%s: connected in %s", s.Name, s.Config);
  } else if (s.State == "other") {
    text = format("%s: connected to another router: %s", s.Name, s.Command);
  } else if (s.State == "manual") {
    text = format("%s: add by hand: %s `%s` prints the command.", s.Name, s.Manual, ownCommand("entry"));
  } else {
    text = format("%s: not connected; `%s` adds it", s.Name, ownCommand("connect " + id));
  }
  r.add("apps", "app.state", id, m, text).Facts = toJSON(s);
}

void settingsCheck(report& r, const appPlan& a) {
  const agentClient& row = *a.Row;
  std::string why = unreadable(row, a.Content);
  if (why.empty()) {
    r.add("apps", "app.settings", row.id, mark::pass, format("%s reads its settings file %s", row.name, a.State.Config));
    return;
  }
  std::string fix = format("Correct %s where it says: %s reads none of its MCP servers from it until then.",
                           a.State.Config, row.name);
  if (exists(a.State.Config + ".tovra-backup")) {
    fix = format("Correct %s where it says, or put back its copy from before tovra changed it, %s.", a.State.Config,
                 a.State.Config + ".tovra-backup");
  }
  r.add("apps", "app.settings", row.id, mark::fail,
        format("%s cannot read its settings file %s: %s", row.name, a.State.Config, why), fix)
      .Facts.set("config", a.State.Config);
}

void commandCheck(report& r, const appPlan& a, const std::string& router) {
  const agentClient& row = *a.Row;
  const appLaunch& l = *a.Launch;
  if (l.Program.empty()) {
    std::string text = l.Missing ? (l.Command.find('/') == std::string::npos
                                        ? format("its command %s is not on the search path %s gives it", l.Command, row.name)
                                        : format("its command %s does not exist", l.Command))
                                 : format("its command %s cannot be run: %v", l.Command, l.Lookup);
    r.add("apps", "app.command", row.id, mark::fail, text, connectFix(row, router)).Facts.set("command", l.Command);
    return;
  }
  const std::string version = a.Probe ? a.Probe->ServerVersion : std::string();
  check* c = nullptr;
  if (version.empty()) {
    c = &r.add("apps", "app.command", row.id, mark::pass, format("its command %s exists and is executable", l.Program));
  } else if (version == routerVersion) {
    c = &r.add("apps", "app.command", row.id, mark::pass,
               format("its command %s is this router's version, %s", l.Program, version));
  } else if (newerVersion(version, routerVersion)) {
    c = &r.add("apps", "app.command", row.id, mark::pass,
               format("its command %s is version %s, newer than this program's %s", l.Program, version, routerVersion));
  } else {
    c = &r.add("apps", "app.command", row.id, mark::fail,
               format("its command %s is version %s, older than this program's %s", l.Program, version, routerVersion),
               connectFix(row, router));
  }
  c->Facts.set("command", l.Program);
  if (!version.empty()) c->Facts.set("version", version);
}

void startCheck(report& r, const appPlan& a, const std::string& router, bool engineInstalled) {
  const agentClient& row = *a.Row;
  const appLaunch& l = *a.Launch;
  const probeResult& p = *a.Probe;
  std::string text = format("started as %s starts it", row.name);
  if (!l.How.empty()) text += " (" + l.How + ")";

  std::string fix;
  if (!l.Filtered.empty()) {
    std::vector<std::string> quoted;
    for (const std::string& name : l.Filtered) quoted.push_back(json::quoteString(name));
    fix = format("Add env_vars = [%s] to [mcp_servers.tovra] in %s, so that %s passes them on.",
                 joinWords(quoted, ", "), a.State.Config, row.name);
  } else if (!p.Answered) {
    fix = l.Command != router ? connectFix(row, router)
                              : format("Start %s in a terminal to see the whole error.", l.Program);
  } else if (!engineInstalled) {
    fix = "Install tovra Vozudazo or the modeller, or open one once to finish setting up: most tools are its engine's.";
  } else {
    fix = "Correct what is marked above: the router lists the tools of its manifests and of tovra's engine.";
  }

  mark m = mark::fail;
  if (!p.Answered) {
    text += ": " + p.Failure;
    if (!p.StderrTail.empty()) text += "; its last lines on standard error: " + joinWords(p.StderrTail, " | ");
  } else if (p.Tools == 0) {
    text += format(": it answered in %d ms but lists no tools", p.Ms);
  } else {
    text += format(": answered in %d ms with %s", p.Ms, toolCount(p.Tools));
    if (l.Filtered.empty()) m = mark::pass;
  }
  if (!l.Filtered.empty()) text += format("; %s does not pass it %s, which are set here", row.name, joinWords(l.Filtered, ", "));

  check& c = r.add("apps", "app.start", row.id, m, text, m == mark::fail ? fix : std::string());
  c.Facts.set("answered", p.Answered);
  if (p.Answered) c.Facts.set("ms", p.Ms).set("tools", p.Tools);
  if (!p.Failure.empty()) c.Facts.set("failure", p.Failure);
  if (!p.StderrTail.empty()) {
    json::Value lines = json::Value::array();
    for (const std::string& line : p.StderrTail) lines.push(line);
    c.Facts.set("stderr", std::move(lines));
  }
  if (!l.Filtered.empty()) {
    json::Value names = json::Value::array();
    for (const std::string& name : l.Filtered) names.push(name);
    c.Facts.set("filtered", std::move(names));
  }
}

}  // namespace

void checkApps(report& r, const std::vector<const agentClient*>& rows, bool named, const std::string& router,
               bool engineInstalled) {
  const std::vector<std::string> environ = ownEnvironment();
  std::vector<appPlan> plans;
  for (const agentClient* row : rows) {
    appPlan a;
    a.Row = row;
    a.State = state(*row, router);
    a.HasFile = !a.State.Config.empty() && !readFile(a.State.Config, a.Content);
    if (!named && !a.State.Found && !a.HasFile) continue;
    if (a.HasFile && (a.State.State == "connected" || a.State.State == "other")) {
      std::optional<serverEntry> entry = row->format == formatTOML ? readCodexSettings(a.Content).Entry
                                                                    : jsonEntry(a.Content, row->serversKey);
      if (entry) a.Launch = launchFor(*row, *entry, environ);
    }
    plans.push_back(std::move(a));
  }
  if (plans.empty()) {
    r.add("apps", "app.none", "", mark::note, "no AI app was found on this machine, and none has a settings file");
    return;
  }

  // The entries start at once, each on a thread of its own, so that a slow one costs its own
  // time limit and no more; one that gets no thread runs here.
  std::vector<Thread> threads(plans.size());
  for (size_t i = 0; i < plans.size(); i++) {
    appPlan& a = plans[i];
    if (!a.Launch || a.Launch->Program.empty()) continue;
    if (Thread::start([&a] { a.Probe = probe(*a.Launch); }, threads[i])) a.Probe = probe(*a.Launch);
  }
  for (Thread& t : threads) t.join();

  for (const appPlan& a : plans) {
    stateCheck(r, a);
    if (a.HasFile) settingsCheck(r, a);
    if (!a.Launch) continue;
    commandCheck(r, a, router);
    if (a.Probe) startCheck(r, a, router, engineInstalled);
  }
}

}  // namespace tovra
