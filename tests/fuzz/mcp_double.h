// The pieces of the MCP dispatch fuzz target that other tests drive the server with: an engine
// double behind the server (answering each tools/call as its arguments say), a thread that
// drains the server's output, a tracker of the request lines still held by calls, the router's
// folder with its manifests and pictures, the server built once over all of them (`harness`), and
// the oracle that checks an exchange's output (`expectations`). Failed properties stop the
// program (fuzz::check), so that the fuzzer keeps the input, or a test's child process reports it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "catalog/views.h"
#include "consent/consent.h"
#include "consent/records.h"
#include "fuzz_check.h"
#include "json/json.h"
#include "mcp/server.h"
#include "mcp/tool_call.h"
#include "os/fd_write.h"
#include "os/files.h"
#include "os/paths.h"
#include "run/wait.h"

namespace {

using namespace tovra;
using fuzz::check;
using fuzz::fail;

// True on the threads of the harness itself (the engine double's, the output's drain), which a
// test that makes the router's operations fail leaves alone.
inline thread_local bool harnessThread = false;

// How long the calls of one input may take to end, and its output to arrive.
constexpr auto callLimit = std::chrono::seconds(10);

// The consent document in the engine's shared slot for one input.
enum class consentMode { allowed, noResults, refused, disabled, unreadable };

// May the caller use tovra (so that its calls reach the engine)?
bool mayUse(consentMode m) { return m == consentMode::allowed || m == consentMode::noResults; }

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// A member of an object's JSON text: its exact text, or its text when it is a string; empty when
// the text is no object or has no such member (a string of another type reads as empty too).
const json::Value* memberOf(std::string_view raw, std::string_view key, json::Value& holder) {
  if (json::parse(raw, holder) || !holder.isObject()) return nullptr;
  return holder.get(key);
}
std::string rawMember(std::string_view raw, std::string_view key) {
  json::Value v;
  const json::Value* m = memberOf(raw, key, v);
  return m ? m->raw() : std::string();
}
std::string textMember(std::string_view raw, std::string_view key) {
  json::Value v;
  const json::Value* m = memberOf(raw, key, v);
  return m && m->isString() ? m->str() : std::string();
}

// What the engine double does with one tool call, read from the call's arguments:
//   "on"          where the answer comes from: "thread" (the double's own thread), "pool" (the
//                 blocking pool, through engineClient's own callAsync), "hold" (only once the
//                 call is cancelled or the input has ended); anything else: at once
//   "reply"       the raw result (default {"text":"done"}); "@home/" stands for the router's folder
//   "error"       {"code", "message", "data"}: this error reply instead
//   "progress"    payloads for the call's progress function, sent first
//   "afterStart"  an object of these members for the call that is repeated after an app start
struct spec {
  std::string on;
  std::string reply = R"({"text":"done"})";
  Error error;
  std::vector<std::string> progress;
};

spec readSpec(std::string_view arguments, bool afterStart, std::string_view home) {
  spec s;
  json::Value args;
  if (json::parse(arguments, args) || !args.isObject()) return s;
  const json::Value* v = &args;
  if (afterStart) {
    v = args.get("afterStart");
    if (!v || !v->isObject()) return s;
  }
  if (const json::Value* m = v->get("on"); m && m->isString()) s.on = m->str();
  if (const json::Value* m = v->get("reply")) s.reply = replaceAll(m->raw(), "@home/", std::string(home) + "/");
  if (const json::Value* m = v->get("error"); m && m->isObject()) {
    rpcError e;
    const json::Value* code = m->get("code");
    e.Code = code && code->isNumber() ? code->asInt64().value_or(-32603) : -32603;
    if (const json::Value* text = m->get("message"); text && text->isString()) e.Message = text->str();
    if (const json::Value* data = m->get("data")) e.Data = data->raw();
    s.error = Error::rpc(std::move(e));
  }
  if (const json::Value* m = v->get("progress"); m && m->isArray()) {
    for (const auto& item : m->items()) s.progress.push_back(item.raw());
  }
  return s;
}

// The engine service as the server sees it: the consent slot and the tool calls.
class engineDouble : public engineClient {
 public:
  explicit engineDouble(std::string home) : home_(std::move(home)) {
    std::thread([this] { workLoop(); }).detach();  // lives as long as the process
  }

