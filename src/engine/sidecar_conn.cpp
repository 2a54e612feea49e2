#include "engine/sidecar_conn.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/part_list.h"
#include "os/thread.h"
#include "run/batch.h"
#include "run/wait.h"

namespace tovra {

// Never destroyed: detached reading tasks may still hold errors that wrap them as the process ends.
const Error& errConnClosed = *new Error(fixedError("the connection to the engine service closed"));
const Error& errNotSent = *new Error(fixedError("the request was not sent"));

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
enum waitEnd : int { ended = 0, tokenEnded = 1, noTimer = 2, noMemory = 3 };

}  // namespace

// The reply, a cancellation, the token's deadline and the connection failing all race to end a
// call's wait; the gate lets the first one win, except that a call whose progress function is
// running on the reading task goes on only when that function has returned, so that the
// function never runs after the call has ended. The reading task resumes the call inline (the
// fast path); a cancellation or a timer hands it to the blocking pool.
struct sidecarConn::waiter {
  explicit waiter(const progressFn& p) : progress(&p) {}
  // The caller's; alive while the call waits. Cleared under `mu` when the call leaves the
  // pending table, so that nothing the table still holds points into an ended call's frame.
  const progressFn* progress;
  wakeup wake;
  std::mutex mu;
  bool decided = false;  // the wait's end is fixed (it may still be deferred)
  bool running = false;  // the progress function runs now
  int deferred = -1;     // the end that waits for the progress function to return
  resumeOn deferredWhere = resumeOn::here;
  rpcReply reply;        // set when the end is `ended`

  // Ends the wait with `how` (and the reply for `ended`); false when it was already decided.
  bool end(int how, rpcReply r = {}, resumeOn where = resumeOn::here) {
    {
      std::lock_guard<std::mutex> guard(mu);
      if (decided) return false;
      decided = true;
      if (how == ended) reply = std::move(r);
      if (running) {
        deferred = how;
        deferredWhere = where;
        return true;
      }
    }
    wake.fire(how, where);
    return true;
  }

  // Runs the progress function unless the wait has been decided; then hands over a deferred end.
  void runProgress(const std::string& payload) {
    const progressFn* fn;
    {
      std::lock_guard<std::mutex> guard(mu);
      if (decided || !progress || !*progress) return;
      fn = progress;
      running = true;
    }
    try {
      (*fn)(payload);
    } catch (...) {
      // A lost progress report (memory ran out while it was sent) ends neither the call nor
      // the connection; what matters is that the gate opens again below.
      Error why = caughtError();
      try {
        logf("a progress report was dropped: %v", why);
      } catch (const std::bad_alloc&) {
      }
    }
    int how;
    resumeOn where;
    {
      std::lock_guard<std::mutex> guard(mu);
      running = false;
      if (deferred < 0) return;
      how = deferred;
      where = deferredWhere;
    }
    wake.fire(how, where);
  }

  // The call has ended: its progress function is the caller's no more.
  void forget() {
    std::lock_guard<std::mutex> guard(mu);
    progress = nullptr;
  }
};

namespace {

// Suspends until the waiter's end; the token's cancellation and deadline are two of the ways.
class replyWait {
 public:
  replyWait(const cancelToken& token, std::shared_ptr<sidecarConn::waiter> w) : token_(token), w_(std::move(w)) {}
  ~replyWait() {
    reg_.stop();
    stopTimer(deadline_);
  }
  bool await_ready() { return w_->wake.fired(); }
  bool await_suspend(std::coroutine_handle<> h) {
    w_->wake.arm(h);
    std::shared_ptr<sidecarConn::waiter> w = w_;
    try {
      // The registration ends (waiting for a running callback) before this wait, which holds
      // the waiter, does: the callback may borrow it.
      reg_ = token_.onDone([borrowed = w.get()] { borrowed->end(tokenEnded, {}, resumeOn::pool); });
      if (auto d = token_.deadline(); d && !w->wake.fired()) {
        if (startTimer(*d, [w] { w->end(tokenEnded, {}, resumeOn::pool); }, deadline_)) w->end(noTimer);
      }
    } catch (const std::bad_alloc&) {
      // The wait ends as every wait does, through the waiter, never by an exception out of
      // here: a call that unwound past its waiter would leave the waiter calling a progress
      // function that is gone.
      w->end(noMemory);
    }
    return w->wake.suspend();
  }
  int await_resume() { return w_->wake.reason(); }

