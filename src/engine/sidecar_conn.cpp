#include "engine/sidecar_conn.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/part_list.h"
#include "os/thread.h"
#include "run/batch.h"
#include "run/mutex.h"
#include "run/wait.h"

namespace tovra {

// Never destroyed: detached reading tasks may still hold errors that wrap them as the process ends.
constinit const Error::constant errConnClosed("the connection to the engine service closed");
constinit const Error::constant errNotSent("the request was not sent");

namespace {

Error closedBecause(const Error& cause) {
  return Error::withCause(errConnClosed, errConnClosed.text() + ": " + cause.text());
}

}  // namespace

progressInfo progressOf(std::string_view raw) {
  progressInfo p;
  json::Value v;
  if (json::parse(raw, v)) return p;
  if (v.isNumber()) {
    if (auto d = v.asDouble()) p.value = *d;
    return p;
  }
  if (!v.isObject()) return p;
  auto number = [&](std::initializer_list<std::string_view> keys, double& out) {
    for (auto key : keys) {
      const json::Value* m = v.get(key);
      if (m && m->isNumber()) {
        if (auto d = m->asDouble()) {
          out = *d;
          return;
        }
      }
    }
  };
  number({"done", "progress", "current"}, p.value);
  number({"total", "count"}, p.total);
  for (auto key : {"message", "stage", "text"}) {
    const json::Value* m = v.get(key);
    if (m && m->isString() && !m->str().empty()) {
      p.message = m->str();
      break;
    }
  }
  return p;
}

std::string lastLine(std::string_view text) {
  text = trimSpace(text);
  size_t lf = text.rfind('\n');
  if (lf != std::string_view::npos) text = text.substr(lf + 1);
  return std::string(trimSpace(text));
}

// ---- the connection ----

namespace {

// What ended a call's wait.
enum waitEnd : int { ended = 0, tokenEnded = 1, noTimer = 2 };

}  // namespace

struct sidecarConn::table {
  mutex mu;  // guards every field below, and the gates of the waiters in `pending`
  int64_t nextID = 0;
  std::map<int64_t, waiter*> pending;
  std::map<int64_t, waiter*>::node_type spare;  // a node kept for the next call
  Error closed;
  bool replaced = false;

  // Enter and take out a pending call (under mu).
  void add(int64_t id, waiter* w) {
    // A node kept from an earlier call holds the entry, so that a call in steady state allocates
    // no node of the table.
    if (!spare.empty()) {
      spare.key() = id;
      spare.mapped() = w;
      pending.insert(std::move(spare));
      return;
    }
    pending.emplace(id, w);
  }
  waiter* take(std::map<int64_t, waiter*>::iterator it) {
    auto node = pending.extract(it);
    waiter* w = node.mapped();
    if (spare.empty()) spare = std::move(node);
    return w;
  }

