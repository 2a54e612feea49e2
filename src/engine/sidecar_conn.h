// One framed JSON-RPC connection to the engine service: frames, concurrent calls with one-slot
// reply queues, the engine's notifications, cancellation, and how a connection ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/number.h"
#include "base/text.h"
#include "engine/engine_client.h"
#include "engine/frame.h"
#include "engine/stream.h"
#include "json/json.h"
#include "run/cancel.h"
#include "run/outbox.h"
#include "run/task.h"
#include "run/wait.h"

namespace tovra {

constexpr size_t readBufferSize = size_t{1} << 20;  // the reading task's buffer, 1 MiB

// The connection ended (the stream closed, a read or write failed, or a frame was malformed);
// failure reasons wrap it, so `is(errConnClosed)` finds it.
extern const Error::constant errConnClosed;  // "the connection to the engine service closed"
// The request never reached the engine service; it may be sent again on a new connection.
extern const Error::constant errNotSent;  // "the request was not sent"

// What a progress payload says; all empty or zero when it says nothing readable.
struct progressInfo {
  std::string message;
  double value = 0;
  double total = 0;
};
// Reads a progress payload: a bare number is the value; an object gives the value from "done",
// "progress" or "current", the total from "total" or "count" and the message from "message",
// "stage" or "text" (the first of each that holds a number, or a non-empty string).
progressInfo progressOf(std::string_view raw);

// The last non-blank line of a text, trimmed of white space; empty for a blank text.
std::string lastLine(std::string_view text);

// One message from the engine service, every member optional.
struct incomingMessage {
  bool hasID = false;
  int64_t id = 0;
  std::string method;       // non-empty on a notification
  std::string_view params;  // raw JSON, a view into the body
  std::string_view result;  // raw JSON, a view into the body; empty when absent
  Error error;         // the "error" member, carrying its rpcError
};
// The last results that came in whole and checked: the same bytes again, as the consent slot's
// document read before every call mostly is, are known to be JSON without checking them again.
class recentResults {
 public:
  // The length of a kept result that the text starts with; 0 for none.
  size_t startOf(std::string_view text);
  // Keeps a checked result (a short string, object or array) in place of the one used least
  // lately.
  void add(std::string_view result);

 private:
  static constexpr size_t maxKept = 4096;
  std::string kept_[2];
  int lastUsed_ = 0;
};

// Decodes a body, which must outlive the message; false when it is not a JSON object of that
// shape (a string "id", a "code" that is not an integer...), and the frame is then skipped.
// `known`, when given, spares checking a result it holds, and keeps this one.
bool decodeIncoming(std::string_view body, incomingMessage& out, recentResults* known = nullptr);

// A notification's params, every member optional; a member of the wrong type stays empty.
struct notificationParams {
  std::string token;  // raw JSON
  std::string value;  // raw JSON
  std::string text;
  std::string reason;
};
notificationParams decodeNotification(std::string_view params);
// The request id a notification's token names: a number, or a string of digits.
bool tokenID(std::string_view token, int64_t& id);

// What a pending call receives: the raw result, or the error.
struct rpcReply {
  std::string result;
  Error err;
};

// One connection. Made by `newSidecarConn`, which starts its reading task; the task keeps the
// connection alive until the stream ends, so callers may drop their reference at any time.
class sidecarConn : public std::enable_shared_from_this<sidecarConn> {
 public:
  // Sends a request and waits for its reply or for the token to end, holding no thread: the
  // reading task resumes the caller where the reply arrives. `result` receives the raw result.
  // Errors: errNotSent (the connection had already failed, or writing the request failed, which
  // also fails the connection); the engine's error reply as an error that carries its rpcError;
  // the reason the connection failed with; the token's own error on cancellation, after a
  // "$/cancelRequest" notification was written. Params that cannot be encoded give the encoding
  // error and leave the connection as it was.
  //
  // The progress function runs on the reading task, never after the call has ended: notifications
  // that arrive for a request whose call ended (a cancelled one) are dropped, and a call that ends
  // while its progress function runs goes on only when the function has returned. So the
  // function may borrow from the caller's frame; it must not wait on this connection.
  task<Error> callAsync(const cancelToken& token, std::string_view method, const json::Value& params,
                        const progressFn& progress, std::string& result);
  // The same with params already encoded, in parts (see engineClient::callEncodedAsync). `own`,
  // when given, is the string behind one of the parts, which a frame that has to wait may take
  // instead of a copy.
  task<Error> callEncodedAsync(const cancelToken& token, std::string_view method, const std::string_view* params,
                               size_t count, const progressFn& progress, std::string& result,
                               std::string* own = nullptr);
  // The same, waiting on this thread (never the reading task's).
  Error call(const cancelToken& token, std::string_view method, const json::Value& params,
             const progressFn& progress, std::string& result);

  // True while the connection is neither closed nor replaced.
  bool usable();
  // Ends the connection with this reason: every pending call receives it, the stream is closed,
  // later calls give errNotSent. Only the first reason counts.
  void fail(const Error& reason);
  // The reason the connection ended; none while it is open.
  Error closedReason();

  // Encodes one message and writes it as one frame.
  Error write(const json::Value& message);
  // Handles one notification from the engine service (runs on the reading task).
  void notification(std::string_view method, std::string_view params);

