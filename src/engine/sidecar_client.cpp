#include "engine/sidecar_client.h"

#include <unistd.h>

#include <thread>
#include <utility>

#include "base/format.h"
#include "base/home.h"
#include "base/log.h"
#include "engine/launch.h"

namespace tovra {

namespace {

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Sends "tools.list" on a new connection and hands the list to the listener.
void listTools(std::shared_ptr<sidecarConn> conn, ToolsListener listener, std::string engineVersion,
               Clock::duration timeout) {
  CancelPair deadline = withDeadline(timeout);
  std::string result;
  Error err = conn->call(deadline.token, "tools.list", json::Value::object(), nullptr, result);
  deadline.cancel();
  if (err) {
    logf("tools.list: %v", err);
    return;
  }
  json::Value v;
  if (json::parse(result, v) || !v.isObject()) return;
  const json::Value* tools = v.get("tools");
  if (!tools || tools->isNull()) return;
  listener(engineVersion, tools->raw());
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

sidecarClient::sidecarClient(dialFn dial, Clock::duration handshakeTimeout)
    : dial_(std::move(dial)), handshakeTimeout_(handshakeTimeout) {}

void sidecarClient::setToolsListener(ToolsListener listener) {
  std::lock_guard<std::mutex> guard(mu_);
  listener_ = std::move(listener);
}

Error sidecarClient::connect(std::shared_ptr<sidecarConn>& out) {
  std::lock_guard<std::mutex> guard(mu_);
  if (conn_ && conn_->usable()) {
    out = conn_;
    return {};
  }

  Clock::time_point start = Clock::now();
  std::shared_ptr<byteStream> stream;
  if (Error err = dial_(stream)) return err;
  if (!stream) return Error("the engine service's dial gave no stream");
  std::shared_ptr<sidecarConn> conn = newSidecarConn(std::move(stream));

  CancelPair deadline = withDeadline(handshakeTimeout_);
  std::string result;
  Error err = conn->call(deadline.token, "handshake", handshakeParams(), nullptr, result);
  deadline.cancel();
  if (err) {
    conn->fail(errConnClosed);
    // Plain errors: an error code of the handshake must not be taken for one of the call's.
    if (const rpcError* rpc = err.rpc(); rpc && rpc->Code == -32010) {
      return Error(format("The tovra engine on this machine cannot serve agents: %s", rpc->Message));
    }
    return Error(format("Could not connect to the tovra engine service: %v", err));
  }

  // Every member is optional and read on its own; the router acts on none of them.
  std::string protocol, engine;
  int64_t pid = 0;
  bool isSigned = false;
  json::Value v;
  if (!json::parse(result, v) && v.isObject()) {
    if (const json::Value* m = v.get("protocol"); m && m->isString()) protocol = m->str();
    if (const json::Value* m = v.get("engine"); m && m->isString()) engine = m->str();
    if (const json::Value* m = v.get("pid"); m && m->isNumber()) pid = m->asInt64().value_or(0);
    if (const json::Value* peer = v.get("peer"); peer && peer->isObject()) {
      if (const json::Value* m = peer->get("signed"); m && m->isBool()) isSigned = m->boolean();
    }
  }
  logf("connected to the engine service in %d ms: engine %s, protocol %s, pid %d, this router signed %v",
       msSince(start), engine, protocol, pid, isSigned);

  // The connection replaced here is not closed: calls in flight on it still get their replies.
  conn_ = conn;
  if (listener_) {
    std::thread(listTools, conn, listener_, engine, handshakeTimeout_).detach();
  }
  out = std::move(conn);
  return {};
}

Error sidecarClient::call(const CancelToken& token, std::string_view method, const json::Value& params,
                          const ProgressFn& progress, std::string& result) {
  result.clear();
  Error err;
  for (int attempt = 0; attempt < 2; attempt++) {
    std::shared_ptr<sidecarConn> conn;
    if (Error cerr = connect(conn)) return cerr;
    err = conn->call(token, method, params, progress, result);
    // A request that was never sent is sent once more, on the new connection that the failed
    // one makes the next connect build.
    if (!err.is(errNotSent)) break;
  }
  if (err.is(errConnClosed) || err.is(errNotSent)) {
    return Error::withCause(err, std::string(engineStoppedText));
  }
  return err;
}

std::shared_ptr<sidecarClient> defaultSidecar() {
  return std::make_shared<sidecarClient>([](std::shared_ptr<byteStream>& out) { return findOrStartSidecar(out); });
}

}  // namespace tovra
