/*
 * Examines each AI app in three passes. checkApps first builds an appPlan for each app from its
 * state, its settings file and the command its entry would run. It then starts those commands side
 * by side and stores each outcome in its own plan. Only after all threads are joined do the check
 * functions turn the plans into report lines, so the report is touched by one thread and follows
 * the order of the rows.
 */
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
  const agentClient* row = nullptr;
  clientState state;
  // True only when the state names a settings file and it could be read; content means something
  // only then.
  bool hasFile = false;
  std::string content;
  // Set only for an app whose settings file yielded an entry for the router. commandCheck and
  // startCheck dereference it, so they must not be called without it.
  std::optional<appLaunch> launch;
  // Set only when the launch found a program to run; startCheck needs it.
  std::optional<probeResult> probe;
};

// Why the app cannot read its settings file as it stands; empty when it can.
std::string unreadable(const agentClient& row, const std::string& content) {
  if (row.format == formatTOML) {
    codexSettings c = readCodexSettings(content);
    if (c.valid) return {};
    return format("it is not valid TOML: %s at line %d, column %d", c.error, c.errorLine, c.errorColumn);
  }
  const bool comments = allowsComments(row.id);
  std::vector<member> doc;
  // For apps that allow comments, comments and trailing commas are taken out before parsing; for
  // the others the text is parsed as it stands, so either one makes it unreadable.
  if (Error err = readObject(comments ? blankTrailingCommas(stripJSONComments(content)) : content, doc)) {
    if (!comments && hasJSONComments(content) && !readObject(stripJSONComments(content), doc)) {
      return format("it has comments in it, which %s does not read", row.name);
    }
    return format("it is not JSON as %s reads it: %v", row.name, err);
  }
  // Goes through all members instead of stopping at the first match, so a repeated servers key is
  // checked each time. A file without that key counts as readable.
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
  const clientState& s = a.state;
  const std::string& id = a.row->id;
  // Stays a note unless the app is connected: this check never fails, whatever the state.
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
  // Replaces the facts as a whole with the same JSON object that `clients` prints for the app.
  r.add("apps", "app.state", id, m, text).Facts = toJSON(s);
}

void settingsCheck(report& r, const appPlan& a) {
  const agentClient& row = *a.row;
  std::string why = unreadable(row, a.content);
  if (why.empty()) {
    r.add("apps", "app.settings", row.id, mark::pass, format("%s reads its settings file %s", row.name, a.state.Config));
    return;
  }
  std::string fix = format("Correct %s where it says: %s reads none of its MCP servers from it until then.",
                           a.state.Config, row.name);
  // The backup is offered only when it is there, so the advice never points at a file that does
  // not exist.
  if (exists(a.state.Config + ".tovra-backup")) {
    fix = format("Correct %s where it says, or put back its copy from before tovra changed it, %s.", a.state.Config,
                 a.state.Config + ".tovra-backup");
  }
  r.add("apps", "app.settings", row.id, mark::fail,
        format("%s cannot read its settings file %s: %s", row.name, a.state.Config, why), fix)
      .Facts.set("config", a.state.Config);
}

void commandCheck(report& r, const appPlan& a, const std::string& router) {
  const agentClient& row = *a.row;
  const appLaunch& l = *a.launch;
  // An empty program means that the command could not be resolved to something runnable. Such an
  // entry was not started either, so this is the last check the app gets.
  if (l.program.empty()) {
    // A command without a slash, such as `tovra-mcp`, is looked up on the app's search path, while
    // one with a slash names a file directly; the message says which of the two failed. When the
    // command is not missing, the lookup error tells why it cannot run.
    std::string text = l.missing ? (l.command.find('/') == std::string::npos
                                        ? format("its command %s is not on the search path %s gives it", l.command, row.name)
                                        : format("its command %s does not exist", l.command))
                                 : format("its command %s cannot be run: %v", l.command, l.lookup);
    r.add("apps", "app.command", row.id, mark::fail, text, connectFix(row, router)).Facts.set("command", l.command);
    return;
  }
  // The version comes from the answer of the started entry, not from the file.
  const std::string version = a.probe ? a.probe->serverVersion : std::string();
  check* c = nullptr;
  // With no version told, the command passes on being executable alone; startCheck reports how the
  // start itself went.
  if (version.empty()) {
    c = &r.add("apps", "app.command", row.id, mark::pass, format("its command %s exists and is executable", l.program));
  } else if (version == routerVersion) {
    c = &r.add("apps", "app.command", row.id, mark::pass,
               format("its command %s is this router's version, %s", l.program, version));
  } else if (newerVersion(version, routerVersion)) {
    c = &r.add("apps", "app.command", row.id, mark::pass,
               format("its command %s is version %s, newer than this program's %s", l.program, version, routerVersion));
  } else {
    c = &r.add("apps", "app.command", row.id, mark::fail,
               format("its command %s is version %s, older than this program's %s", l.program, version, routerVersion),
               connectFix(row, router));
  }
  c->Facts.set("command", l.program);
  if (!version.empty()) c->Facts.set("version", version);
}

