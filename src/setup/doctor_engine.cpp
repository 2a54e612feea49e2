/*
 * Reports on the engine service by connecting to it. checkEngine first records what the search for
 * the Java runtime and the engine jar found, then tries to connect without starting anything. Only
 * when that dial fails and the caller asked for a start does it build a second client that may
 * start the service. A flag shared with the dial callback tells a service that is absent from one
 * that answers but fails the handshake. The client is handed back only once its handshake
 * succeeded, and checkConsent reads the consent records through such a client.
 */
#include "setup/doctor_engine.h"

#include <chrono>

#include "base/format.h"
#include "consent/records.h"
#include "engine/launch.h"
#include "engine/pipe.h"
#include "engine/sidecar_client.h"
#include "json/json.h"

namespace tovra {

namespace {

using namespace std::chrono_literals;

constexpr auto answerLimit = 10s;

const char* const installFix =
    "Install tovra Vozudazo or the modeller, or open one once to finish setting up.";

// A client whose dial reaches only the engine service that the descriptor names, or, with
// `start`, also starts one as a tool call would. `dialed` tells a dial that failed from a
// handshake that failed.
std::shared_ptr<sidecarClient> clientFor(bool start, std::shared_ptr<bool> dialed) {
  // The callback holds its own reference to the flag, because the client is returned to the caller
  // and outlives checkEngine's locals.
  return std::make_shared<sidecarClient>(
      [start, dialed](std::shared_ptr<byteStream>& out) {
        Error err;
        if (start) {
          err = findOrStartSidecar(out);
        } else {
          std::string pipe;
          // An error from the descriptor skips the dial, so err names the first step that failed.
          err = descriptorPipe(pipe);
          if (!err) err = dialPipe(pipe, 2s, out);
        }
        *dialed = !err;
        return err;
      },
      answerLimit);
}

// The number of tools the engine service lists, or the error.
Error countTools(engineClient& engine, int64_t& count) {
  cancelPair deadline = withDeadline(answerLimit);
  std::string result;
  Error err = engine.call(deadline.token, "tools.list", json::Value::object(), nullptr, result);
  deadline.cancel();
  if (err) return err;
  json::Value v;
  if (Error perr = json::parse(result, v)) return perr;
  // An answer without a "tools" array counts as 0 tools, not as an error: {"tools":[{},{}]} gives
  // 2 and {} gives 0.
  const json::Value* tools = v.isObject() ? v.get("tools") : nullptr;
  count = tools && tools->isArray() ? static_cast<int64_t>(tools->items().size()) : 0;
  return {};
}

void installedCheck(report& r, const engineSearch& s, bool installed) {
  check* c = nullptr;
  if (installed) {
    c = &r.add("engine", "engine.installed", "", mark::pass,
               format("installed: Java runtime %s (from %s), engine jar %s (from %s)", s.java, s.javaFrom, s.jar,
                      s.jarFrom));
  } else {
    std::string where = s.where();
    constexpr std::string_view prefix = "engine not installed: ";
    // Without this cut the line would read "not installed: engine not installed: ...".
    if (where.compare(0, prefix.size(), prefix) == 0) where.erase(0, prefix.size());
    // An engine that another program started still serves; only the lack of both fails.
    mark m = s.installed() ? mark::note : mark::fail;
    c = &r.add("engine", "engine.installed", "", m, "not installed: " + where, m == mark::fail ? installFix : "");
  }
  // The facts go in on both paths, so a script finds the paths that were searched even when
  // nothing was installed.
  c->Facts.set("descriptor", s.descriptor).set("tools", s.tools).set("java", s.java).set("jar", s.jar);
  if (!s.version.empty()) c->Facts.set("version", s.version);
}

}  // namespace

engineFindings checkEngine(report& r, bool start) {
  engineFindings f;
  engineSearch s = searchEngine();
  // Both files must be found; this decides below whether the advice is to install or to read the
  // log.
  f.installed = !s.java.empty() && !s.jar.empty();
  installedCheck(r, s, f.installed);

  auto dialed = std::make_shared<bool>(false);
  std::shared_ptr<sidecarClient> client = clientFor(false, dialed);
  std::shared_ptr<sidecarConn> conn;
  Error err = client->connect(conn);
  // Stays -1 unless this run starts the service, and so also picks between "running" and "started
  // in ... ms" below.
  int64_t startedMs = -1;
  // A dial that worked means a service is there, so a failed handshake does not lead to a second
  // start.
  if (err && !*dialed && start) {
    client = clientFor(true, dialed);
    steadyClock::time_point t = steadyClock::now();
    err = client->connect(conn);
    startedMs = msSince(t);
    if (err && !*dialed) {
      r.add("engine", "engine.running", "", mark::fail, format("could not be started: %v", err),
            f.installed ? "Its log lines above name the command that was run and the last line it wrote."
                        : installFix);
      return f;
    }
  }
  // Reached only without `start`, since a failed start has returned above. It is a note, not a
  // failure, because a tool call can still start the service.
  if (err && !*dialed) {
    // The causes are tested in the order of the dial: no descriptor, a descriptor that yields no
    // socket, then a socket that does not answer.
    std::string why = s.descriptorErr.notExist() ? format("no descriptor at %s", s.descriptor)
                      : s.descriptorErr         ? format("its descriptor %s names no socket (%v)", s.descriptor,
                                                         s.descriptorErr)
                                                : format("its socket does not answer (%v)", err);
    std::string text = "not running: " + why;
    if (f.installed) text += format("; the first tool call starts it, and `%s` starts it now", ownCommand("doctor -start"));
    r.add("engine", "engine.running", "", mark::note, text);
    return f;
  }
  // Here the dial succeeded, so the error comes from the handshake with a service that runs.
  if (err) {
    r.add("engine", "engine.running", "", mark::fail, format("running, but it does not serve the router: %v", err),
          "Open tovra Vozudazo or the modeller to see why its engine turns AI apps away.");
    return f;
  }

  handshakeInfo info = client->handshake();
  int64_t tools = 0;
  // With a start of 850 ms the finished line reads "started in 850 ms: engine ..., protocol ...,
  // pid ..., 6 tools".
  std::string text = startedMs >= 0 ? format("started in %d ms", startedMs) : std::string("running");
  text += format(": engine %s, protocol %s, pid %d", info.Engine, info.Protocol, info.Pid);
  check* c = nullptr;
  // A failed tools.list fails the check but still returns the client, since the handshake worked
  // and the consent records can be tried.
  if (Error lerr = countTools(*client, tools)) {
    c = &r.add("engine", "engine.running", "", mark::fail, text + format("; but tools.list failed: %v", lerr),
               format("Restart tovra's engine (process %d) and run `%s` again.", info.Pid, ownCommand("doctor")));
  } else {
    c = &r.add("engine", "engine.running", "", mark::pass, text + ", " + toolCount(tools));
    c->Facts.set("tools", tools);
  }
  c->Facts.set("engine", info.Engine).set("protocol", info.Protocol).set("pid", info.Pid).set("signed", info.Signed);
  if (startedMs >= 0) c->Facts.set("startedMs", startedMs);
  f.client = client;
  return f;
}

// Adds one check for each recorded app, or a single one when the records cannot be read or name no
// app.
void checkConsent(report& r, engineClient& engine) {
  consentSlot slot(engine);
  consentState doc;
  int64_t version = 0;
  cancelPair deadline = withDeadline(answerLimit);
  Error err = slot.read(deadline.token, doc, version);
  deadline.cancel();
  if (err) {
    r.add("consent", "consent.read", "", mark::fail, format("the consent records could not be read: %v", err),
          format("Restart tovra's engine and run `%s` again.", ownCommand("doctor")));
    return;
  }
  // An absent Enabled is not treated as off. The apps are listed even when it is false, so their
  // own answers stay visible.
  if (doc.Enabled && !*doc.Enabled) {
    r.add("consent", "consent.enabled", "", mark::fail, "tovra lets no AI app use it",
          "Turn AI apps on under AI apps in the settings of tovra Vozudazo or the modeller.");
  }
  if (doc.Agents.empty()) {
    r.add("consent", "consent.agent", "", mark::note, "no AI app has asked to use tovra yet");
    return;
  }
  for (const agentRecord& a : doc.Agents) {
    std::string results = !a.Results ? "not asked about results yet"
                          : *a.Results ? "may read results"
                                       : "may not read results";
    // Only an allowed app passes; a denied or unanswered one stays a note, so no single app's
    // record makes the report fail.
    mark m = mark::note;
    std::string text;
    if (a.Allowed && *a.Allowed) {
      m = mark::pass;
      text = "allowed; " + results;
    } else if (a.Allowed) {
      text = "denied; the settings of tovra Vozudazo or the modeller change it under AI apps";
    } else {
      text = a.AskedAt.empty() ? "never asked" : "asked, not answered yet";
    }
    check& c = r.add("consent", "consent.agent", label(a.identity()), m, text);
    c.Facts.set("path", a.Path).set("name", a.Name);
    // Null stands for "no answer yet", which keeps it apart from false, a refusal.
    c.Facts.set("allowed", a.Allowed ? json::Value(*a.Allowed) : json::Value(nullptr));
    c.Facts.set("results", a.Results ? json::Value(*a.Results) : json::Value(nullptr));
  }
}

}  // namespace tovra