  void setDocument(consentMode mode, std::string document) { documents_[static_cast<int>(mode)] = std::move(document); }
  // Starts an input: its consent document, and calls are held again.
  void begin(consentMode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    ending_ = false;
  }
  // Answers every held call, here, and holds none from now on.
  void releaseHeld() {
    std::vector<std::shared_ptr<pending>> held;
    {
      std::lock_guard lock(mu_);
      ending_ = true;
      held.swap(held_);
    }
    for (auto& p : held) p->answered.fire();
  }
  spec specOf(std::string_view arguments, bool afterStart) const { return readSpec(arguments, afterStart, home_); }

  Error call(const cancelToken&, std::string_view method, const json::Value& params, const progressFn& progress,
             std::string& result) override {
    result.clear();
    if (method == "shared.get") {
      std::lock_guard lock(mu_);
      if (mode_ == consentMode::unreadable) return Error::rpc({-32603, "the shared slots are not available", ""});
      result = R"({"value":)" + json::quoteString(documents_[static_cast<int>(mode_)]) + R"(,"version":1})";
      return {};
    }
    if (method == "shared.put") {
      result = R"({"stored":true})";
      return {};
    }
    if (method != "tools.call" && method != "app.callTool") return Error::rpc({-32601, "unknown method", ""});
    spec s = specOf(params);
    if (progress) {
      for (const auto& p : s.progress) progress(p);
    }
    return finish(s, result);
  }

  task<Error> callAsync(const cancelToken& token, std::string_view method, const json::Value& params,
                        const progressFn& progress, std::string& result) override {
    if (method != "tools.call" && method != "app.callTool") co_return call(token, method, params, progress, result);
    auto p = std::make_shared<pending>();
    p->s = specOf(params);
    if (p->s.on == "pool") co_return co_await engineClient::callAsync(token, method, params, progress, result);
    if (p->s.on != "thread" && p->s.on != "hold") co_return call(token, method, params, progress, result);
    if (progress) p->progress = &progress;
    bool hold = false;
    {
      std::lock_guard lock(mu_);
      if (p->s.on == "hold" && !ending_) {
        hold = true;
        held_.push_back(p);
      } else {
        queue_.push_back(p);
      }
    }
    if (hold) {
      // Its progress goes out at once, so that what a held call sends is known before it waits.
      for (const auto& x : p->s.progress) {
        if (p->progress) (*p->progress)(x);
      }
    } else {
      work_.notify_one();
    }
    wakeReason how = co_await waitFor(token, std::nullopt, &p->answered);
    {
      std::lock_guard lock(p->mu);
      p->ended = true;
    }
    if (how != wakeReason::ready) {
      std::lock_guard lock(mu_);
      std::erase(held_, p);
      co_return token.err();
    }
    co_return finish(p->s, result);
  }

  void setToolsListener(toolsListener) override {}

 private:
  struct pending {
    spec s;
    const progressFn* progress = nullptr;
    asyncEvent answered;
    std::mutex mu;
    bool ended = false;  // the caller went on: its progress function may be gone
  };

  spec specOf(const json::Value& params) const {
    const json::Value* args = params.get("arguments");
    std::string text = !args ? "{}" : args->type() == json::Type::Raw ? std::string(args->rawText()) : json::encode(*args);
    return specOf(text, params.get("waitMs") != nullptr);
  }

  static Error finish(const spec& s, std::string& result) {
    if (s.error) return s.error;
    result = s.reply;
    return {};
  }