void startCheck(report& r, const appPlan& a, const std::string& router, bool engineInstalled) {
  const agentClient& row = *a.row;
  const appLaunch& l = *a.launch;
  const probeResult& p = *a.probe;
  std::string text = format("started as %s starts it", row.name);
  if (!l.how.empty()) text += " (" + l.how + ")";

  std::string fix;
  // The likeliest cause is tried first. Variables the app holds back come before a missing answer,
  // because the entry may fail for lack of them.
  if (!l.filtered.empty()) {
    std::vector<std::string> quoted;
    // Quoted for the array in the advice: the names A and B give env_vars = ["A", "B"].
    for (const std::string& name : l.filtered) quoted.push_back(json::quoteString(name));
    fix = format("Add env_vars = [%s] to [mcp_servers.tovra] in %s, so that %s passes them on.",
                 joinWords(quoted, ", "), a.state.Config, row.name);
  } else if (!p.answered) {
    // If the entry already names this router, connecting again would write the same command, so
    // the advice is to look at the error instead.
    fix = l.command != router ? connectFix(row, router)
                              : format("Start %s in a terminal to see the whole error.", l.program);
  } else if (!engineInstalled) {
    fix = "Install tovra Vozudazo or the modeller, or open one once to finish setting up: most tools are its engine's.";
  } else {
    fix = "Correct what is marked above: the router lists the tools of its manifests and of tovra's engine.";
  }

  // Passes only when the entry answered, listed at least one tool and had no variable held back.
  // An answer in 80 ms with 12 tools still fails if one variable is filtered, and carries the
  // env_vars advice.
  mark m = mark::fail;
  if (!p.answered) {
    text += ": " + p.failure;
    if (!p.stderrTail.empty()) text += "; its last lines on standard error: " + joinWords(p.stderrTail, " | ");
  } else if (p.tools == 0) {
    text += format(": it answered in %d ms but lists no tools", p.ms);
  } else {
    text += format(": answered in %d ms with %s", p.ms, toolCount(p.tools));
    if (l.filtered.empty()) m = mark::pass;
  }
  if (!l.filtered.empty()) text += format("; %s does not pass it %s, which are set here", row.name, joinWords(l.filtered, ", "));

  // The advice was chosen before the outcome was known, so it is dropped here when the check
  // passes.
  check& c = r.add("apps", "app.start", row.id, m, text, m == mark::fail ? fix : std::string());
  c.Facts.set("answered", p.answered);
  // Left out when there was no answer, so that a reader of the JSON does not take zeros for
  // measurements.
  if (p.answered) c.Facts.set("ms", p.ms).set("tools", p.tools);
  if (!p.failure.empty()) c.Facts.set("failure", p.failure);
  if (!p.stderrTail.empty()) {
    json::Value lines = json::Value::array();
    for (const std::string& line : p.stderrTail) lines.push(line);
    c.Facts.set("stderr", std::move(lines));
  }
  if (!l.filtered.empty()) {
    json::Value names = json::Value::array();
    for (const std::string& name : l.filtered) names.push(name);
    c.Facts.set("filtered", std::move(names));
  }
}

}  // namespace

void checkApps(report& r, const std::vector<const agentClient*>& rows, bool named, const std::string& router,
               bool engineInstalled) {
  // Read once, before any thread starts, so that all launches are worked out from the same
  // environment.
  const std::vector<std::string> environ = ownEnvironment();
  std::vector<appPlan> plans;
  for (const agentClient* row : rows) {
    appPlan a;
    a.row = row;
    a.state = state(*row, router);
    a.hasFile = !a.state.Config.empty() && !readFile(a.state.Config, a.content);
    // An app the user named is kept even with no trace of it here, so that it gets at least its
    // state line.
    if (!named && !a.state.Found && !a.hasFile) continue;
    if (a.hasFile && (a.state.State == "connected" || a.state.State == "other")) {
      // Read from the content already loaded, so the launch and the settings check judge the same
      // text. With no entry, launch stays empty and the later checks are skipped.
      std::optional<serverEntry> entry = row->format == formatTOML ? readCodexSettings(a.content).entry
                                                                    : jsonEntry(a.content, row->serversKey);
      if (entry) a.launch = launchFor(*row, *entry, environ);
    }
    plans.push_back(std::move(a));
  }
  // Reached only when no app was named, since named apps are never dropped above.
  if (plans.empty()) {
    r.add("apps", "app.none", "", mark::note, "no AI app was found on this machine, and none has a settings file");
    return;
  }

  // The entries start at once, each on a thread of its own, so that a slow one costs its own
  // time limit and no more; one that gets no thread runs here.
  std::vector<joinableThread> threads(plans.size());
  for (size_t i = 0; i < plans.size(); i++) {
    // The thread keeps a reference to this element, so plans must not grow or be moved until the
    // joins below are done. Each thread writes only its own plan's probe, which is why no lock is
    // needed.
    appPlan& a = plans[i];
    if (!a.launch || a.launch->program.empty()) continue;
    // start gives a true value when it fails. The probe then runs on this thread and holds up the
    // starts after it, but no app goes without its result.
    if (joinableThread::start([&a] { a.probe = probe(*a.launch); }, threads[i])) a.probe = probe(*a.launch);
  }
  // Runs over all slots, also those skipped above, so join has to accept one that never held a
  // thread. The probes may be read only after this loop.
  for (joinableThread& t : threads) t.join();

  // The order within an app goes from state to file to command to start, so that the advice "what
  // is marked above" has something to refer to.
  for (const appPlan& a : plans) {
    stateCheck(r, a);
    if (a.hasFile) settingsCheck(r, a);
    if (!a.launch) continue;
    commandCheck(r, a, router);
    if (a.probe) startCheck(r, a, router, engineInstalled);
  }
}

}  // namespace tovra