 private:
  const cancelToken& token_;
  std::shared_ptr<sidecarConn::waiter> w_;
  cancelRegistration reg_;
  timerId deadline_;
};

}  // namespace

std::shared_ptr<sidecarConn> newSidecarConn(std::shared_ptr<byteStream> rw) {
  std::shared_ptr<sidecarConn> conn(new sidecarConn(rw));
  std::weak_ptr<sidecarConn> weak = conn;
  conn->out_ = outbox::make(
      [rw](const std::string_view* parts, size_t count, size_t& wrote) { return rw->tryWriteParts(parts, count, wrote); },
      [rw](std::string_view bytes) { return rw->write(bytes); },
      [weak](const Error& err) {
        if (auto c = weak.lock()) c->fail(closedBecause(err));
      });
  // The task holds the connection until the stream ends, so that replies reach calls in flight
  // even after the engine client has moved on to a newer connection.
  if (Error err = startDetachedThread([conn] { conn->readLoop(); })) {
    conn->fail(closedBecause(err));
  }
  return conn;
}

sidecarConn::~sidecarConn() = default;

Error sidecarConn::writeFrame(const std::string_view* parts, size_t count, const std::shared_ptr<waiter>& w,
                              std::string* own) {
  size_t size = 0;
  for (size_t i = 0; i < count; i++) size += parts[i].size();
  char header[maxFrameHeader];
  // The header and every part, however many: Content-Length counts them all.
  partList all(count + 1);
  all[0] = std::string_view(header, writeFrameHeader(header, size));
  std::copy(parts, parts + count, all.data() + 1);
  std::function<void(const Error&)> unsent;
  if (w) unsent = [w](const Error&) { w->end(ended, rpcReply{{}, errNotSent}); };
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

// The bytes of a request before its params, in sorted key order as every object the router
// builds: {"id":N,"jsonrpc":"2.0","method":"…","params": — in place for the usual method name.
class requestHead {
 public:
  requestHead(int64_t id, std::string_view method) {
    constexpr std::string_view open = "{\"id\":", mid = ",\"jsonrpc\":\"2.0\",\"method\":", close = ",\"params\":";
    std::string quoted;
    std::string_view name = method;
    bool plain = json::quotesAsIs(method);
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
  result.clear();
  auto w = std::make_shared<waiter>(progress);
  int64_t id;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (closed_) co_return errNotSent;
    id = ++nextID_;
    addPending(id, w);
  }

  Error err;
  try {
    // The params go out as they came, without being joined to the rest.
    requestHead head(id, method);
    partList parts(count + 2);
    parts[0] = head.text();
    std::copy(params, params + count, parts.data() + 1);
    parts[count + 1] = "}";
    err = writeFrame(parts.data(), count + 2, w, own);
  } catch (...) {
    // What went out of the frame is unknown: the connection is as broken as after a failed write.
    err = caughtError();
  }
  if (err) {
    fail(closedBecause(err));
    co_return errNotSent;
  }

  int how = co_await replyWait(token, w);
  w->forget();
  if (how == ended) {
    result = std::move(w->reply.result);
    co_return std::move(w->reply.err);
  }
  // A call that ended without its reply leaves the table now; a late reply, and progress for
  // it, then find nothing and are dropped.
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (auto it = pending_.find(id); it != pending_.end() && it->second == w) takePending(it);
  }
  json::Value cancel = json::Value::map();
  json::Value cancelParams = json::Value::map();
  cancelParams.set("id", id);
  cancel.set("jsonrpc", "2.0").set("method", "$/cancelRequest").set("params", std::move(cancelParams));
  (void)write(cancel);  // the engine may be gone already; the caller has its answer either way
  if (how == noTimer) co_return Error("the call's time limit could not be watched: no timer thread");
  if (how == noMemory) co_return errOutOfMemory;
  co_return token.err();
}