  // Requests waiting for their reply. A call that ended without it (cancelled, or past its
  // deadline) is no longer among them: its late reply is dropped.
  size_t pendingCount();

  // Sends one frame whose body is the parts joined, however many there are.
  Error writeParts(const std::string_view* parts, size_t count) { return writeFrame(parts, count); }

  ~sidecarConn();

  // One call waiting for its reply; it lives in the frame of the task that awaits it, and the
  // pending table, the token's wake-up and a timer reach it only while the table holds it.
  struct waiter;
  // The calls in flight and the state that decides whether more may start. Shared with the
  // outbox, which tells a call whose request never went out after the connection itself may be
  // gone: what it holds outlives the outbox's last word.
  struct table;
  // A timer's hold on a waiting call (made only for a token with a deadline).
  struct timerHold;

  // One request and its wait, awaited in place: `co_await sidecarConn::pendingRequest(conn, ...)`
  // gives what `callEncodedAsync` gives, without a task frame of its own. It lives in the
  // awaiting task's frame; the connection must outlive it.
  class pendingRequest;

 private:
  friend std::shared_ptr<sidecarConn> newSidecarConn(std::shared_ptr<byteStream> rw);

  explicit sidecarConn(std::shared_ptr<byteStream> rw);
  // Sends one frame; the call with request id `id`, when given, hears errNotSent if the frame
  // waited and never went out. `own` is a string behind one of the parts that the frame may take
  // instead of a copy.
  Error writeFrame(const std::string_view* parts, size_t count, int64_t id = 0, std::string* own = nullptr);
  void readLoop();
  void deliverProgress(std::string_view token, const std::string& payload);
  void handleMessage(std::string_view body);

  std::shared_ptr<byteStream> rw_;
  std::shared_ptr<table> calls_;
  // Whole frames, in order, without a writer ever waiting for the engine to read: the engine may
  // itself be waiting for this connection's reader, which also sends (calls go on there).
  std::shared_ptr<outbox> out_;
  recentResults checked_;  // the reading task's own
  // False once the connection is closed or replaced: read on every call without a lock.
  std::atomic<bool> usable_{true};
};

// A call's wait. The reply, a cancellation, the token's deadline and the connection failing all
// race to end it; the gate, under the table's lock, lets the first one win, except that a call
// whose progress function is running on the reading task goes on only when that function has
// returned, so that the function never runs after the call has ended. Whoever wins is the only
// one to touch the waiter after the lock, and only until it fires the wake-up; the others never
// touch it again. The reading task resumes the call inline (the fast path); a cancellation or a
// timer hands it to the blocking pool.
struct sidecarConn::waiter {
  waiter(const progressFn& p, std::string& r) : progress(&p), result(&r) {}
  const progressFn* progress;  // the caller's; alive while the call waits
  std::string* result;         // the caller's, written by the reply that ends the wait
  wakeup wake;
  // Under the table's lock:
  bool decided = false;  // the wait's end is fixed (it may still be deferred)
  bool running = false;  // the progress function runs now
  int deferred = -1;     // the end that waits for the progress function to return
  resumeOn deferredWhere = resumeOn::here;
  Error err;  // the error that ends the wait, for `ended`

  // Fixes the wait's end (under the table's lock); true when the caller is to fire it now.
  // `decided` may already be set: then nothing changes, and false.
  bool decide(int how, Error e, resumeOn where, bool& won) {
    won = !decided;
    if (decided) return false;
    decided = true;
    err = std::move(e);
    if (running) {
      deferred = how;
      deferredWhere = where;
      return false;
    }
    return true;
  }
};

class sidecarConn::pendingRequest {
 public:
  pendingRequest(sidecarConn& conn, const cancelToken& token, std::string_view method, const std::string_view* params,
                 size_t count, const progressFn& progress, std::string& result, std::string* own = nullptr)
      : conn_(conn), token_(token), method_(method), params_(params), count_(count), own_(own), w_(progress, result) {}
  pendingRequest(const pendingRequest&) = delete;
  pendingRequest& operator=(const pendingRequest&) = delete;
  ~pendingRequest() { unwatch(); }

  // Enters the call and writes its request; ready at once when that could not be done.
  bool await_ready();
  bool await_suspend(std::coroutine_handle<> h);
  Error await_resume();

 private:
  // Ends the watch on the token and its deadline (waiting for a callback that is running).
  void unwatch();

  sidecarConn& conn_;
  const cancelToken& token_;
  std::string_view method_;
  const std::string_view* params_;
  size_t count_;
  std::string* own_;
  waiter w_;
  int64_t id_ = 0;
  // `done`: the call ended before its wait (err_ says how); `leaving`: it ends with err_ once
  // whoever took it out of the table has fired it; `waiting`: it waits for its reply.
  enum class stage { done, leaving, waiting } stage_ = stage::done;
  Error err_;
  cancelRegistration reg_;
  std::shared_ptr<timerHold> hold_;
  timerId deadline_;
};

// Makes a connection over the stream and starts its reading task.
std::shared_ptr<sidecarConn> newSidecarConn(std::shared_ptr<byteStream> rw);

}  // namespace tovra
