#include "dev-engine/dev_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/format.h"
#include "base/thread.h"
#include "dev-engine/internal.h"
#include "engine/pipe.h"
#include "engine/sidecar_conn.h"

namespace tovra::dev {

const Error& errAlreadyServing = *new Error(fixedError("another engine service already serves this home"));

namespace {

constexpr int64_t errCodeCancelled = -32800;
constexpr size_t keptMessages = 1000;

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// ---- settings ----

const json::Value* member(const json::Value& obj, std::string_view key) {
  if (!obj.isObject()) return nullptr;
  const json::Value* m = obj.get(key);
  return m && !m->isNull() ? m : nullptr;
}

std::string textOf(const json::Value& obj, std::string_view key, std::string_view fallback) {
  const json::Value* m = member(obj, key);
  return m && m->isString() ? m->str() : std::string(fallback);
}

int64_t intOf(const json::Value& obj, std::string_view key, int64_t fallback) {
  const json::Value* m = member(obj, key);
  if (!m || !m->isNumber()) return fallback;
  if (auto i = m->asInt64()) return *i;
  if (auto d = m->asDouble()) return static_cast<int64_t>(*d);
  return fallback;
}

bool flagOf(const json::Value& obj, std::string_view key) {
  const json::Value* m = member(obj, key);
  return m && m->isBool() && m->boolean();
}

settingsStore::stamp settingsStore::stampOf(const std::string& path) {
  stamp s;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
#ifdef __APPLE__
  s.mtimeNs = int64_t{st.st_mtimespec.tv_sec} * 1000000000 + st.st_mtimespec.tv_nsec;
#else
  s.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
#endif
  return s;
}

json::Value settingsStore::current() {
  const std::string settingsPath = joinPath(home_, "dev-engine.json");
  const std::string controlPath = joinPath(home_, "control.json");
  stamp a = stampOf(settingsPath), b = stampOf(controlPath);
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (loaded_ && a == settingsStamp_ && b == controlStamp_) return merged_;
  }
  json::Value merged = json::Value::object();
  for (const std::string* path : {&settingsPath, &controlPath}) {
    std::string text;
    json::Value v;
    if (readFile(*path, text) || json::parse(text, v) || !v.isObject()) continue;
    for (const auto& m : v.members()) merged.set(m.key, m.value);
  }
  std::lock_guard<std::mutex> guard(mu_);
  loaded_ = true;
  settingsStamp_ = a;
  controlStamp_ = b;
  merged_ = merged;
  return merged;
}

Error updateControl(std::string_view home, const json::Value& members) {
  if (!members.isObject()) return Error("the control members must be a JSON object");
  const std::string path = joinPath(home, "control.json");
  json::Value control = json::Value::object();
  std::string text;
  if (!readFile(path, text)) {
    json::Value old;
    if (!json::parse(text, old) && old.isObject()) control = old;
  }
  json::Value out = json::Value::object();
  for (const auto& m : control.members()) out.set(m.key, m.value);
  for (const auto& m : members.members()) out.set(m.key, m.value);
  if (Error err = mkdirAll(home, 0700)) return err;
  return writeFileAtomic(path, json::encode(out, json::indented(false)) + "\n", 0600);
}

Error writeSettings(std::string_view home, const json::Value& settings) {
  if (Error err = mkdirAll(home, 0700)) return err;
  return writeFileAtomic(joinPath(home, "dev-engine.json"), json::encode(settings, json::indented(false)) + "\n",
                         0600);
}

std::string socketPathFor(std::string_view home) {
  std::string path = joinPath(home, "sidecar.sock");
  if (path.size() <= maxSocketPath()) return path;
  static const char digits[] = "0123456789abcdef";
  std::string hash;
  for (uint64_t h = fnv1a(home), i = 0; i < 16; i++, h >>= 4) hash.insert(hash.begin(), digits[h & 15]);
  return format("/tmp/tovra-dev-engine-%d-%s.sock", static_cast<int64_t>(::getuid()), hash);
}

// ---- connections and requests ----

Error session::writeRaw(std::string_view bytes) {
  std::lock_guard<std::mutex> guard(writeMu);
  return stream->write(bytes);
}

void callContext::reply(std::string_view rawResult) {
  std::string body = "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":" + std::string(rawResult) + "}";
  (void)conn->writeRaw(frameBytes(body));
}

void callContext::replyValue(const json::Value& result) { reply(json::encode(result)); }

