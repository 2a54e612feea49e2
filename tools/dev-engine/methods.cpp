// The methods the engine double answers, and how one request is answered: replies, notifications
// and waits that end when the request is cancelled.
#include <unistd.h>

#include <functional>

#include "base/format.h"
#include "dev-engine/internal.h"
#include "engine/frame.h"

namespace tovra::dev {

namespace {
// Answers a client's requests: each is passed to a handler chosen by its method name, after an
// optional delay that applies to them all. The handlers shape their answer from the settings held
// in the request's context, and both kinds of tool call end in one routine that plays a script or
// falls back to a default answer. Replies and notifications are built as JSON text, framed and
// written to the request's connection. Waiting is also where cancellation is noticed: a wait that
// fails has already sent the reply, so its caller must return without sending another.
constexpr int64_t errCodeCancelled = -32800;
}  // namespace

// The result is spliced in as it stands, so the caller must pass valid JSON. The id is raw JSON
// too: 7 stays a number and "a" keeps its quotes, so the client gets back the id it sent.
void callContext::reply(std::string_view rawResult) {
  std::string body = "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":" + std::string(rawResult) + "}";
  (void)conn->writeRaw(frameBytes(body));
}

void callContext::replyValue(const json::Value& result) { reply(json::encode(result)); }

// `dataRaw` must be raw JSON; when it is empty the error carries no "data" member at all.
void callContext::replyError(int64_t code, std::string_view message, std::string_view dataRaw) {
  json::Value err = json::Value::map();
  err.set("code", static_cast<long long>(code)).set("message", std::string(message));
  if (!dataRaw.empty()) err.set("data", json::Value::raw(std::string(dataRaw)));
  std::string body = "{\"error\":" + json::encode(err) + ",\"id\":" + id + ",\"jsonrpc\":\"2.0\"}";
  (void)conn->writeRaw(frameBytes(body));
}

void callContext::replyCancelled() { replyError(errCodeCancelled, "the request was cancelled"); }

void callContext::notify(std::string_view notifyMethod, json::Value notifyParams, bool tokenAsString) {
  // Params that already have a token, or are not an object, go out unchanged, which lets a script
  // send a token of its own. Otherwise the members are copied behind the added token; for request
  // 7 that is 7, or "7" with `tokenAsString`.
  if (notifyParams.isObject() && !notifyParams.get("token")) {
    json::Value withToken = json::Value::map();
    withToken.set("token", tokenAsString ? json::Value(id) : json::Value::raw(id));
    for (const auto& m : notifyParams.members()) withToken.set(m.key, m.value);
    notifyParams = std::move(withToken);
  }
  json::Value msg = json::Value::map();
  msg.set("jsonrpc", "2.0").set("method", std::string(notifyMethod)).set("params", std::move(notifyParams));
  (void)conn->writeRaw(frameBytes(json::encode(msg)));
}

bool callContext::wait(std::chrono::milliseconds span) {
  // A span of zero or less does not sleep but still checks the token, so a request cancelled
  // earlier is caught even where no delay is set.
  if (span.count() <= 0 ? token.done() : static_cast<bool>(sleepFor(token, span))) {
    replyCancelled();
    return false;
  }
  return true;
}

