// The engine client: owns the current connection to the engine service, connects and shakes hands
// on first use and after a connection ended or was replaced, and resends a request once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/engine_client.h"
#include "engine/sidecar_conn.h"
#include "engine/stream.h"
#include "json/json.h"
#include "run/cancel.h"
#include "run/mutex.h"
#include "run/single_flight.h"
#include "run/task.h"
#include "run/wait.h"

namespace tovra {

// Gives a new stream to the engine service, or the error why there is none.
using dialFn = std::function<Error(std::shared_ptr<byteStream>& out)>;

// What the router says it is, and the protocol version it speaks.
constexpr std::string_view routerClientName = "tovra MCP router";
constexpr std::string_view routerProtocol = "0.33";

// The text a caller gets when the connection ended under its call, or its request could not be
// sent twice in a row.
constexpr std::string_view engineStoppedText = "The engine service stopped during the call. Call again.";

// What the engine service said of itself in the handshake; every member may be missing.
struct handshakeInfo {
  std::string Protocol;
  std::string Engine;  // the engine's version
  int64_t Pid = 0;
  bool Signed = false;  // whether it found this router's code signature valid
};
handshakeInfo readHandshake(std::string_view result);

class sidecarClient : public engineClient {
 public:
  // `handshakeTimeout` bounds the handshake and each "tools.list" after a new connection.
  explicit sidecarClient(dialFn dial, steadyClock::duration handshakeTimeout = std::chrono::seconds(30));

  // Connects when needed, sends the call, and sends it once more on a new connection when the
  // first attempt could not be sent. Errors: the dial's error unchanged; the handshake's errors;
  // engineStoppedText (wrapping the connection's reason) when the connection ended; the engine's
  // error reply (carrying its rpcError); a refusal's reason; the token's error.
  Error call(const cancelToken& token, std::string_view method, const json::Value& params,
             const progressFn& progress, std::string& result) override;
  task<Error> callAsync(const cancelToken& token, std::string_view method, const json::Value& params,
                        const progressFn& progress, std::string& result) override;
  task<Error> callEncodedAsync(const cancelToken& token, std::string_view method, const std::string_view* params,
                               size_t count, const progressFn& progress, std::string& result,
                               std::string* own = nullptr) override;

  // Stores the listener; it is called, on a task of its own, with the engine's version and tool
  // list after every later new connection.
  void setToolsListener(toolsListener listener) override;
  // The connection's reader checks every reply before its call hears of it.
  bool checksResults() const override { return true; }

  // Gives the current usable connection, making a new one (dial and handshake) when needed.
  // Concurrent callers wait for one connect; a waiting caller is not released by its token.
  task<Error> connectAsync(std::shared_ptr<sidecarConn>& out);
  Error connect(std::shared_ptr<sidecarConn>& out);

  // What the engine service of the last new connection said in the handshake.
  handshakeInfo handshake();

 private:
  // One connect at a time, dial and engine start included, so that concurrent first calls make
  // one connection: the others follow `connecting_` without holding a thread. `mu_` guards the
  // fields below; it is held only to read or change them, and taken before a connection's own
  // locks (and the flight's), never after.
  task<Error> newConnection(std::shared_ptr<sidecarConn>& out);
  // Both forms of a call: the value when given, else the encoded parts.
  task<Error> send(const cancelToken& token, std::string_view method, const json::Value* value,
                   const std::string_view* parts, size_t count, const progressFn& progress, std::string& result,
                   std::string* own);
  mutex mu_;
  singleFlight connecting_;
  std::shared_ptr<sidecarConn> conn_;
  handshakeInfo handshake_;
  toolsListener listener_;
  dialFn dial_;
  steadyClock::duration handshakeTimeout_;
};

// The handshake's params: the router's name, its parent's process id and version, and the
// protocol version.
json::Value handshakeParams();

// The client the router's server uses: its dial finds or starts the engine service.
std::shared_ptr<sidecarClient> defaultSidecar();

}  // namespace tovra