  // Ends the wait of the call `id` with `how`, when it is still pending and undecided, taking it
  // out of the table; fires it here, or leaves that to its running progress function.
  void end(int64_t id, int how, Error e, resumeOn where) {
    waiter* w;
    bool fire;
    {
      std::lock_guard<mutex> guard(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      w = it->second;
      bool won;
      fire = w->decide(how, std::move(e), where, won);
      if (!won) return;  // its own end takes it out of the table
      take(it);
    }
    if (fire) w->wake.fire(how, where);
  }
  // The call's own way out when its wait did not end (it could not be set up, or the request
  // could not be written): it leaves the table. True when nobody else has decided its end;
  // false when someone has, who fires it after the lock: the call then waits for that.
  bool leave(int64_t id, waiter& w) {
    std::lock_guard<mutex> guard(mu);
    auto it = pending.find(id);
    if (it == pending.end() || it->second != &w) return false;
    take(it);
    bool won;
    w.decide(ended, {}, resumeOn::here, won);
    return won;
  }
  // The same for a waiter that the caller knows is alive (its own token's wake-up or timer),
  // which stays in the table: true when the caller is to fire it (`endWaiting` does).
  bool decideWaiting(waiter& w, int how, resumeOn where) {
    std::lock_guard<mutex> guard(mu);
    bool won;
    return w.decide(how, {}, where, won);
  }
  void endWaiting(waiter& w, int how, resumeOn where) {
    if (decideWaiting(w, how, where)) w.wake.fire(how, where);
  }
};

// The timer thread does not wait for a callback that is already running when the timer is
// stopped, so the callback reaches the call only through this, which the call clears before it
// goes on.
struct sidecarConn::timerHold {
  std::mutex mu;
  sidecarConn::waiter* w = nullptr;
  std::shared_ptr<sidecarConn::table> calls;
};

sidecarConn::sidecarConn(std::shared_ptr<byteStream> rw) : rw_(std::move(rw)), calls_(std::make_shared<table>()) {}

std::shared_ptr<sidecarConn> newSidecarConn(std::shared_ptr<byteStream> rw) {
  std::shared_ptr<sidecarConn> conn(new sidecarConn(rw));
  std::weak_ptr<sidecarConn> weak = conn;
  // The outbox holds the table for the calls that it tells of requests that never went out.
  conn->out_ = outbox::make(
      [rw](const std::string_view* parts, size_t count, size_t& wrote) { return rw->tryWriteParts(parts, count, wrote); },
      [rw](std::string_view bytes) { return rw->write(bytes); },
      [weak, calls = conn->calls_](const Error& err) {
        (void)calls;
        if (auto c = weak.lock()) c->fail(closedBecause(err));
      });
  // The task holds the connection until the stream ends, so that replies reach calls in flight
  // even after the engine client has moved on to a newer connection.
  if (Error err = startDetachedThread([conn] {
        nameThisThread("engine reader");
        conn->readLoop();
      })) {
    conn->fail(closedBecause(err));
  }
  return conn;
}

sidecarConn::~sidecarConn() = default;

Error sidecarConn::writeFrame(const std::string_view* parts, size_t count, int64_t id, std::string* own) {
  size_t size = 0;
  for (size_t i = 0; i < count; i++) size += parts[i].size();
  char header[maxFrameHeader];
  // The header and every part, however many: Content-Length counts them all.
  partList all(count + 1);
  all[0] = std::string_view(header, writeFrameHeader(header, size));
  std::copy(parts, parts + count, all.data() + 1);
  // Two words, held in place by the function: the table outlives the outbox's last word (the
  // outbox's own failure function holds it), and the call is found by its id, or not at all once
  // it has ended.
  outbox::unsentFn unsent;
  if (id) unsent = [calls = calls_.get(), id](const Error&) { calls->end(id, ended, errNotSent, resumeOn::here); };
  return out_->send(all.data(), count + 1, std::move(unsent), own);
}

Error sidecarConn::write(const json::Value& message) {
  std::string body;
  if (Error err = json::encode(message, body)) return err;
  std::string_view part = body;
  return writeFrame(&part, 1);
}

task<Error> sidecarConn::callAsync(const cancelToken& token, std::string_view method, const json::Value& params,
                                   const progressFn& progress, std::string& result) {
  result.clear();
  // Encoded first: params that cannot be written are the caller's fault, not the connection's.
  std::string paramsText;
  if (Error err = json::encode(params, paramsText)) co_return err;
  std::string_view part = paramsText;
  co_return co_await callEncodedAsync(token, method, &part, 1, progress, result, &paramsText);
}

namespace {

// The methods a call sends, which are known to go out between quotes as they are: a request for
// one of them is not checked for bytes that need escaping.
bool plainMethod(std::string_view method) {
  for (std::string_view known : {"tools.call", "shared.get", "app.callTool"}) {
    if (method == known) return true;
  }
  return json::quotesAsIs(method);
}

// The bytes of a request before its params, in sorted key order as every object the router
// builds: {"id":N,"jsonrpc":"2.0","method":"…","params": — in place for the usual method name.
class requestHead {
 public:
  requestHead(int64_t id, std::string_view method) {
    constexpr std::string_view open = "{\"id\":", mid = ",\"jsonrpc\":\"2.0\",\"method\":", close = ",\"params\":";
    std::string quoted;
    std::string_view name = method;
    bool plain = plainMethod(method);
    if (!plain) name = quoted = json::quoteString(method);
    size_t room = open.size() + 20 + mid.size() + name.size() + 2 + close.size();
    char* at = room <= sizeof inPlace_ ? inPlace_ : (big_.resize(room), big_.data());
    char* begin = at;
    auto put = [&](std::string_view t) { at = std::copy(t.begin(), t.end(), at); };
    put(open);
    at = std::to_chars(at, at + 20, id).ptr;
    put(mid);
    if (plain) *at++ = '"';
    put(name);
    if (plain) *at++ = '"';
    put(close);
    text_ = std::string_view(begin, static_cast<size_t>(at - begin));
  }
  std::string_view text() const { return text_; }

