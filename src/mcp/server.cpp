#include "mcp/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/utf8.h"
#include "catalog/views.h"
#include "consent/consent.h"
#include "json/plain_literal.h"
#include "json/walk_object.h"
#include "mcp/initialize_answer.h"
#include "os/home.h"
#include "os/paths.h"
#include "run/batch.h"

namespace tovra {

namespace {

constexpr std::string_view defaultProtocol = "2025-06-18";

json::Value idValue(std::string_view id) { return json::Value::raw(id.empty() ? "null" : std::string(id)); }

}  // namespace

Error decodeMessage(sharedLine line, rpcMessage& out) {
  out = rpcMessage();
  std::string_view bytes = *line, jsonrpc, method, id, params;
  // The line is checked as it is read, and a params object's members that a tool call reads are
  // picked on the way: one pass over its bytes.
  static constexpr std::string_view topKeys[] = {"jsonrpc", "id", "method", "params"};
  static constexpr std::string_view paramsKeys[] = {"name", "arguments", "_meta"};
  std::string_view* const topFields[] = {&jsonrpc, &id, &method, &params};
  std::string_view* const paramsFields[] = {&out.Name, &out.Arguments, &out.Meta};
  auto paramsMember = [&](int which, size_t at) {
    // The arguments are walked as compacting reads them, so that compact ones go on as they are.
    size_t end = which == 1 ? json::detail::compactValueEnd(bytes, at, 2, out.ArgumentsCompact)
                            : json::memberValueEnd(bytes, at, 2);
    if (end != std::string_view::npos && which >= 0) *paramsFields[which] = {bytes.data() + at, end - at};
    return end;
  };
  size_t end = json::walkObject(bytes, 0, 0, topKeys, [&](int which, size_t at) {
    const bool isParams = which == 3;
    // The last params counts, with its own members only.
    if (isParams) {
      out.Name = out.Arguments = out.Meta = {};
      out.ArgumentsCompact = false;
    }
    size_t end = isParams && bytes[at] == '{' ? json::walkObject(bytes, at, 1, paramsKeys, paramsMember)
                                              : json::memberValueEnd(bytes, at, 1);
    if (end != std::string_view::npos && which >= 0) *topFields[which] = {bytes.data() + at, end - at};
    return end;
  });
  if (end == std::string_view::npos || json::detail::skipSpace(bytes, end) != bytes.size()) {
    out = rpcMessage();
    // Not a JSON object: the reason, in the reader's words.
    std::vector<json::RawMember> members;
    Error err = json::members(*line, members);
    return err ? err : Error("invalid JSON");
  }
  // As a decoder reads them: the last of a repeated key counts, null leaves a field empty, and a
  // text field of another type makes the message unreadable.
  std::string decoded[2];
  auto text = [&](std::string_view key, std::string_view value, std::string_view& field,
                  std::string& decoded) -> Error {
    if (value.empty() || value == "null") return {};
    if (value.front() != '"') return Error(format("json: cannot unmarshal a value into field %s of type string", key));
    if (json::plainLiteral(value, field)) return {};
    return json::unquote(value, decoded);
  };
  if (Error err = text("jsonrpc", jsonrpc, out.JSONRPC, decoded[0])) return err;
  if (Error err = text("method", method, out.Method, decoded[1])) return err;
  if (!decoded[0].empty() || !decoded[1].empty()) {
    out.Decoded = copyLine(decoded[0] + decoded[1]);
    if (!decoded[0].empty()) out.JSONRPC = out.Decoded->substr(0, decoded[0].size());
    if (!decoded[1].empty()) out.Method = out.Decoded->substr(decoded[0].size());
  }
  out.ID = id;
  out.Params = params;
  out.Line = std::move(line);
  return {};
}

Error decodeMessage(std::string_view line, rpcMessage& out) { return decodeMessage(copyLine(line), out); }

std::string toolNames(const std::vector<listedTool>& tools) {
  std::string out;
  for (const auto& t : tools) {
    if (!out.empty()) out += ',';
    out += t.Name;
  }
  return out;
}

server::server(int outFd, std::string routerHome, engineClient& engine)
    : out_(outFd), manifests_(joinPath(routerHome, "manifests")), engine_(engine),
      consent_(std::make_unique<class consent>(engine)), apps_(joinPath(routerHome, "starting")) {
  startApp_ = [this](const manifestOwner& owner) { return apps_.startApp(owner); };
  engine_.setToolsListener([this](const std::string& version, const std::string& tools) {
    engineToolsChanged(version, tools);
  });
  reload();
}

server::~server() = default;

void server::send(const json::Value& message) {
  std::string line;
  if (Error err = json::encode(message, line)) {
    logf("marshal: %v", err);
    return;
  }
  std::string_view part = line;
  sendParts(&part, 1);
}

void server::sendParts(const std::string_view* parts, size_t count, std::string* own) { out_.send(parts, count, own); }

void server::reply(std::string_view id, json::Value result) {
  json::Value m = json::Value::map();
  m.set("jsonrpc", "2.0").set("id", idValue(id)).set("result", std::move(result));
  send(m);
}

void server::replyError(std::string_view id, int code, std::string_view message) {
  json::Value err = json::Value::map();
  err.set("code", code).set("message", message);
  json::Value m = json::Value::map();
  m.set("jsonrpc", "2.0").set("id", idValue(id)).set("error", std::move(err));
  send(m);
}

std::shared_ptr<const std::vector<listedTool>> server::reload() {
  // The catalogue's entries share the list that was read rather than each taking a copy of its
  // tool: a start held the tool list three times over while it built the catalogue.
  auto tools = std::make_shared<const std::vector<listedTool>>(loadTools(manifests_));
  std::map<std::string, std::shared_ptr<const listedTool>, std::less<>> byName;
  for (const auto& t : *tools) byName.emplace(t.Name, std::shared_ptr<const listedTool>(tools, &t));
  std::lock_guard lock(mu_);
  tools_ = std::move(byName);
  return tools;
}

void server::serve(int inFd) {
  std::string why = stdioTransport::readLines(inFd, [this](sharedLine line) {
    rpcMessage msg;
    if (decodeMessage(std::move(line), msg)) {
      replyError("null", -32700, "parse error");
      return;
    }
    handle(msg);
  });
  logf("stdin closed (%v), exiting", why);
  // The AI app has gone: a dialog that asks on its behalf must not stay on the screen.
  consent_->closeDialogs();
  // What was answered goes out, unless the AI app does not read it at all.
  flush(std::chrono::seconds(5));
}

void server::handle(const rpcMessage& msg) {
  std::string why;
  bool owned = false;
  try {
    dispatch(msg, owned);
    return;
  } catch (const std::exception& e) {
    why = e.what();
  }
  try {
    if (msg.Method == "notifications/cancelled") {
      // A lost cancellation would leave its call running to the end: one more try, with
      // whatever memory the first one freed.
      dispatch(msg, owned);
    } else if (!msg.ID.empty() && !owned) {
      // Nothing was sent for the request: every answer is sent last, once it is whole.
      replyError(msg.ID, -32603,
                 format("The tovra router is out of resources (%s) and could not handle this request. Send it "
                        "again in a moment.",
                        why));
    }
    logf("%s could not be handled: %s", msg.Method, why);
  } catch (const std::exception& e) {
    // Memory is gone even for the error: the AI app's own time limit ends its request.
  }
}

void server::dispatch(const rpcMessage& msg, bool& owned) {
  const std::string_view m = msg.Method;
  // The one that comes most often first.
  if (m == "tools/call") {
    call(msg, owned);
  } else if (m == "initialize") {
    initialize(msg);
  } else if (m == "ping") {
    reply(msg.ID, json::Value::map());
  } else if (m == "tools/list") {
    toolsList(msg);
  } else if (m == "resources/list") {
    json::Value r = json::Value::map();
    r.set("resources", viewResources(*reload()));
    reply(msg.ID, std::move(r));
  } else if (m == "resources/read") {
    resourcesRead(msg);
  } else if (m == "resources/templates/list") {
    json::Value r = json::Value::map();
    r.set("resourceTemplates", json::Value::array());
    reply(msg.ID, std::move(r));
  } else if (m == "notifications/initialized") {
    std::lock_guard lock(mu_);
    initialized_ = true;
  } else if (m == "notifications/cancelled") {
    cancelled(msg);
  } else if (!msg.ID.empty()) {
    replyError(msg.ID, -32601, "method not found: " + std::string(m));
  }
}

void server::initialize(const rpcMessage& msg) {
  std::string protocol, name, title, version;
  // Read where the members lie in the line, which was checked as it was read: the last of a
  // repeated key counts, and a member of another type leaves its field empty.
  std::string_view protocolRaw, info, nameRaw, titleRaw, versionRaw;
  auto text = [](std::string_view raw, std::string& out) {
    if (!raw.empty() && raw.front() == '"' && json::unquote(raw, out)) out.clear();
  };
  if (json::pickMembers(msg.Params, {{"protocolVersion", &protocolRaw}, {"clientInfo", &info}}, true)) {
    text(protocolRaw, protocol);
    if (json::pickMembers(info, {{"name", &nameRaw}, {"title", &titleRaw}, {"version", &versionRaw}}, true)) {
      text(nameRaw, name);
      text(titleRaw, title);
      text(versionRaw, version);
    }
  }
  logf("initialize from %s %s, protocol %s", name, version, protocol);
  std::string client = title.empty() ? name : title;
  client.resize(utf8::prefixWithin(client, 100).size());
  consent_->setClient(client);

  std::string line = initializeAnswer(msg.ID, protocol.empty() ? defaultProtocol : std::string_view(protocol),
                                      instructions(manifests_));
  std::string_view part = line;
  sendParts(&part, 1, &line);
}

void server::toolsList(const rpcMessage& msg) {
  auto tools = reload();
  json::Value list = json::Value::array();
  for (const auto& t : *tools) {
    json::Value item = json::Value::map();
    item.set("name", t.Name).set("description", t.Description);
    item.set("inputSchema", json::Value::raw(t.InputSchema.empty() ? "null" : t.InputSchema));
    if (auto meta = toolMeta(t)) item.set("_meta", std::move(*meta));
    list.push(std::move(item));
  }
  {
    std::lock_guard lock(mu_);
    listed_ = toolNames(*tools);
    listedOnce_ = true;
  }
  json::Value r = json::Value::map();
  r.set("tools", std::move(list));
  reply(msg.ID, std::move(r));
}

void server::resourcesRead(const rpcMessage& msg) {
  std::string uri;
  json::Value params;
  if (!json::parse(msg.Params, params)) json::Fields(params).str("uri", uri);
  if (auto result = readView(uri)) {
    reply(msg.ID, std::move(*result));
  } else {
    replyError(msg.ID, -32002, "Resource not found: " + uri);
  }
}

void server::cancelled(const rpcMessage& msg) {
  std::string requestId, reason;
  json::Value params;
  if (!json::parse(msg.Params, params)) json::Fields(params).raw("requestId", requestId).str("reason", reason);
  // A cancellation that names no request cancels nothing (a call made without an id included).
  if (requestId.empty()) return;
  cancelSource cancel;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(requestId);
    if (it == inflight_.end()) return;
    cancel = it->second.cancel;
  }
  logf("call %s cancelled by the agent (%s)", requestId, reason);
  cancel.cancel();
}

void server::engineToolsChanged(const std::string& engineVersion, const std::string& toolsRaw) {
  if (Error err = writeEngineManifest(manifests_, engineVersion, toolsRaw)) {
    logf("could not write the engine's manifest: %v", err);
    return;
  }
  std::string names = toolNames(*reload());
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = initialized_ && listedOnce_ && names != listed_;
  }
  if (!changed) return;
  logf("tool list changed: %s", names);
  json::Value m = json::Value::map();
  m.set("jsonrpc", "2.0").set("method", "notifications/tools/list_changed");
  send(m);
}

}  // namespace tovra