  void workLoop() {
    harnessThread = true;
    for (;;) {
      std::shared_ptr<pending> p;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [this] { return !queue_.empty(); });
        p = std::move(queue_.front());
        queue_.pop_front();
      }
      {
        std::lock_guard lock(p->mu);
        if (!p->ended && p->progress) {
          for (const auto& x : p->s.progress) (*p->progress)(x);
        }
      }
      p->answered.fire();  // the call goes on here, on this thread
    }
  }

  const std::string home_;
  std::string documents_[5];
  mutable std::mutex mu_;
  consentMode mode_ = consentMode::allowed;
  bool ending_ = false;
  std::vector<std::shared_ptr<pending>> held_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<pending>> queue_;
};

// Reads what the server writes, on a thread of its own, so that the server never waits for room.
class outputDrain {
 public:
  outputDrain(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {
    std::thread([this] { loop(); }).detach();  // lives as long as the process
  }
  // Waits until the output holds the text; false when `callLimit` passed first.
  bool waitForText(std::string_view text) {
    std::unique_lock lock(mu_);
    return ready_.wait_for(lock, callLimit, [&] { return buf_.find(text) != std::string::npos; });
  }
  // Everything written before now (the caller knows that no writer is left).
  std::string collect() {
    static constexpr std::string_view marker = "\x01" "end\n";  // no JSON line holds a raw \x01
    check(writeFull(writeFd_, marker) == 0, "the output pipe cannot be written");
    std::unique_lock lock(mu_);
    bool arrived = ready_.wait_for(lock, callLimit, [this] {
      return buf_.size() >= marker.size() && std::string_view(buf_).substr(buf_.size() - marker.size()) == marker;
    });
    if (!arrived) fail("the output did not arrive", buf_);
    std::string out = std::move(buf_);
    buf_.clear();
    out.resize(out.size() - marker.size());
    return out;
  }

 private:
  void loop() {
    harnessThread = true;
    std::string chunk(65536, '\0');
    for (;;) {
      ssize_t n = ::read(readFd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      {
        std::lock_guard lock(mu_);
        buf_.append(chunk.data(), static_cast<size_t>(n));
      }
      ready_.notify_all();
    }
  }
  int readFd_, writeFd_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::string buf_;
};

// Request lines that are still held: a tool call's task keeps its line until it ends.
class lineTracker {
 public:
  sharedLine make(std::string_view text) {
    {
      std::lock_guard lock(mu_);
      live_++;
    }
    struct held {
      std::string text;
      std::string_view view;
    };
    std::shared_ptr<held> h(new held{std::string(text), {}}, [this](const held* s) {
      delete s;
      std::lock_guard lock(mu_);  // held while notifying: the waiter may return right after
      live_--;
      none_.notify_all();
    });
    h->view = h->text;
    return sharedLine(h, &h->view);
  }
  bool waitForNone() {
    std::unique_lock lock(mu_);
    return none_.wait_for(lock, callLimit, [this] { return live_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable none_;
  size_t live_ = 0;
};

std::string compactID(std::string_view id) {
  if (id.empty()) return "null";
  std::string out;
  check(!json::compact(id, out), "an id that was read does not compact", id);
  return out;
}

std::string response(std::string_view id, std::string_view result) {
  return "{\"id\":" + std::string(id) + ",\"jsonrpc\":\"2.0\",\"result\":" + std::string(result) + "}";
}

std::string errorResponse(std::string_view id, int code, std::string_view message) {
  return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":" + json::quoteString(message) + "},\"id\":" +
         std::string(id) + ",\"jsonrpc\":\"2.0\"}";
}

std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.push_back(m.key);
  return keys;
}

// The bytes of a Base64 text in the standard alphabet with padding; false when it is not one.
bool unbase64(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '=') break;
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t v = alphabet.find(c);
    if (v == std::string_view::npos) return false;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return base64(out) == text;  // the one text for these bytes
}

// The router's folder: tool manifests of the three owners, and pictures for tool answers.
void writeFolder(const std::string& home) {
  auto put = [&](const std::string& name, std::string_view text) {
    check(!writeFile(joinPath(home, name), text, 0600), "cannot write", name);
  };
  check(!mkdirAll(joinPath(home, "manifests"), 0700), "cannot make the manifests folder");
  put("manifests/engine.json",
      R"({"format":1,"owner":{"id":"engine","name":"tovra engine","version":"1"},"instructions":"Engine <words> & more.",
          "tools":[{"name":"calculate","description":"Calculates a model.","inputSchema":{"type":"object"},"kind":"engine"},
                   {"name":"describe_model","description":"Describes a model.","inputSchema":{"type":"object","properties":{"path":{"type":"string"}}},"kind":"engine","view":"model"},
                   {"name":"check_job","description":"Follows a job.","kind":"engine"}]})");
  put("manifests/explorer.json",
      R"({"format":1,"owner":{"id":"explorer","name":"Vozudazo","version":"1","launch":{"command":"/bin/sh"}},
          "tools":[{"name":"draw","description":"Draws a model.","inputSchema":{},"kind":"app","view":"model"},
                   {"name":"list_windows","description":"Lists windows.","kind":"app"}]})");
  put("manifests/modeller.json",
      R"({"format":1,"owner":{"id":"modeller","name":"tovra modeller","version":"1","launch":{"command":"/bin/sh"}},
          "tools":[{"name":"edit_model","description":"Edits a model.","kind":"app"}]})");
  const std::string signature = "\x89PNG\r\n\x1a\n";
  put("picture.png", signature + "a small picture");
  put("short.png", signature.substr(0, 7));
  put("big.png", signature);
  check(::truncate(joinPath(home, "big.png").c_str(), maxPictureBytes + 1) == 0, "cannot make big.png");
}