namespace {

void handshake(callContext& c) {
  if (const json::Value* e = member(c.settings, "handshakeError")) {
    return c.replyError(intOf(*e, "code", -32000), textOf(*e, "message", "the handshake failed"));
  }
  json::Value peer = json::Value::map();
  peer.set("signed", flagOf(c.settings, "signed"));
  json::Value result = json::Value::map();
  result.set("engine", textOf(c.settings, "engine", "9.9.9-dev"))
      .set("peer", std::move(peer))
      .set("pid", static_cast<long long>(::getpid()))
      .set("protocol", textOf(c.settings, "protocol", "0.33"));
  c.replyValue(result);
  // Sent after the reply, so the client has its handshake result before it hears of the
  // replacement.
  if (flagOf(c.settings, "replaceAfterHandshake")) c.notify("$/engineReplaced", json::Value::object());
}

void toolsList(callContext& c) {
  if (const json::Value* whole = member(c.settings, "toolsResult")) return c.reply(whole->raw());
  const json::Value* tools = member(c.settings, "tools");
  std::string list = tools ? tools->raw() : std::string(defaultToolsJSON());
  std::string compacted;
  // A list that cannot be compacted becomes an empty array, which keeps the spliced reply valid
  // JSON.
  if (json::compact(list, compacted)) compacted = "[]";
  c.reply("{\"tools\":" + compacted + "}");
}

// Runs a tool call's script, or its default answer.
void runTool(callContext& c, std::string_view tool, const json::Value* script,
             const std::function<Error(json::Value&)>& fallback) {
  // Stands in for a missing script or one that is not an object, so the code below reads defaults
  // without null checks. `sc` may refer to it, so it has to live as long as `sc`.
  json::Value none = json::Value::object();
  const json::Value& sc = script && script->isObject() ? *script : none;
  if (!c.wait(std::chrono::milliseconds(intOf(sc, "delayMs")))) return;

  if (const json::Value* notes = member(sc, "notify"); notes && notes->isArray()) {
    bool asString = flagOf(sc, "tokenAsString");
    int64_t gap = intOf(sc, "gapMs");
    bool first = true;
    for (const auto& n : notes->items()) {
      // The gap falls between notifications only: three of them with a "gapMs" of 100 take about
      // 200 ms, with no wait before the first or after the last.
      if (!first && !c.wait(std::chrono::milliseconds(gap))) return;
      first = false;
      const json::Value* params = member(n, "params");
      c.notify(textOf(n, "method"), params ? *params : json::Value::object(), asString);
    }
  }
  if (flagOf(sc, "replaced")) c.notify("$/engineReplaced", json::Value::object());
  // From here to "result" the first member that applies ends the call, so their order is their
  // precedence: a script with both "error" and "result" sends the error. None of these endings
  // waits for "runMs".
  if (const json::Value* reason = member(sc, "refuse"); reason && reason->isString()) {
    json::Value params = json::Value::map();
    params.set("reason", reason->str());
    c.notify("$/refused", std::move(params));
    c.conn->close();
    return;
  }
  if (flagOf(sc, "close")) return c.conn->close();
  if (flagOf(sc, "exit")) {
    // The hook replaces the halt rather than adding to it. No reply is written on either path.
    if (c.engine->exitHook) {
      c.engine->exitHook();
    } else {
      c.engine->halt();
    }
    return;
  }
  // The text gets a proper frame whatever it contains, while "wire" below skips the framing so
  // that the frame itself can be malformed.
  if (const json::Value* body = member(sc, "body"); body && body->isString()) {
    (void)c.conn->writeRaw(frameBytes(body->str()));
    return;
  }
  if (const json::Value* wire = member(sc, "wire"); wire && wire->isString()) {
    (void)c.conn->writeRaw(wire->str());
    return;
  }
  if (const json::Value* e = member(sc, "error")) {
    std::string data;
    if (const json::Value* d = member(*e, "data")) data = d->raw();
    return c.replyError(intOf(*e, "code", -32000), textOf(*e, "message"), data);
  }
  if (const json::Value* raw = sc.isObject() ? sc.get("result") : nullptr) {
    return c.reply(raw->raw());
  }

  // Taken before the default answer is computed, so the time that takes counts towards a job's run
  // time.
  steadyClock::time_point started = steadyClock::now();
  json::Value answer = json::Value::object();
  bool scripted = false;
  // One of these members is enough to suppress the default answer; the others are then simply
  // absent, not filled in.
  for (const auto& m : sc.members()) {
    if (m.key == "text" || m.key == "files" || m.key == "figures" || m.key == "image" || m.key == "view" ||
        m.key == "job") {
      answer.set(m.key, m.value);
      scripted = true;
    }
  }
  if (!scripted) {
    if (Error err = fallback(answer)) {
      // Checked first, so that a failure after cancellation is reported as the cancellation and
      // not as the tool's own error.
      if (c.token.done()) return c.replyCancelled();
      if (const rpcError* rpc = err.rpc()) return c.replyError(rpc->Code, rpc->Message, rpc->Data);
      return c.replyError(-32000, err.text());
    }
  }

  int64_t runMs = intOf(sc, "runMs");
  int64_t within = intOf(c.params, "answerWithinMs", 40000);
  // With "runMs" 60000 and the default limit of 40000, the call waits 40 s, then answers with a
  // running job due 60 s after `started`, about 20 s later. Equal values still get the direct
  // answer. A cancel during the wait returns before any job is registered.
  if (runMs > within) {
    if (!c.wait(std::chrono::milliseconds(within))) return;
    int64_t id = addJob(*c.engine, std::string(tool), answer, started, started + std::chrono::milliseconds(runMs));
    json::Value jobMember = json::Value::map();
    jobMember.set("id", static_cast<long long>(id)).set("state", "running");
    json::Value running = json::Value::map();
    running
        .set("text", format("%s is still running and goes on as job %d. Call check_job with job %d until it gives "
                            "the answer.",
                            tool, id, id))
        .set("job", std::move(jobMember));
    return c.replyValue(running);
  }
  if (!c.wait(std::chrono::milliseconds(runMs))) return;
  c.replyValue(answer);
}

void toolsCall(callContext& c) {
  std::string name = textOf(c.params, "name");
  json::Value args = c.params.isObject() && c.params.get("arguments") ? *c.params.get("arguments") : json::Value();
  const json::Value* answers = member(c.settings, "answers");
  const json::Value* script = answers ? member(*answers, name) : nullptr;
  // Capturing by reference is sound because `runTool` calls the function before it returns and
  // does not keep it.
  runTool(c, name, script, [&](json::Value& answer) { return engineToolAnswer(c, name, args, answer); });
}

bool appRuns(const json::Value& settings, std::string_view app) {
  const json::Value* apps = member(settings, "apps");
  return apps && flagOf(*apps, app);
}

void appCallTool(callContext& c) {
  if (flagOf(c.settings, "old")) return c.replyError(-32601, "the method app.callTool is not known");
  std::string app = textOf(c.params, "app"), tool = textOf(c.params, "tool");
  if (app.empty() || tool.empty()) return c.replyError(-32602, "app.callTool needs an app and a tool");
  int64_t waitMs = intOf(c.params, "waitMs");
  steadyClock::time_point until = steadyClock::now() + std::chrono::milliseconds(waitMs);
  // A copy that the loop refreshes, so an app switched on in the control file is noticed during
  // the wait. The script is looked up in this copy too, and `script` points into it, so it must
  // outlive `runTool`.
  json::Value settings = c.settings;
  while (!appRuns(settings, app)) {
    // Tested before each 50 ms wait: a "waitMs" of 0 fails at once, and 120 fails at the check
    // after about 150 ms.
    if (steadyClock::now() >= until) return c.replyError(-32050, format("%s is not running", app));
    if (!c.wait(std::chrono::milliseconds(50))) return;
    settings = c.engine->settings.current();
  }
  json::Value args = c.params.isObject() && c.params.get("arguments") ? *c.params.get("arguments") : json::Value();
  const json::Value* answers = member(settings, "answers");
  const json::Value* script = answers ? member(*answers, app + "/" + tool) : nullptr;
  // The "app/tool" entry wins; the bare tool name serves any app without one.
  if (!script && answers) script = member(*answers, tool);
  std::string caller;
  if (const json::Value* who = member(c.params, "caller")) caller = textOf(*who, "name");
  runTool(c, tool, script, [&](json::Value& answer) {
    answer.set("text", format("%s ran %s with the arguments %s%s.", app, tool, args.isNull() ? "{}" : args.raw(),
                              caller.empty() ? std::string() : " for " + caller));
    return Error();
  });
}

}  // namespace

void dispatch(callContext& c) {
  // Comes before the method is looked at, so unknown methods are delayed as well, and a request
  // that is already cancelled gets the cancelled error whatever its method.
  if (!c.wait(std::chrono::milliseconds(intOf(c.settings, "slowMs")))) return;
  if (c.method == "handshake") return handshake(c);
  if (c.method == "tools.list") return toolsList(c);
  if (c.method == "tools.call") return toolsCall(c);
  if (c.method == "app.callTool") return appCallTool(c);
  if (c.method == "shared.get") return sharedGet(c);
  if (c.method == "shared.put") return sharedPut(c);
  c.replyError(-32601, format("the method %s is not known", c.method));
}

}  // namespace tovra::dev