void callContext::replyError(int64_t code, std::string_view message, std::string_view dataRaw) {
  json::Value err = json::Value::map();
  err.set("code", static_cast<long long>(code)).set("message", std::string(message));
  if (!dataRaw.empty()) err.set("data", json::Value::raw(std::string(dataRaw)));
  std::string body = "{\"error\":" + json::encode(err) + ",\"id\":" + id + ",\"jsonrpc\":\"2.0\"}";
  (void)conn->writeRaw(frameBytes(body));
}

void callContext::replyCancelled() { replyError(errCodeCancelled, "the request was cancelled"); }

void callContext::notify(std::string_view notifyMethod, json::Value notifyParams, bool tokenAsString) {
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
  if (span.count() <= 0 ? token.done() : static_cast<bool>(sleepFor(token, span))) {
    replyCancelled();
    return false;
  }
  return true;
}

bool devEngine::state::enter() {
  std::lock_guard<std::mutex> guard(mu);
  if (halted) return false;
  threads++;
  return true;
}

void devEngine::state::leave() {
  {
    std::lock_guard<std::mutex> guard(mu);
    threads--;
  }
  changed.notify_all();
}

namespace {

using statePtr = std::shared_ptr<devEngine::state>;

void record(devEngine::state& s, const std::string& method, const json::Value& msg, const std::string& body,
            const json::Value& settings) {
  {
    std::lock_guard<std::mutex> guard(s.mu);
    s.counts[method]++;
    s.recent.emplace_back(method, msg);
    if (s.recent.size() > keptMessages) s.recent.pop_front();
  }
  s.changed.notify_all();
  if (flagOf(settings, "record")) {
    int fd = ::open(joinPath(s.home, "requests.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string line;
      if (json::compact(body, line, false)) line = body;
      line += '\n';
      (void)!::write(fd, line.data(), line.size());  // one write per line: lines never interleave
      ::close(fd);
    }
  }
}

// ---- the slots ----

void loadSlots(devEngine::state& s) {
  if (s.slotsLoaded) return;
  s.slotsLoaded = true;
  std::string text;
  json::Value v;
  if (readFile(joinPath(s.home, "shared.json"), text) || json::parse(text, v)) return;
  const json::Value* list = member(v, "slots");
  if (!list || !list->isObject()) return;
  for (const auto& m : list->members()) {
    slot sl;
    sl.version = intOf(m.value, "version");
    if (const json::Value* val = member(m.value, "value")) sl.value = val->raw();
    sl.persist = true;
    s.slots[m.key] = std::move(sl);
  }
}

void saveSlots(devEngine::state& s, int64_t seq, const std::string& text) {
  std::lock_guard<std::mutex> guard(s.saveMu);
  if (seq <= s.savedSeq) return;  // a later state was written already
  s.savedSeq = seq;
  (void)writeFileAtomic(joinPath(s.home, "shared.json"), text, 0600);
}

std::string slotsText(devEngine::state& s) {
  json::Value slots = json::Value::map();
  for (const auto& [name, sl] : s.slots) {
    if (!sl.persist) continue;
    json::Value one = json::Value::map();
    one.set("value", json::Value::raw(sl.value)).set("version", static_cast<long long>(sl.version));
    slots.set(name, std::move(one));
  }
  json::Value doc = json::Value::map();
  doc.set("slots", std::move(slots));
  return json::encode(doc, json::indented(false)) + "\n";
}

void sharedGet(callContext& c) {
  std::string name = textOf(c.params, "name");
  if (name.empty()) return c.replyError(-32602, "shared.get needs the name of a slot");
  json::Value result = json::Value::map();
  {
    std::lock_guard<std::mutex> guard(c.engine->slotMu);
    loadSlots(*c.engine);
    auto it = c.engine->slots.find(name);
    int64_t version = it == c.engine->slots.end() ? 0 : it->second.version;
    std::string value = it == c.engine->slots.end() ? std::string() : it->second.value;
    result.set("name", name).set("value", json::Value::raw(value)).set("version", static_cast<long long>(version));
  }
  c.replyValue(result);
}

void sharedPut(callContext& c) {
  std::string name = textOf(c.params, "name");
  if (name.empty()) return c.replyError(-32602, "shared.put needs the name of a slot");
  const json::Value* value = c.params.get("value");
  const json::Value* expected = member(c.params, "expectedVersion");
  if (expected && !expected->asInt64()) return c.replyError(-32602, "expectedVersion must be an integer");
  bool persist = flagOf(c.params, "persist");
  const json::Value* conflicts = member(c.settings, "putConflicts");

  bool stored = false;
  int64_t version = 0, seq = 0;
  std::string text;
  {
    std::lock_guard<std::mutex> guard(c.engine->slotMu);
    devEngine::state& s = *c.engine;
    loadSlots(s);
    std::string setting = conflicts ? conflicts->raw() : std::string();
    if (setting != s.conflictsSetting) {
      s.conflictsSetting = setting;
      s.conflictsLeft = conflicts ? intOf(c.settings, "putConflicts") : 0;
    }
    slot& sl = s.slots[name];
    if (s.conflictsLeft > 0) {
      s.conflictsLeft--;
      sl.version++;  // as if another writer had just stored
    } else if (!expected || *expected->asInt64() == sl.version) {
      sl.value = value ? value->raw() : std::string();
      sl.version++;
      sl.persist = persist;
      stored = true;
    }
    version = sl.version;
    seq = ++s.saveSeq;
    text = slotsText(s);
  }
  saveSlots(*c.engine, seq, text);
  json::Value result = json::Value::map();
  result.set("stored", stored).set("version", static_cast<long long>(version));
  c.replyValue(result);
}

// ---- the methods ----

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
  if (flagOf(c.settings, "replaceAfterHandshake")) c.notify("$/engineReplaced", json::Value::object());
}

void toolsList(callContext& c) {
  if (const json::Value* whole = member(c.settings, "toolsResult")) return c.reply(whole->raw());
  const json::Value* tools = member(c.settings, "tools");
  std::string list = tools ? tools->raw() : std::string(defaultToolsJSON());
  std::string compacted;
  if (json::compact(list, compacted)) compacted = "[]";
  c.reply("{\"tools\":" + compacted + "}");
}

// Runs a tool call's script, or its default answer.
void runTool(callContext& c, std::string_view tool, const json::Value* script,
             const std::function<Error(json::Value&)>& fallback) {
  json::Value none = json::Value::object();
  const json::Value& sc = script && script->isObject() ? *script : none;
  if (!c.wait(std::chrono::milliseconds(intOf(sc, "delayMs")))) return;

  if (const json::Value* notes = member(sc, "notify"); notes && notes->isArray()) {
    bool asString = flagOf(sc, "tokenAsString");
    int64_t gap = intOf(sc, "gapMs");
    bool first = true;
    for (const auto& n : notes->items()) {
      if (!first && !c.wait(std::chrono::milliseconds(gap))) return;
      first = false;
      const json::Value* params = member(n, "params");
      c.notify(textOf(n, "method"), params ? *params : json::Value::object(), asString);
    }
  }
  if (flagOf(sc, "replaced")) c.notify("$/engineReplaced", json::Value::object());
  if (const json::Value* reason = member(sc, "refuse"); reason && reason->isString()) {
    json::Value params = json::Value::map();
    params.set("reason", reason->str());
    c.notify("$/refused", std::move(params));
    c.conn->close();
    return;
  }
  if (flagOf(sc, "close")) return c.conn->close();
  if (flagOf(sc, "exit")) {
    if (c.engine->exitHook) {
      c.engine->exitHook();
    } else {
      c.engine->halt();
    }
    return;
  }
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

  Clock::time_point started = Clock::now();
  json::Value answer = json::Value::object();
  bool scripted = false;
  for (const auto& m : sc.members()) {
    if (m.key == "text" || m.key == "files" || m.key == "figures" || m.key == "image" || m.key == "view" ||
        m.key == "job") {
      answer.set(m.key, m.value);
      scripted = true;
    }
  }
  if (!scripted) {
    if (Error err = fallback(answer)) {
      if (c.token.done()) return c.replyCancelled();
      if (const rpcError* rpc = err.rpc()) return c.replyError(rpc->Code, rpc->Message, rpc->Data);
      return c.replyError(-32000, err.text());
    }
  }

  int64_t runMs = intOf(sc, "runMs");
  int64_t within = intOf(c.params, "answerWithinMs", 40000);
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
  Clock::time_point until = Clock::now() + std::chrono::milliseconds(waitMs);
  json::Value settings = c.settings;
  while (!appRuns(settings, app)) {
    if (Clock::now() >= until) return c.replyError(-32050, format("%s is not running", app));
    if (!c.wait(std::chrono::milliseconds(50))) return;
    settings = c.engine->settings.current();
  }
  json::Value args = c.params.isObject() && c.params.get("arguments") ? *c.params.get("arguments") : json::Value();
  const json::Value* answers = member(settings, "answers");
  const json::Value* script = answers ? member(*answers, app + "/" + tool) : nullptr;
  if (!script && answers) script = member(*answers, tool);
  std::string caller;
  if (const json::Value* who = member(c.params, "caller")) caller = textOf(*who, "name");
  runTool(c, tool, script, [&](json::Value& answer) {
    answer.set("text", format("%s ran %s with the arguments %s%s.", app, tool, args.isNull() ? "{}" : args.raw(),
                              caller.empty() ? std::string() : " for " + caller));
    return Error();
  });
}

void dispatch(callContext& c) {
  if (!c.wait(std::chrono::milliseconds(intOf(c.settings, "slowMs")))) return;
  if (c.method == "handshake") return handshake(c);
  if (c.method == "tools.list") return toolsList(c);
  if (c.method == "tools.call") return toolsCall(c);
  if (c.method == "app.callTool") return appCallTool(c);
  if (c.method == "shared.get") return sharedGet(c);
  if (c.method == "shared.put") return sharedPut(c);
  c.replyError(-32601, format("the method %s is not known", c.method));
}

void handleMessage(const statePtr& s, const std::shared_ptr<session>& conn, const std::string& body) {
  json::Value msg;
  if (json::parse(body, msg) || !msg.isObject()) return;
  std::string method = textOf(msg, "method");
  json::Value settings = s->settings.current();
  record(*s, method, msg, body, settings);
  json::Value params = msg.get("params") ? *msg.get("params") : json::Value();

  if (method == "$/cancelRequest") {
    const json::Value* id = member(params, "id");
    if (!id || cancelHeld(*s, *conn, id->raw())) return;
    CancelFunc cancel;
    {
      std::lock_guard<std::mutex> guard(conn->mu);
      auto it = conn->calls.find(id->raw());
      if (it != conn->calls.end()) cancel = it->second;
    }
    if (cancel) cancel();
    return;
  }
  const json::Value* id = member(msg, "id");
  if (!id || method.empty()) return;  // a notification, or a reply: nothing to answer

  auto c = std::make_shared<callContext>();
  c->engine = s;
  c->conn = conn;
  c->id = id->raw();
  c->method = method;
  c->params = std::move(params);
  c->settings = std::move(settings);

  bool first;
  {
    std::lock_guard<std::mutex> guard(conn->mu);
    first = !conn->sawRequest;
    conn->sawRequest = true;
  }
  if (std::string reason = textOf(c->settings, "refuse"); first && !reason.empty()) {
    json::Value p = json::Value::map();
    p.set("reason", reason);
    c->notify("$/refused", std::move(p));
    conn->close();
    return;
  }

  if (method == "tools.call" && holdCall(c, dispatch)) return;
  // Quick methods are answered on the connection's own thread; the others on one of their own,
  // so that they can wait, send notifications and be cancelled while other requests go on.
  bool quick = method != "tools.call" && method != "app.callTool" && intOf(c->settings, "slowMs") <= 0;
  if (quick) {
    c->token = s->life.token;
    dispatch(*c);
    return;
  }
  CancelPair pair = makeCancel(s->life.token);
  c->token = pair.token;
  {
    std::lock_guard<std::mutex> guard(conn->mu);
    conn->calls[c->id] = pair.cancel;
  }
  if (!s->enter()) return;
  auto finish = [s, c, cancel = pair.cancel] {
    {
      std::lock_guard<std::mutex> guard(c->conn->mu);
      c->conn->calls.erase(c->id);
    }
    cancel();
    s->leave();
  };
  if (Error err = startDetached([c, finish] {
        dispatch(*c);
        finish();
      })) {
    c->replyError(-32603, format("cannot run %s: %v", method, err));
    finish();
  }
}

void serve(const statePtr& s, std::shared_ptr<session> conn) {
  bufReader in(*conn->stream, size_t{1} << 20);
  std::string body;
  while (!readFrame(in, body)) handleMessage(s, conn, body);
  dropHeld(*s, *conn);
  std::map<std::string, CancelFunc> calls;
  {
    std::lock_guard<std::mutex> guard(conn->mu);
    calls = conn->calls;
  }
  for (auto& [id, cancel] : calls) cancel();
  conn->close();
}

void acceptLoop(const statePtr& s) {
  for (;;) {
    pollfd fds[2] = {{s->listenFd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) break;
    int fd = ::accept(s->listenFd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      break;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto conn = std::make_shared<session>(fd);
    {
      std::lock_guard<std::mutex> guard(s->mu);
      s->connections++;
      std::erase_if(s->sessions, [](const std::weak_ptr<session>& w) { return w.expired(); });
      s->sessions.push_back(conn);
    }
    s->changed.notify_all();
    if (!s->enter()) {
      conn->close();
      break;
    }
    if (startDetached([s, conn] {
          serve(s, conn);
          s->leave();
        })) {
      conn->close();  // the client sees its connection end
      s->leave();
    }
  }
}

}  // namespace

// ---- the engine ----

devEngine::devEngine(std::string home) : s_(std::make_shared<state>(std::move(home))) {}

devEngine::~devEngine() { stop(); }

const std::string& devEngine::pipe() const { return s_->pipe; }
const std::string& devEngine::home() const { return s_->home; }

void devEngine::setExitHook(std::function<void()> hook) { s_->exitHook = std::move(hook); }

Error devEngine::start(bool deferDescriptor) {
  state& s = *s_;
  if (Error err = mkdirAll(s.home, 0700)) return err;
  std::string real;
  if (!realPath(s.home, real)) s.home = real;

  const std::string lockPath = joinPath(s.home, "sidecar.lock");
  s.lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (s.lockFd < 0) return Error::sys(errno, "open", lockPath);
  if (::flock(s.lockFd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(s.lockFd);
    s.lockFd = -1;
    if (err == EWOULDBLOCK) return errAlreadyServing;
    return Error::sys(err, "flock", lockPath);
  }

  s.pipe = socketPathFor(s.home);
  ::unlink(s.pipe.c_str());  // a socket left by an engine that died; the lock says none serves
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.pipe.data(), s.pipe.size());
  s.listenFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s.listenFd < 0) return Error::sys(errno, "socket");
  ::fcntl(s.listenFd, F_SETFD, FD_CLOEXEC);
  if (::bind(s.listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::sys(errno, "bind", s.pipe);
  }
  ::chmod(s.pipe.c_str(), 0600);
  if (::listen(s.listenFd, 128) != 0) return Error::sys(errno, "listen", s.pipe);
  if (::pipe(s.wake) != 0) return Error::sys(errno, "pipe");
  ::fcntl(s.wake[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(s.wake[1], F_SETFD, FD_CLOEXEC);

  if (!deferDescriptor) {
    if (Error err = writeDescriptor()) return err;
  }
  if (!s.enter()) return Error("the engine double was halted");
  statePtr self = s_;
  if (Error err = startDetached([self] {
        acceptLoop(self);
        self->leave();
      })) {
    self->leave();
    return err;
  }
  return {};
}

Error devEngine::writeDescriptor() {
  json::Value d = json::Value::map();
  d.set("engine", textOf(s_->settings.current(), "engine", "9.9.9-dev"))
      .set("pid", static_cast<long long>(::getpid()))
      .set("pipe", s_->pipe);
  return writeFileAtomic(joinPath(s_->home, "sidecar.json"), json::encode(d, json::indented(false)) + "\n", 0600);
}

void devEngine::state::halt() {
  std::vector<std::shared_ptr<session>> open;
  {
    std::lock_guard<std::mutex> guard(mu);
    if (halted) return;
    halted = true;
    for (auto& w : sessions) {
      if (auto conn = w.lock()) open.push_back(conn);
    }
    sessions.clear();
  }
  life.cancel();
  if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
  for (auto& conn : open) conn->close();
}

void devEngine::halt() { s_->halt(); }

void devEngine::stop() {
  halt();
  {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->changed.wait(lock, [&] { return s_->threads == 0; });
  }
  for (int* fd : {&s_->listenFd, &s_->wake[0], &s_->wake[1], &s_->lockFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

int64_t devEngine::connections() const {
  std::lock_guard<std::mutex> guard(s_->mu);
  return s_->connections;
}

int64_t devEngine::count(std::string_view method) const {
  std::lock_guard<std::mutex> guard(s_->mu);
  auto it = s_->counts.find(method);
  return it == s_->counts.end() ? 0 : it->second;
}

std::vector<json::Value> devEngine::received(std::string_view method) const {
  std::lock_guard<std::mutex> guard(s_->mu);
  std::vector<json::Value> out;
  for (const auto& [m, msg] : s_->recent) {
    if (m == method) out.push_back(msg);
  }
  return out;
}

bool devEngine::waitForCount(std::string_view method, int64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->changed.wait_for(lock, limit, [&] {
    auto it = s_->counts.find(method);
    return it != s_->counts.end() && it->second >= n;
  });
}

}  // namespace tovra::dev