const std::set<std::string> catalogue = {"calculate", "describe_model", "check_job", "draw", "list_windows", "edit_model"};

// The server, its engine and its output, built once for the whole run.
struct harness {
  std::string home;
  int outWrite = -1;
  std::unique_ptr<engineDouble> engine;
  std::unique_ptr<server> srv;
  std::unique_ptr<outputDrain> drain;
  lineTracker lines;
  const bool showLog = std::getenv("TOVRA_FUZZ_LOG") != nullptr;  // the router's log, and each input's output
  // Answers that do not depend on the request: results, and the initialize result around its
  // protocol version.
  std::string toolsList, resourcesList, initializeHead, initializeTail;

  // The server talks to `front` when given (for example an engine client over a socket to a
  // server of the double's answers), else straight to the double.
  explicit harness(engineClient* front = nullptr) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovra-fuzz-mcp-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    home = pattern;
    writeFolder(home);
    int fds[2];
    check(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
    outWrite = fds[1];
    drain = std::make_unique<outputDrain>(fds[0], fds[1]);
    engine = std::make_unique<engineDouble>(home);
    srv = std::make_unique<server>(outWrite, home, front ? *front : *engine);
    srv->startApp_ = [](const manifestOwner& owner) -> std::pair<bool, std::string> {
      if (owner.ID == "explorer") return {true, ""};
      return {false, owner.Name + " cannot be started here."};
    };

    // The keeper's settings cannot be given to the server, so the caller is whoever `identify`
    // finds above this process: the documents are written for that identity, found once now.
    agentInfo me = srv->consentKeeper().who();
    auto document = [&](std::optional<bool> enabled, bool allowed, bool results) {
      consentState state;
      state.Enabled = enabled;
      agentRecord record;
      static_cast<agentInfo&>(record) = me;
      record.Allowed = allowed;
      record.Results = results;
      state.Agents.push_back(record);
      std::string text;
      check(!writeConsentState(state, text), "a consent document does not write");
      return text;
    };
    engine->setDocument(consentMode::allowed, document(std::nullopt, true, true));
    engine->setDocument(consentMode::noResults, document(std::nullopt, true, false));
    engine->setDocument(consentMode::refused, document(std::nullopt, false, false));
    engine->setDocument(consentMode::disabled, document(false, true, true));

    toolsList = resultOf(R"({"jsonrpc":"2.0","id":0,"method":"tools/list"})");
    for (const auto& name : catalogue) check(toolsList.find("\"name\":\"" + name + "\"") != std::string::npos, "a tool is not listed", name);
    resourcesList = resultOf(R"({"jsonrpc":"2.0","id":0,"method":"resources/list"})");
    std::string init = resultOf(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"P"}})");
    constexpr std::string_view version = R"("protocolVersion":"P")";
    size_t at = init.find(version);
    check(at != std::string::npos, "initialize does not echo the version", init);
    initializeHead = init.substr(0, at);
    initializeTail = init.substr(at + version.size());
  }

  // The resources/read result for a view's address, or null.
  const std::string* view(const std::string& uri) {
    auto it = views_.find(uri);
    if (it == views_.end()) {
      std::optional<json::Value> page = readView(uri);
      if (!page) return nullptr;
      it = views_.emplace(uri, json::encode(*page)).first;
    }
    return &it->second;
  }

  // The result of a request with the id 0, alone.
  std::string resultOf(std::string_view request) {
    rpcMessage msg;
    check(!decodeMessage(request, msg), "a request does not decode", request);
    srv->handle(msg);
    std::string out = drain->collect();
    constexpr std::string_view head = R"({"id":0,"jsonrpc":"2.0","result":)";
    check(out.size() > head.size() + 2 && out.compare(0, head.size(), head) == 0 && out.ends_with("}\n"),
          "not one answer", out);
    // Answers built from it are checked against the output byte for byte, so it must be compact.
    std::string compacted;
    check(!json::compact(out, compacted) && compacted + "\n" == out, "an answer that is not compact JSON", out);
    return out.substr(head.size(), out.size() - head.size() - 2);
  }

 private:
  std::map<std::string, std::string> views_;
};