 private:
  char inPlace_[128];
  std::string big_;
  std::string_view text_;
};

}  // namespace

task<Error> sidecarConn::callEncodedAsync(const cancelToken& token, std::string_view method,
                                          const std::string_view* params, size_t count, const progressFn& progress,
                                          std::string& result, std::string* own) {
  co_return co_await pendingRequest(*this, token, method, params, count, progress, result, own);
}

bool sidecarConn::pendingRequest::await_ready() {
  table& calls = *conn_.calls_;
  w_.result->clear();
  {
    std::lock_guard<mutex> guard(calls.mu);
    if (calls.closed) {
      err_ = errNotSent;
      return true;
    }
    id_ = ++calls.nextID;
    calls.add(id_, &w_);
  }

  Error err;
  try {
    // The params go out as they came, without being joined to the rest.
    requestHead head(id_, method_);
    partList parts(count_ + 2);
    parts[0] = head.text();
    std::copy(params_, params_ + count_, parts.data() + 1);
    parts[count_ + 1] = "}";
    err = conn_.writeFrame(parts.data(), count_ + 2, id_, own_);
  } catch (...) {
    // What went out of the frame is unknown: the connection is as broken as after a failed write.
    err = caughtError();
  }
  if (err) {
    try {
      conn_.fail(closedBecause(err));
    } catch (const std::bad_alloc&) {
      conn_.fail(errConnClosed);  // a fixed reason: failing with it allocates nothing
    }
    // Whoever took the call out of the table (the failure, or the outbox) fires its wake-up
    // after the lock: the frame waits for that before it goes.
    err_ = errNotSent;
    if (calls.leave(id_, w_)) {
      w_.result->clear();
      return true;
    }
    stage_ = stage::leaving;
    return w_.wake.fired();
  }
  stage_ = stage::waiting;
  return w_.wake.fired();
}

bool sidecarConn::pendingRequest::await_suspend(std::coroutine_handle<> h) {
  w_.wake.arm(h);
  if (stage_ == stage::leaving) return w_.wake.suspend();
  const std::shared_ptr<table>& calls = conn_.calls_;
  try {
    // The registration ends (waiting for a running callback) before this wait, and with it the
    // waiter, does: the callback may borrow both.
    reg_ = token_.onDone([w = &w_, t = calls.get()] { t->endWaiting(*w, tokenEnded, resumeOn::pool); });
    if (auto d = token_.deadline(); d && !w_.wake.fired()) {
      hold_ = std::make_shared<timerHold>();
      hold_->w = &w_;
      hold_->calls = calls;
      auto onTime = [hold = hold_] {
        // Fired outside the hold's lock: a call resumed on this thread (no pool thread to be
        // had) clears the hold as it goes on. Decided here, it waits for the fire.
        sidecarConn::waiter* w = nullptr;
        {
          std::lock_guard<std::mutex> guard(hold->mu);
          if (hold->w && hold->calls->decideWaiting(*hold->w, tokenEnded, resumeOn::pool)) w = hold->w;
        }
        if (w) w->wake.fire(tokenEnded, resumeOn::pool);
      };
      if (startTimer(*d, std::move(onTime), deadline_)) calls->endWaiting(w_, noTimer, resumeOn::here);
    }
  } catch (...) {
    // Memory ran out while the wait was set up: the frame may not go while the table, or
    // whoever took the call out of it, can still reach the waiter. The request went out: its
    // late reply is dropped.
    unwatch();
    err_ = caughtError();
    stage_ = stage::leaving;
    if (calls->leave(id_, w_)) return false;
  }
  return w_.wake.suspend();
}

Error sidecarConn::pendingRequest::await_resume() {
  unwatch();
  if (stage_ == stage::done) return std::move(err_);
  if (stage_ == stage::leaving) {
    w_.result->clear();
    return std::move(err_);
  }
  const int how = w_.wake.reason();
  if (how == ended) return std::move(w_.err);
  // A call that ended without its reply leaves the table now; a late reply, and progress for
  // it, then find nothing and are dropped.
  table& calls = *conn_.calls_;
  {
    std::lock_guard<mutex> guard(calls.mu);
    if (auto it = calls.pending.find(id_); it != calls.pending.end() && it->second == &w_) calls.take(it);
  }
  w_.result->clear();
  json::Value cancel = json::Value::map();
  json::Value cancelParams = json::Value::map();
  cancelParams.set("id", id_);
  cancel.set("jsonrpc", "2.0").set("method", "$/cancelRequest").set("params", std::move(cancelParams));
  (void)conn_.write(cancel);  // the engine may be gone already; the caller has its answer either way
  if (how == noTimer) return Error("the call's time limit could not be watched: no timer thread");
  return token_.err();
}

void sidecarConn::pendingRequest::unwatch() {
  reg_.stop();
  if (hold_) {
    stopTimer(deadline_);
    {
      std::lock_guard<std::mutex> guard(hold_->mu);
      hold_->w = nullptr;
    }
    hold_.reset();
  }
}

Error sidecarConn::call(const cancelToken& token, std::string_view method, const json::Value& params,
                        const progressFn& progress, std::string& result) {
  return runSync(callAsync(token, method, params, progress, result));
}

bool sidecarConn::usable() { return usable_.load(std::memory_order_acquire); }

Error sidecarConn::closedReason() {
  std::lock_guard<mutex> guard(calls_->mu);
  return calls_->closed;
}

size_t sidecarConn::pendingCount() {
  std::lock_guard<mutex> guard(calls_->mu);
  return calls_->pending.size();
}

void sidecarConn::fail(const Error& reason) {
  Error why = reason ? reason : errConnClosed;  // a connection never ends without a reason
  {
    std::lock_guard<mutex> guard(calls_->mu);
    if (calls_->closed) return;
    calls_->closed = why;
    usable_.store(false, std::memory_order_release);
  }
  // The stream closes before anyone is resumed: a resumed caller may at once try again. Requests
  // still queued never reached the engine, so they hear that first, and may be sent again on a
  // new connection.
  rw_->close();
  out_->abandon(why);
  // The rest hear why; each waiter this decides stays alive until it is fired. What is kept for
  // that allocates nothing: failing must work when memory has run out.
  std::map<int64_t, waiter*> decided;
  {
    std::lock_guard<mutex> guard(calls_->mu);
    decided.swap(calls_->pending);
    for (auto it = decided.begin(); it != decided.end();) {
      bool won;
      it = it->second->decide(ended, why, resumeOn::here, won) ? std::next(it) : decided.erase(it);
    }
  }
  for (auto& [id, w] : decided) w->wake.fire(ended, resumeOn::here);
}

void sidecarConn::readLoop() {
  // Calls resumed here send their next request or their answer; what the frames of one read
  // make them send goes out together, before the reader waits for more.
  batch::scope gather;
  Error err;
  // Nothing may leave the reading task's thread. A message that could not be handled (memory ran
  // out, a progress function threw) may have been a reply: rather than leave its call waiting
  // for ever, the connection ends, and every call on it hears why.
  try {
    bufReader in(*rw_, readBufferSize);
    // A frame that lies whole in the reader's buffer is handled there, without a copy.
    std::string room;
    std::string_view body;
    for (;;) {
      err = readFrame(in, room, body);
      if (err) break;
      handleMessage(body);
      // The room serves the next frame that does not fit, unless a large one made it large.
      if (room.capacity() > (size_t{64} << 10)) room = std::string();
    }
  } catch (...) {
    err = caughtError();
  }
  try {
    fail(closedBecause(err));
  } catch (const std::bad_alloc&) {
    fail(errConnClosed);  // a fixed reason: failing with it allocates nothing
  }
}

size_t recentResults::startOf(std::string_view text) {
  for (int i = 0; i < 2; i++) {
    if (!kept_[i].empty() && text.substr(0, kept_[i].size()) == kept_[i]) {
      lastUsed_ = i;
      return kept_[i].size();
    }
  }
  return 0;
}

void recentResults::add(std::string_view result) {
  // Only a value whose last byte ends it: a number could go on in the text after it.
  if (result.empty() || result.size() > maxKept || !(result[0] == '{' || result[0] == '[' || result[0] == '"')) return;
  if (startOf(result) == result.size()) return;
  lastUsed_ = 1 - lastUsed_;
  kept_[lastUsed_].assign(result);
}

namespace {

// A reply as the engine writes it, {"id":N,"jsonrpc":"2.0","result":R}, read without a pass over
// its members: only R is checked, and not even that when it is a result kept as checked. False
// for any other body, which is then read in full.
bool decodePlainReply(std::string_view body, incomingMessage& out, recentResults* known) {
  constexpr std::string_view open = "{\"id\":", mid = ",\"jsonrpc\":\"2.0\",\"result\":";
  if (body.size() < open.size() + mid.size() + 3 || body.substr(0, open.size()) != open || body.back() != '}') {
    return false;
  }
  size_t i = open.size();
  int64_t id = 0;
  // Digits alone, without a leading zero, as JSON writes an integer; up to 18 of them, which
  // cannot overflow (a longer id is left to the full reading).
  const size_t digitsEnd = std::min(body.size(), open.size() + 18);
  for (; i < digitsEnd && body[i] >= '0' && body[i] <= '9'; i++) id = id * 10 + (body[i] - '0');
  if (i == open.size() || (body[open.size()] == '0' && i > open.size() + 1) || body.substr(i, mid.size()) != mid) {
    return false;
  }
  std::string_view result = body.substr(i + mid.size(), body.size() - 1 - (i + mid.size()));
  if (result.empty() || result[0] == ' ' || result[0] == '\t' || result[0] == '\n' || result[0] == '\r') return false;
  size_t keptLength = known ? known->startOf(result) : 0;
  if (keptLength != result.size() && json::detail::validValueEnd(result, 0, 1) != result.size()) return false;
  if (known && keptLength == 0) known->add(result);
  out.id = id;
  out.hasID = true;
  out.result = result;
  return true;
}

}  // namespace

bool decodeIncoming(std::string_view body, incomingMessage& out, recentResults* known) {
  out = incomingMessage();
  if (decodePlainReply(body, out, known)) return true;
  // One pass checks the body and finds its members (the last of a repeated key counts); a result
  // is kept as the text it came in. Keys are told apart by length and bytes: no key the engine
  // writes has an escape, and one that has is decoded first.
  std::string_view method, id, error;
  std::string buf;
  auto member = [&](std::string_view rawKey, std::string_view value) {
    std::string_view key = rawKey.substr(1, rawKey.size() - 2);
    if (key.find('\\') != std::string_view::npos) key = json::keyText(rawKey, buf);
    auto is = [&key](const char(&name)[7]) { return std::memcmp(key.data(), name, 6) == 0; };
    switch (key.size()) {
      case 2:
        if (key[0] == 'i' && key[1] == 'd') id = value;
        break;
      case 5:
        if (std::memcmp(key.data(), "error", 5) == 0) error = value;
        break;
      case 6:
        if (is("result")) {
          out.result = value;
        } else if (is("method")) {
          method = value;
        } else if (is("params")) {
          out.params = value;
        }
        break;
      default:
        break;
    }
  };
  auto seen = [&](std::string_view rawKey, std::string_view rest) -> size_t {
    return known && rawKey == "\"result\"" ? known->startOf(rest) : 0;
  };
  if (!json::eachMember(body, member, false, seen)) return false;
  if (known) known->add(out.result);
  if (!method.empty() && method != "null") {
    if (method.front() != '"' || json::unquote(method, out.method)) return false;
  }
  if (!id.empty() && id != "null") {
    // An integer that fits; "1.0", a string or anything else makes the message unreadable.
    auto res = std::from_chars(id.data(), id.data() + id.size(), out.id);
    if (res.ec != std::errc() || res.ptr != id.data() + id.size()) return false;
    out.hasID = true;
  }
  if (!error.empty() && error != "null") {
    json::Value errValue;
    if (json::parse(error, errValue)) return false;
    rpcError e;
    json::Fields ef(errValue);
    ef.i64("code", e.Code).str("message", e.Message).raw("data", e.Data);
    if (!ef.ok()) return false;
    out.error = Error::rpc(std::move(e));
  }
  return true;
}

notificationParams decodeNotification(std::string_view params) {
  notificationParams n;
  json::Value p;
  if (json::parse(params, p) || !p.isObject()) return n;
  if (const json::Value* m = p.get("token")) n.token = m->raw();
  if (const json::Value* m = p.get("value")) n.value = m->raw();
  if (const json::Value* m = p.get("text"); m && m->isString()) n.text = m->str();
  if (const json::Value* m = p.get("reason"); m && m->isString()) n.reason = m->str();
  return n;
}

bool tokenID(std::string_view token, int64_t& id) {
  while (!token.empty() && token.front() == '"') token.remove_prefix(1);
  while (!token.empty() && token.back() == '"') token.remove_suffix(1);
  return parseInt64(token, id);
}

void sidecarConn::handleMessage(std::string_view body) {
  incomingMessage msg;
  if (!decodeIncoming(body, msg, &checked_)) return;
  if (!msg.method.empty()) {
    notification(msg.method, msg.params);  // never answered, even when it carries an id
    return;
  }
  if (!msg.hasID) return;
  waiter* w;
  bool fire;
  {
    std::lock_guard<mutex> guard(calls_->mu);
    auto it = calls_->pending.find(msg.id);
    if (it == calls_->pending.end()) return;  // not pending (any more): dropped
    w = it->second;
    bool won;
    fire = w->decide(ended, std::move(msg.error), resumeOn::here, won);
    if (!won) return;  // the call ends otherwise, and takes itself out of the table
    calls_->take(it);
  }
  // The call waits for this to fire it: its frame, and its result string, stay until then. Should
  // memory run out here, the call hears that rather than its result.
  if (!w->err) {
    try {
      w->result->assign(msg.result);
    } catch (...) {
      w->result->clear();
      w->err = caughtError();
    }
  }
  // The caller goes on here, on this task, until it next waits.
  if (fire) w->wake.fire(ended, resumeOn::here);
}

void sidecarConn::notification(std::string_view method, std::string_view params) {
  // Each member is read on its own: one of the wrong type leaves only that one empty.
  notificationParams n = decodeNotification(params);
  const std::string &token = n.token, &value = n.value, &text = n.text, &reason = n.reason;

  if (method == "$/refused") {
    fail(Error(reason));
    return;
  }
  if (method == "$/engineReplaced") {
    logf("the engine service is being replaced by a newer one");
    std::lock_guard<mutex> guard(calls_->mu);
    calls_->replaced = true;
    usable_.store(false, std::memory_order_release);
    return;
  }
  if (method == "$/log") {
    std::string line = lastLine(text);
    if (line.empty()) return;
    json::Value payload = json::Value::map();
    payload.set("message", std::move(line));
    deliverProgress(token, json::encode(payload));
    return;
  }
  if (method == "$/queue") {
    json::Value payload = json::Value::map();
    payload.set("message", "Waiting for the engine: " + std::string(trimSpace(progressOf(params).message)));
    deliverProgress(token, json::encode(payload));
    return;
  }
  if (method == "$/progress") {
    deliverProgress(token, value);
    return;
  }
}

void sidecarConn::deliverProgress(std::string_view token, const std::string& payload) {
  int64_t id;
  if (!tokenID(token, id)) return;
  waiter* w;
  const progressFn* fn;
  {
    std::lock_guard<mutex> guard(calls_->mu);
    auto it = calls_->pending.find(id);
    if (it == calls_->pending.end()) return;
    w = it->second;
    if (w->decided || !w->progress || !*w->progress) return;
    // From here the call cannot end, and so its frame stays, until the function has returned.
    fn = w->progress;
    w->running = true;
  }
  try {
    (*fn)(payload);
  } catch (...) {
    // A lost progress report (memory ran out while it was sent) ends neither the call nor
    // the connection; what matters is that the gate opens again below.
    logCaught("a progress report was dropped");
  }
  int how;
  resumeOn where;
  {
    std::lock_guard<mutex> guard(calls_->mu);
    w->running = false;
    if (w->deferred < 0) return;
    how = w->deferred;
    where = w->deferredWhere;
  }
  w->wake.fire(how, where);
}

}  // namespace tovra
