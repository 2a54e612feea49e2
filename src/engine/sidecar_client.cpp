#include "engine/sidecar_client.h"

#include <unistd.h>

#include <optional>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "engine/launch.h"
#include "os/home.h"
#include "run/pool.h"

namespace tovra {

namespace {

// Sends "tools.list" on a new connection and hands the list to the listener, on the blocking
// pool: the listener writes a manifest file and reads the manifests again.
task<void> listTools(std::shared_ptr<sidecarConn> conn, toolsListener listener, std::string engineVersion,
                     steadyClock::duration timeout) {
  cancelPair deadline = withDeadline(timeout);
  std::string result;
  Error err = co_await conn->callAsync(deadline.token, "tools.list", json::Value::object(), nullptr, result);
  deadline.cancel();
  if (err) {
    logf("tools.list: %v", err);
    co_return;
  }
  json::Value v;
  if (json::parse(result, v) || !v.isObject()) co_return;
  const json::Value* tools = v.get("tools");
  if (!tools || tools->isNull()) co_return;
  std::string raw = tools->raw();
  if (Error busy = co_await offload([&] { listener(engineVersion, raw); })) logf("tools.list: %v", busy);
}

}  // namespace

json::Value handshakeParams() {
  json::Value client = json::Value::map();
  client.set("name", std::string(routerClientName))
      .set("parentPid", static_cast<int64_t>(getppid()))
      .set("version", std::string(routerVersion));
  json::Value params = json::Value::map();
  params.set("client", std::move(client)).set("protocol", std::string(routerProtocol));
  return params;
}

handshakeInfo readHandshake(std::string_view result) {
  // Every member is optional and read on its own; the router acts on none of them.
  handshakeInfo info;
  json::Value v;
  if (!json::parse(result, v) && v.isObject()) {
    if (const json::Value* m = v.get("protocol"); m && m->isString()) info.Protocol = m->str();
    if (const json::Value* m = v.get("engine"); m && m->isString()) info.Engine = m->str();
    if (const json::Value* m = v.get("pid"); m && m->isNumber()) info.Pid = m->asInt64().value_or(0);
    if (const json::Value* peer = v.get("peer"); peer && peer->isObject()) {
      if (const json::Value* m = peer->get("signed"); m && m->isBool()) info.Signed = m->boolean();
    }
  }
  return info;
}

handshakeInfo sidecarClient::handshake() {
  std::lock_guard<mutex> guard(mu_);
  return handshake_;
}

sidecarClient::sidecarClient(dialFn dial, steadyClock::duration handshakeTimeout)
    : dial_(std::move(dial)), handshakeTimeout_(handshakeTimeout) {}

void sidecarClient::setToolsListener(toolsListener listener) {
  std::lock_guard<mutex> guard(mu_);
  listener_ = std::move(listener);
}

task<Error> sidecarClient::connectAsync(std::shared_ptr<sidecarConn>& out) {
  for (;;) {
    std::optional<singleFlight::ticket> flight;
    {
      std::lock_guard<mutex> guard(mu_);
      if (conn_ && conn_->usable()) {
        out = conn_;
        co_return Error();
      }
      flight.emplace(connecting_.join());
    }
    if (!flight->leads()) {
      // Someone else connects; look again when they are done, whatever came of it.
      co_await flight->landed();
      continue;
    }
    // The flight lands when `flight` goes, on every way out of here.
    Error err;
    try {
      err = co_await newConnection(out);
    } catch (...) {
      err = Error::wrap(caughtError(), "Could not connect to the tovra engine service");
    }
    co_return err;
  }
}

Error sidecarClient::connect(std::shared_ptr<sidecarConn>& out) { return runSync(connectAsync(out)); }

task<Error> sidecarClient::newConnection(std::shared_ptr<sidecarConn>& out) {
  steadyClock::time_point start = steadyClock::now();
  std::shared_ptr<byteStream> stream;
  Error dialErr;
  // Dialling may start the engine service and wait for it: that blocks, so it runs on the pool.
  if (Error busy = co_await offload([&] { dialErr = dial_(stream); })) co_return busy;
  if (dialErr) co_return dialErr;
  if (!stream) co_return Error("the engine service's dial gave no stream");
  std::shared_ptr<sidecarConn> conn = newSidecarConn(std::move(stream));

  cancelPair deadline = withDeadline(handshakeTimeout_);
  std::string result;
  Error err;
  try {
    err = co_await conn->callAsync(deadline.token, "handshake", handshakeParams(), nullptr, result);
  } catch (...) {
    err = caughtError();  // the new connection is failed below like any that could not shake hands
  }
  deadline.cancel();
  if (err) {
    conn->fail(errConnClosed);
    // Plain errors: an error code of the handshake must not be taken for one of the call's.
    if (const rpcError* rpc = err.rpc(); rpc && rpc->Code == -32010) {
      co_return Error(format("The tovra engine on this machine cannot serve agents: %s", rpc->Message));
    }
    co_return Error(format("Could not connect to the tovra engine service: %v", err));
  }

  handshakeInfo info = readHandshake(result);
  logf("connected to the engine service in %d ms: engine %s, protocol %s, pid %d, this router signed %v",
       msSince(start), info.Engine, info.Protocol, info.Pid, info.Signed);

  // The connection replaced here is not closed: calls in flight on it still get their replies.
  toolsListener listener;
  {
    std::lock_guard<mutex> guard(mu_);
    conn_ = conn;
    handshake_ = info;
    listener = listener_;
  }
  if (listener) {
    try {
      spawn(listTools(conn, std::move(listener), info.Engine, handshakeTimeout_));
    } catch (const std::bad_alloc&) {
      logf("tools.list: %v", Error("out of memory"));
    }
  }
  out = std::move(conn);
  co_return Error();
}

task<Error> sidecarClient::callAsync(const cancelToken& token, std::string_view method, const json::Value& params,
                                     const progressFn& progress, std::string& result) {
  return send(token, method, &params, nullptr, 0, progress, result, nullptr);
}

task<Error> sidecarClient::callEncodedAsync(const cancelToken& token, std::string_view method,
                                            const std::string_view* params, size_t count, const progressFn& progress,
                                            std::string& result, std::string* own) {
  return send(token, method, nullptr, params, count, progress, result, own);
}

task<Error> sidecarClient::send(const cancelToken& token, std::string_view method, const json::Value* value,
                                const std::string_view* parts, size_t count, const progressFn& progress,
                                std::string& result, std::string* own) {
  result.clear();
  const bool owned = own && !own->empty();
  Error err;
  for (int attempt = 0; attempt < 2; attempt++) {
    std::shared_ptr<sidecarConn> conn;
    {
      // The usual case, a connection that is there, takes no connect task.
      std::lock_guard<mutex> guard(mu_);
      if (conn_ && conn_->usable()) conn = conn_;
    }
    if (!conn) {
      if (Error cerr = co_await connectAsync(conn)) co_return cerr;
    }
    if (value) {
      err = co_await conn->callAsync(token, method, *value, progress, result);
    } else {
      // Awaited in place: the call's request takes no task frame of its own.
      err = co_await sidecarConn::pendingRequest(*conn, token, method, parts, count, progress, result, own);
    }
    // A request that was never sent is sent once more, on the new connection that the failed
    // one makes the next connect build; unless its waiting frame took a part with it.
    if (!err || !err.is(errNotSent) || (owned && own->empty())) break;
  }
  if (err && (err.is(errConnClosed) || err.is(errNotSent))) {
    co_return Error::withCause(err, std::string(engineStoppedText));
  }
  co_return err;
}

Error sidecarClient::call(const cancelToken& token, std::string_view method, const json::Value& params,
                          const progressFn& progress, std::string& result) {
  return runSync(callAsync(token, method, params, progress, result));
}

std::shared_ptr<sidecarClient> defaultSidecar() {
  return std::make_shared<sidecarClient>([](std::shared_ptr<byteStream>& out) { return findOrStartSidecar(out); });
}

}  // namespace tovra
