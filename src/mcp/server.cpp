#include "mcp/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/batch.h"
#include "base/files.h"
#include "base/home.h"
#include "base/log.h"
#include "base/utf8.h"
#include "catalog/views.h"
#include "consent/consent.h"

namespace tovra {

namespace {

constexpr size_t minRead = size_t{64} << 10;  // the first read of a message
constexpr size_t maxRead = size_t{1} << 20;   // reads of a long line
constexpr size_t smallLine = size_t{64} << 10;  // copied out of the buffer rather than handed over
constexpr std::string_view defaultProtocol = "2025-06-18";

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

json::Value idValue(std::string_view id) { return json::Value::raw(id.empty() ? "null" : std::string(id)); }

// The AI app's pipe holds 64 KiB by default, so a long line crosses it in many small turns, each
// a wake-up on both sides. Once a line is long, the pipe grows to 1 MiB (what any process may
// ask for); not before, because a pipe's size counts against its user's limit on all pipes.
// Not a pipe, or a system without the call: nothing changes.
bool widenPipe(int fd) {
#ifdef F_SETPIPE_SZ
  (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
  (void)fd;
#endif
  return true;
}

}  // namespace

Error decodeMessage(std::shared_ptr<const std::string> line, rpcMessage& out) {
  out = rpcMessage();
  std::vector<json::RawMember> members;
  if (Error err = json::members(*line, members)) return err;
  // As a decoder reads them: the last of a repeated key counts, null leaves a field empty, and a
  // text field of another type makes the message unreadable.
  auto text = [&](std::string_view key, std::string& field) -> Error {
    const json::RawMember* m = json::lastMember(members, key);
    if (!m || m->value == "null") return {};
    if (m->value.front() != '"') return Error(format("json: cannot unmarshal a value into field %s of type string", key));
    return json::unquote(m->value, field);
  };
  if (Error err = text("jsonrpc", out.JSONRPC)) return err;
  if (Error err = text("method", out.Method)) return err;
  if (const json::RawMember* m = json::lastMember(members, "id")) out.ID = std::string(m->value);
  if (const json::RawMember* m = json::lastMember(members, "params")) out.Params = m->value;
  out.Line = std::move(line);
  return {};
}

Error decodeMessage(std::string_view line, rpcMessage& out) {
  return decodeMessage(std::make_shared<const std::string>(line), out);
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
    : out_(lineWriter::make(outFd)), manifests_(joinPath(routerHome, "manifests")), engine_(engine),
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

void server::sendParts(const std::string_view* parts, size_t count) { out_->line(parts, count); }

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
  std::vector<listedTool> tools = loadTools(manifests_);
  std::map<std::string, std::shared_ptr<const listedTool>, std::less<>> byName;
  for (const auto& t : tools) byName.emplace(t.Name, std::make_shared<const listedTool>(t));
  std::lock_guard lock(mu_);
  tools_ = std::move(byName);
  return tools;
}

void server::serve(int inFd) {
  // Bytes are read straight into the buffer that lines are taken from: a line is copied out once
  // into the message that owns it, or, when it fills the buffer by itself (a long line), the
  // buffer itself becomes that message's line. Unread bytes lie in [begin, filled).
  std::string buf;
  size_t begin = 0, filled = 0;
  size_t scanned = 0;  // the search for a line break goes on from here
  bool widened = false;
  std::string endText;
  auto handleLine = [this](std::shared_ptr<const std::string> line) {
    if (blank(*line)) return;
    rpcMessage msg;
    if (decodeMessage(std::move(line), msg)) {
      replyError("null", -32700, "parse error");
      return;
    }
    handle(msg);
  };
  for (;;) {
    {
      // What the lines of one read send (answers, requests to the engine) goes out together.
      batch::scope gather;
      for (const char* nl;
           (nl = static_cast<const char*>(memchr(buf.data() + scanned, '\n', filled - scanned))) != nullptr;) {
        size_t end = static_cast<size_t>(nl - buf.data()) + 1;
        if (begin == 0 && end == filled && filled > smallLine) {
          buf.resize(filled);
          handleLine(std::make_shared<const std::string>(std::move(buf)));
          buf = std::string();
          begin = scanned = filled = 0;
          break;
        }
        handleLine(std::make_shared<const std::string>(buf, begin, end - begin));
        begin = scanned = end;
      }
    }
    if (begin == filled) {
      begin = scanned = filled = 0;
    } else if (begin > 0 && buf.size() - filled < minRead) {
      // Only a partial line is left: it moves to the front, where the next read continues it.
      std::memmove(buf.data(), buf.data() + begin, filled - begin);
      filled -= begin;
      scanned -= begin;
      begin = 0;
    }
    // Reads grow with the line being read, so that a short message costs little and a long one
    // few system calls.
    size_t want = std::clamp(filled - begin, minRead, maxRead);
    if (want == maxRead && !widened) widened = widenPipe(inFd);
    if (buf.size() < filled + want) buf.resize(filled + want);
    ssize_t n = ::read(inFd, buf.data() + filled, buf.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      filled += static_cast<size_t>(n);
      continue;
    }
    endText = n == 0 ? "EOF" : Error::sys(errno, "read", "/dev/stdin").text();
    break;
  }
  // A last line without a line break still counts.
  if (filled > begin) handleLine(std::make_shared<const std::string>(buf, begin, filled - begin));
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
  client.resize(utf8::prefixWithin(client, 100).size());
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
  // A cancellation that names no request cancels nothing (a call made without an id included).
  if (requestId.empty()) return;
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
