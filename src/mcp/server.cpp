#include "mcp/server.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/home.h"
#include "base/log.h"
#include "catalog/views.h"
#include "consent/consent.h"

namespace tovra {

namespace {

constexpr size_t readBufferSize = 1 << 20;
constexpr std::string_view defaultProtocol = "2025-06-18";

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

json::Value idValue(std::string_view id) { return json::Value::raw(id.empty() ? "null" : std::string(id)); }

}  // namespace

Error decodeMessage(std::string_view line, rpcMessage& out) {
  out = rpcMessage();
  json::Value v;
  if (Error err = json::parse(line, v)) return err;
  json::Fields f(v);
  f.str("jsonrpc", out.JSONRPC).raw("id", out.ID).str("method", out.Method).raw("params", out.Params);
  return f.error();
}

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
  line += '\n';
  std::lock_guard lock(outMu_);
  // A failed write is dropped: the AI app has gone, and the read loop ends at the end of input.
  writeFull(out_, line);
}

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

std::vector<listedTool> server::reload() {
  auto tools = loadTools(manifests_);
  std::map<std::string, listedTool, std::less<>> byName;
  for (const auto& t : tools) byName.emplace(t.Name, t);
  std::lock_guard lock(mu_);
  tools_ = std::move(byName);
  return tools;
}

void server::serve(int inFd) {
  std::string buf;
  // Not zero-filled: only what a read brings in is touched, which keeps the start fast.
  std::unique_ptr<char[]> chunk(new char[readBufferSize]);
  std::string endText;
  auto handleLine = [this](std::string_view line) {
    if (blank(line)) return;
    rpcMessage msg;
    if (decodeMessage(line, msg)) {
      replyError("null", -32700, "parse error");
      return;
    }
    handle(msg);
  };
  // Lines are handled where they lie in the buffer and the handled part is dropped once per
  // read; the search for a line break goes on from where the last one stopped, so neither many
  // short lines nor one very long line cost more than their length.
  size_t scanned = 0;
  for (;;) {
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos;) {
      handleLine(std::string_view(buf).substr(start, nl + 1 - start));
      start = scanned = nl + 1;
    }
    buf.erase(0, start);
    scanned = buf.size();
    ssize_t n = ::read(inFd, chunk.get(), readBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      buf.append(chunk.get(), static_cast<size_t>(n));
      continue;
    }
    endText = n == 0 ? "EOF" : Error::sys(errno, "read", "/dev/stdin").text();
    break;
  }
  // A last line without a line break still counts.
  handleLine(buf);
  logf("stdin closed (%v), exiting", endText);
}

void server::handle(const rpcMessage& msg) {
  const std::string& m = msg.Method;
  if (m == "initialize") {
    initialize(msg);
  } else if (m == "ping") {
    reply(msg.ID, json::Value::map());
  } else if (m == "tools/list") {
    toolsList(msg);
  } else if (m == "tools/call") {
    call(msg);
  } else if (m == "resources/list") {
    json::Value r = json::Value::map();
    r.set("resources", viewResources(reload()));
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
    replyError(msg.ID, -32601, "method not found: " + m);
  }
}

void server::initialize(const rpcMessage& msg) {
  std::string protocol, name, title, version;
  json::Value params;
  if (!json::parse(msg.Params, params)) {
    json::Fields(params).str("protocolVersion", protocol);
    if (const json::Value* info = params.isObject() ? params.get("clientInfo") : nullptr) {
      json::Fields(*info).str("name", name).str("title", title).str("version", version);
    }
  }
  logf("initialize from %s %s, protocol %s", name, version, protocol);
  std::string client = title.empty() ? name : title;
  if (client.size() > 100) client.resize(100);
  consent_->setClient(client);

  json::Value tools = json::Value::map();
  tools.set("listChanged", true);
  json::Value caps = json::Value::map();
  caps.set("tools", std::move(tools)).set("resources", json::Value::map());
  json::Value info = json::Value::map();
  info.set("name", "tovra").set("title", "tovra").set("version", routerVersion);
  json::Value result = json::Value::map();
  result.set("protocolVersion", protocol.empty() ? std::string(defaultProtocol) : protocol);
  result.set("capabilities", std::move(caps)).set("serverInfo", std::move(info));
  result.set("instructions", instructions(manifests_));
  reply(msg.ID, std::move(result));
}

void server::toolsList(const rpcMessage& msg) {
  auto tools = reload();
  json::Value list = json::Value::array();
  for (const auto& t : tools) {
    json::Value item = json::Value::map();
    item.set("name", t.Name).set("description", t.Description);
    item.set("inputSchema", json::Value::raw(t.InputSchema.empty() ? "null" : t.InputSchema));
    if (auto meta = toolMeta(t)) item.set("_meta", std::move(*meta));
    list.push(std::move(item));
  }
  {
    std::lock_guard lock(mu_);
    listed_ = toolNames(tools);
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
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(requestId);
    if (it == inflight_.end()) return;
    cancel = it->second.cancel;
  }
  logf("call %s cancelled by the agent (%s)", requestId, reason);
  if (cancel) cancel();
}

void server::engineToolsChanged(const std::string& engineVersion, const std::string& toolsRaw) {
  if (Error err = writeEngineManifest(manifests_, engineVersion, toolsRaw)) {
    logf("could not write the engine's manifest: %v", err);
    return;
  }
  std::string names = toolNames(reload());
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