// What the output of one input must be, built while its messages are handled.
class expectations {
 public:
  expectations(harness& h, consentMode mode) : h_(h), mode_(mode) {}

  void parseError() { exact(R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"); }

  // Before the message is handled, since a cancellation acts on the calls in flight.
  void message(const rpcMessage& m) {
    const std::string id = compactID(m.ID);
    const std::string_view method = m.Method;
    if (method == "initialize") {
      std::string version = textMember(m.Params, "protocolVersion");
      if (version.empty()) version = "2025-06-18";
      exact(response(id, h_.initializeHead + "\"protocolVersion\":" + json::quoteString(version) + h_.initializeTail));
    } else if (method == "ping") {
      exact(response(id, "{}"));
    } else if (method == "tools/list") {
      exact(response(id, h_.toolsList));
    } else if (method == "tools/call") {
      toolCall(m, id);
    } else if (method == "resources/list") {
      exact(response(id, h_.resourcesList));
    } else if (method == "resources/read") {
      std::string uri = textMember(m.Params, "uri");
      if (const std::string* page = h_.view(uri)) {
        exact(response(id, *page));
      } else {
        exact(errorResponse(id, -32002, "Resource not found: " + uri));
      }
    } else if (method == "resources/templates/list") {
      exact(response(id, R"({"resourceTemplates":[]})"));
    } else if (method == "notifications/cancelled") {
      cancelled(m);
    } else if (method != "notifications/initialized" && !m.ID.empty()) {
      exact(errorResponse(id, -32601, "method not found: " + std::string(method)));
    }
  }

  void verify(std::string_view output) {
    fuzz::check(output.empty() || output.back() == '\n', "the output does not end with a line break", output);
    std::map<std::string, int> answered;  // tool results by id
    while (!output.empty()) {
      size_t nl = output.find('\n');
      std::string line(output.substr(0, nl));
      output.remove_prefix(nl + 1);
      // An expected answer is compact JSON as built; any other line is read and checked here.
      if (auto it = exact_.find(line); it != exact_.end() && it->second > 0) {
        it->second--;
        continue;
      }
      json::Value v;
      fuzz::check(!json::parse(line, v) && v.isObject(), "an output line is not one JSON object", line);
      std::string compacted;
      fuzz::check(!json::compact(line, compacted) && compacted == line, "an output line is not compact", line);
      if (v.get("method")) {
        progress(v, line);
      } else {
        toolResult(v, line);
        answered[v.get("id")->raw()]++;
      }
    }
    for (const auto& [line, missing] : exact_) fuzz::check(missing == 0, "an answer is missing or repeated", line);
    std::map<std::string, std::pair<int, int>> bounds;  // id -> answers at least, at most
    for (const auto& c : calls_) {
      auto& b = bounds[c.id];
      b.first += c.answer == must;
      b.second += c.answer != never;
    }
    for (const auto& [id, n] : answered) fuzz::check(bounds.count(id) > 0, "an answer to no tool call", id);
    for (const auto& [id, b] : bounds) {
      int n = answered.count(id) ? answered[id] : 0;
      fuzz::check(n >= b.first, "a tool call was not answered", id);
      fuzz::check(n <= b.second, "a tool call was answered twice, or after it was cancelled", id);
    }
  }

 private:
  enum answerRule { must, never, either };
  struct toolCallRecord {
    std::string id;  // compacted
    bool held;       // the engine holds it until it is cancelled or the input ends
    answerRule answer;
  };

  void exact(std::string line) { exact_[std::move(line)]++; }

  void toolCall(const rpcMessage& m, const std::string& id) {
    std::string name = textMember(m.Params, "name");
    if (!catalogue.count(name)) {
      exact(errorResponse(id, -32602, "Unknown tool: " + name));
      return;
    }
    std::string args = rawMember(m.Params, "arguments");
    if (args.empty() || args == "null") args = "{}";
    // Everything before the engine runs on the read task: a held call is still in flight when the
    // next line is handled.
    bool held = mayUse(mode_) && h_.engine->specOf(args, false).on == "hold";
    inflight_[m.ID] = calls_.size();
    calls_.push_back({id, held, must});
    json::Value holder;
    const json::Value* meta = memberOf(m.Params, "_meta", holder);
    if (meta && meta->isObject()) {
      // A null token asks for no progress.
      if (const json::Value* token = meta->get("progressToken"); token && !token->isNull()) {
        tokens_[compactID(token->raw())].calls++;
      }
    }
  }

  void cancelled(const rpcMessage& m) {
    // The id as the server keys its calls: the exact text; a cancellation naming none cancels
    // nothing.
    std::string requestId = rawMember(m.Params, "requestId");
    if (requestId.empty()) return;
    auto it = inflight_.find(requestId);
    if (it == inflight_.end()) return;
    toolCallRecord& c = calls_[it->second];
    if (c.held) {
      // Cancelled while the engine holds it: it ends now, unanswered, and leaves the map.
      if (c.answer == must) c.answer = never;
      inflight_.erase(it);
    } else if (c.answer == must) {
      c.answer = either;  // it may have ended already
    }
  }

  void progress(const json::Value& v, const std::string& line) {
    fuzz::check(keysOf(v) == std::vector<std::string>{"jsonrpc", "method", "params"} && v.get("jsonrpc")->str() == "2.0" &&
                    v.get("method")->str() == "notifications/progress",
                "a notification other than progress", line);
    const json::Value& p = *v.get("params");
    std::vector<std::string> keys = keysOf(p);
    const std::vector<std::string> order = {"message", "progress", "progressToken", "total"};
    fuzz::check(p.isObject() && std::includes(order.begin(), order.end(), keys.begin(), keys.end()) && p.get("progress") &&
                    p.get("progressToken"),
                "progress parameters out of shape", line);
    auto it = tokens_.find(p.get("progressToken")->raw());
    fuzz::check(it != tokens_.end(), "progress under a token that no call gave", line);
    std::optional<double> value = p.get("progress")->asDouble();
    fuzz::check(value && *value > 0, "a progress value that is no positive number", line);
    if (const json::Value* total = p.get("total")) fuzz::check(total->asDouble().value_or(0) > 0, "a total of 0 or less", line);
    if (const json::Value* text = p.get("message")) fuzz::check(text->isString() && !text->str().empty(), "an empty message", line);
    if (it->second.calls == 1) {
      fuzz::check(!it->second.last || *value > *it->second.last, "progress within a call does not rise", line);
      it->second.last = value;
    }
  }

  void toolResult(const json::Value& v, const std::string& line) {
    fuzz::check(keysOf(v) == std::vector<std::string>{"id", "jsonrpc", "result"} && v.get("jsonrpc")->str() == "2.0",
                "an answer that was not asked for", line);
    const json::Value& r = *v.get("result");
    std::vector<std::string> keys = keysOf(r);
    bool withMeta = !keys.empty() && keys[0] == "_meta";
    fuzz::check(keys == (withMeta ? std::vector<std::string>{"_meta", "content", "isError"}
                                  : std::vector<std::string>{"content", "isError"}),
                "an answer that is no tool result", line);
    const json::Value& content = *r.get("content");
    fuzz::check(content.isArray() && (content.items().size() == 1 || content.items().size() == 2), "content out of shape", line);
    const json::Value& text = content.items()[0];
    fuzz::check(keysOf(text) == std::vector<std::string>{"text", "type"} && text.get("text")->isString() &&
                    text.get("type")->str() == "text",
                "the first content item is not text", line);
    fuzz::check(r.get("isError")->isBool(), "isError is not a boolean", line);
    bool isError = r.get("isError")->boolean();
    bool image = content.items().size() == 2;
    if (image) {
      const json::Value& item = content.items()[1];
      std::string bytes;
      fuzz::check(keysOf(item) == std::vector<std::string>{"data", "mimeType", "type"} && item.get("type")->str() == "image" &&
                      item.get("mimeType")->str() == "image/png" && unbase64(item.get("data")->str(), bytes) &&
                      bytes.size() >= 8 && bytes.compare(1, 3, "PNG") == 0 &&
                      static_cast<int64_t>(bytes.size()) <= maxPictureBytes,
                  "the image item is no PNG picture", line);
    }
    bool view = false;
    if (withMeta) {
      const json::Value& meta = *r.get("_meta");
      std::vector<std::string> metaKeys = keysOf(meta);
      const std::vector<std::string> order = {"tovra/job", "tovra/view"};
      fuzz::check(meta.isObject() && !metaKeys.empty() && std::includes(order.begin(), order.end(), metaKeys.begin(), metaKeys.end()),
                  "_meta out of shape", line);
      view = meta.get("tovra/view") != nullptr;
    }
    if (!mayUse(mode_)) fuzz::check(isError, "a refused call is no error", line);
    if (isError || mode_ != consentMode::allowed) fuzz::check(!image && !view, "a picture or view without leave to read results", line);
  }

  harness& h_;
  consentMode mode_;
  std::map<std::string, int> exact_;  // answers known to the byte -> how many
  std::vector<toolCallRecord> calls_;
  std::map<std::string, size_t> inflight_;  // the server's calls in flight, by the request id's text
  struct tokenRecord {
    int calls = 0;
    std::optional<double> last;
  };
  std::map<std::string, tokenRecord> tokens_;  // by the compacted progress token
};

}  // namespace