void sidecarConn::addPending(int64_t id, const std::shared_ptr<waiter>& w) {
  // A node kept from an earlier call holds the entry, so that a call in steady state allocates
  // no node of the table.
  if (!spare_.empty()) {
    spare_.key() = id;
    spare_.mapped() = w;
    pending_.insert(std::move(spare_));
    return;
  }
  pending_.emplace(id, w);
}

std::shared_ptr<sidecarConn::waiter> sidecarConn::takePending(std::map<int64_t, std::shared_ptr<waiter>>::iterator it) {
  auto node = pending_.extract(it);
  std::shared_ptr<waiter> w = std::move(node.mapped());
  if (spare_.empty()) spare_ = std::move(node);
  return w;
}

Error sidecarConn::call(const cancelToken& token, std::string_view method, const json::Value& params,
                        const progressFn& progress, std::string& result) {
  return runSync(callAsync(token, method, params, progress, result));
}

bool sidecarConn::usable() {
  std::lock_guard<std::mutex> guard(mu_);
  return !closed_ && !replaced_;
}

Error sidecarConn::closedReason() {
  std::lock_guard<std::mutex> guard(mu_);
  return closed_;
}

size_t sidecarConn::pendingCount() {
  std::lock_guard<std::mutex> guard(mu_);
  return pending_.size();
}

void sidecarConn::fail(const Error& reason) {
  Error why = reason ? reason : errConnClosed;  // a connection never ends without a reason
  std::map<int64_t, std::shared_ptr<waiter>> waiting;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (closed_) return;
    closed_ = why;
    waiting.swap(pending_);
  }
  // The stream closes before anyone is resumed: a resumed caller may at once try again. Requests
  // still queued never reached the engine, so they may be sent again on a new connection.
  rw_->close();
  out_->abandon(why);
  for (auto& [id, w] : waiting) w->end(ended, rpcReply{{}, why});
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
    std::string body;
    for (;;) {
      err = readFrame(in, body);
      if (err) break;
      handleMessage(body);
      // The buffer serves the next frame, unless a large one made it large.
      if (body.capacity() > (size_t{64} << 10)) body = std::string();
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

bool decodeIncoming(std::string_view body, incomingMessage& out, recentResults* known) {
  out = incomingMessage();
  // One pass checks the body and finds its members (the last of a repeated key counts); a result
  // is kept as the text it came in.
  std::string_view method, id, error;
  auto seen = [&](std::string_view rawKey, std::string_view rest) -> size_t {
    return known && rawKey == "\"result\"" ? known->startOf(rest) : 0;
  };
  bool read = json::pickMembers(
      body, {{"id", &id}, {"result", &out.result}, {"method", &method}, {"params", &out.params}, {"error", &error}},
      false, seen);
  if (!read) return false;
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
  // The reply is made before its call leaves the pending table: should memory run out here, the
  // connection ends with the call still in the table, and so the call hears why.
  rpcReply reply = msg.error ? rpcReply{{}, std::move(msg.error)} : rpcReply{std::string(msg.result), {}};
  std::shared_ptr<waiter> w;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = pending_.find(msg.id);
    if (it == pending_.end()) return;  // not pending (any more): dropped
    w = takePending(it);
  }
  // The caller goes on here, on this task, until it next waits.
  w->end(ended, std::move(reply));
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
    std::lock_guard<std::mutex> guard(mu_);
    replaced_ = true;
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
  std::shared_ptr<waiter> w;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    w = it->second;
  }
  w->runProgress(payload);
}

}  // namespace tovra
