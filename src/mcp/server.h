// The MCP server on the standard streams: JSON-RPC 2.0 one message per line, the protocol's own
// methods, the tool catalogue, and the notice to the AI app when the engine's tools change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/manifest.h"
#include "engine/app_start.h"
#include "engine/engine_client.h"
#include "engine/route.h"
#include "json/json.h"
#include "mcp/stdio_transport.h"
#include "run/cancel.h"
#include "run/mutex.h"
#include "run/task.h"

namespace tovra {

class consent;

// One message read from the AI app. The line is read once: `Params` is a view into `Line`, which
// the message keeps alive (a tool call's task keeps it until the call ends). The id stays raw
// JSON, empty when absent. The texts of "jsonrpc" and "method" are views too: into the line where
// their literals hold no escape, else into `Decoded`, which holds them decoded.
struct rpcMessage {
  sharedLine Line;
  sharedLine Decoded;
  std::string_view JSONRPC;
  std::string ID;
  std::string_view Method;
  std::string_view Params;
  // The members of a params object that a tool call reads, raw (views into `Line` as `Params`
  // is), picked as the line was checked: empty when absent.
  std::string_view Name, Arguments, Meta;
  // True when `Arguments` is as json::compacted writes it (no white space between its tokens, no
  // string that compacting changes), found as the line was checked: it goes on as it stands.
  bool ArgumentsCompact = false;
};

// Decodes one line; an error for anything that is not a single JSON object of this shape.
Error decodeMessage(sharedLine line, rpcMessage& out);
// The same for a line that the message copies first.
Error decodeMessage(std::string_view line, rpcMessage& out);

class server {
 public:
  // Writes to `outFd`; reads the manifests of the router's folder; listens to the engine's tools.
  server(int outFd, std::string routerHome, engineClient& engine);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // The read loop: handles every line of `inFd` in order; returns when the input ends, once
  // nothing that this router put on the user's screen is left there.
  void serve(int inFd);

  // Waits until every message sent so far is out (or the output failed); false when `limit`
  // passed first.
  bool flush(std::chrono::steady_clock::duration limit) { return out_.flush(limit); }
  // True once writing to the AI app failed, which the router takes as the app gone.
  bool outputFailed() const { return out_.failed(); }

  void send(const json::Value& message);
  void reply(std::string_view id, json::Value result);
  void replyError(std::string_view id, int code, std::string_view message);

  // Reads the manifests again and makes their tools the catalogue; gives the tools in list order.
  std::shared_ptr<const std::vector<listedTool>> reload();
  void engineToolsChanged(const std::string& engineVersion, const std::string& toolsRaw);
  // Handles one message. Nothing it throws gets out: a request that memory or threads ran out
  // under is answered with an error, and a cancellation is tried once more.
  void handle(const rpcMessage& msg);

  const std::string& manifests() const { return manifests_; }
  engineClient& engine() { return engine_; }
  class consent& consentKeeper() { return *consent_; }
  // The app start hook; replaceable so that callers can be tested without starting apps.
  startAppFn startApp_;

 private:
  // `owned` is set once a tool call's answer is in the hands of its replyOnce, which answers it
  // whatever is thrown after.
  void dispatch(const rpcMessage& msg, bool& owned);
  void initialize(const rpcMessage& msg);
  void toolsList(const rpcMessage& msg);
  void resourcesRead(const rpcMessage& msg);
  void cancelled(const rpcMessage& msg);
  void call(const rpcMessage& msg, bool& owned);

  // One tool call from its request to its answer, and the one answer it gets; see tool_call.cpp.
  class replyOnce;
  struct toolCall;
  // Starts at once, runs until it first waits and frees itself at its end (as `spawn` runs a task,
  // without a frame to await it).
  detail::detached runCall(std::shared_ptr<toolCall> c);
  callProgressFn progressReporter(const std::string& progressToken);
  // What of the answer the user lets the AI app read: the picture's Base64 text and the view.
  task<void> resultsOf(toolCall& c, const toolAnswer& answer, std::string& picture, std::string_view& view);
  // Writes a tool result; the picture's Base64 text, when there is one, goes out as its own part.
  void answer(toolCall& c, const routeResult& r, std::string_view view, std::string& picture);
  // Writes one message whose bytes come in parts (the line break is added); `own` as for
  // stdioTransport::send.
  void sendParts(const std::string_view* parts, size_t count, std::string* own = nullptr);

  struct inflightCall {
    cancelSource cancel;
    uint64_t seq = 0;
  };

  // Whole lines out; it never holds the sender, and mu_ is never held while sending.
  stdioTransport out_;
  std::string manifests_;
  engineClient& engine_;
  std::unique_ptr<class consent> consent_;
  mutex mu_;
  // Shared with the calls that use them, so a call takes no copy of its tool.
  std::map<std::string, std::shared_ptr<const listedTool>, std::less<>> tools_;
  std::string listed_;
  // Whether a tools/list was answered at all: an app that was answered with no tools must still
  // hear when the engine's tools arrive.
  bool listedOnce_ = false;
  std::map<std::string, inflightCall, std::less<>> inflight_;
  std::map<std::string, inflightCall, std::less<>>::node_type inflightSpare_;  // kept for the next call
  uint64_t callSeq_ = 0;
  bool initialized_ = false;
  appStarter apps_;
};

// The names of the tools joined with ",", in list order.
std::string toolNames(const std::vector<listedTool>& tools);

}  // namespace tovra
