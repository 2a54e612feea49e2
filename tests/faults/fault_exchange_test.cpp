// Fault injection in the manner of SQLite's: a short scripted exchange with the server
// (initialize, tools/list, a first call that asks the user with a dialog, calls with progress, a
// held call that is cancelled, an app's call that starts the app, an error reply) runs again and again, and in run N the Nth allocation, write,
// read, socket connect or process start fails. Every run is a child process, so that an abort
// or a hang shows as the run's outcome instead of ending the test. For every N: the child
// neither aborts nor hangs, no request is answered twice, every line out is whole, every call
// is answered (unless the failed operation was the very write of its answer, which leaves
// nothing to answer on), and once the fault has passed the next call works.
//
// Allocations are counted on the router's threads only (the harness's own threads and the test's
// code between messages are left alone). With threads, the Nth allocation is not the same one in
// every run; the runs still cover every stretch of the exchange. Every N is tried, until the
// fault no longer fires: faults that skipping Ns missed were real (a torn cache, a progress
// function called after its call). TOVRA_FAULTS_FROM=N starts at N.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "base/fault.h"
#include "engine/app_start.h"
#include "engine/pipe.h"
#include "engine/sidecar_client.h"
#include "engine/sidecar_conn.h"
#include "mcp_double.h"

namespace {

// ---- the allocation fault point: operator new of this program ----

std::atomic<long> allocPlanned{0};
std::atomic<long> allocSeen{0};

void* allocate(size_t size) {
  if (!harnessThread && allocPlanned.load(std::memory_order_relaxed) > 0 &&
      allocSeen.fetch_add(1) + 1 == allocPlanned.load()) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

// Faults in one run: an allocation, or one of the operations that base/fault.h counts.
enum class faultKind { alloc, write, read, connect, spawn };
const char* nameOf(faultKind k) {
  static const char* names[] = {"allocation", "write", "read", "socket connect", "process start"};
  return names[static_cast<int>(k)];
}

void plan(faultKind k, long n) {
  if (k == faultKind::alloc) {
    allocPlanned.store(0);
    allocSeen.store(0);
    allocPlanned.store(n);
    return;
  }
  fault::plan(static_cast<fault::kind>(static_cast<int>(k) - 1), n);
}

long seen(faultKind k) {
  if (k == faultKind::alloc) return allocSeen.load();
  return fault::counted(static_cast<fault::kind>(static_cast<int>(k) - 1));
}

}  // namespace

// This program replaces operator new and delete with malloc and free (so that its own new can
// fail), so AddressSanitizer's check that memory goes back the way it came does not apply here.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// What a child tells its parent: its exit status, and a line saying what went wrong.
enum childStatus { passed = 0, neverFired = 10, failed = 11 };

[[noreturn]] void childFails(int fd, const std::string& why) {
  (void)!::write(fd, why.data(), why.size());
  std::_Exit(failed);
}

// The engine service's end of the socket, serving the double's answers: frames in, replies and
// progress notifications out, one thread per connection (the harness's, so no fault hits it). A
// held call ("on": "hold") is answered only when it is cancelled (-32800).
class socketEngine {
 public:
  socketEngine(engineDouble& logic, std::string path) : logic_(logic), path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    check(path_.size() < sizeof addr.sun_path, "the socket path is too long", path_);
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    check(::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 16) == 0,
          "cannot listen", path_);
    std::thread([this] { acceptLoop(); }).detach();  // lives as long as the child
  }

 private:
  void acceptLoop() {
    harnessThread = true;
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }

  void serve(int fd) {
    harnessThread = true;
    auto stream = std::make_shared<fdStream>(fd);
    bufReader in(*stream, 1 << 16);
    std::set<int64_t> held;
    auto send = [&](const json::Value& m) { (void)stream->write(frameBytes(json::encode(m))); };
    auto reply = [&](int64_t id, const std::string& result, const Error& err) {
      json::Value m = json::Value::map();
      m.set("id", id).set("jsonrpc", "2.0");
      if (const rpcError* e = err.rpc()) {
        json::Value ev = json::Value::map();
        ev.set("code", e->Code).set("message", e->Message);
        m.set("error", std::move(ev));
      } else if (err) {
        m.set("error", json::Value::map().set("code", -32603).set("message", err.text()));
      } else {
        m.set("result", json::Value::raw(result.empty() ? "null" : result));
      }
      send(m);
    };
    std::string body;
    while (!readFrame(in, body)) {
      json::Value msg;
      if (json::parse(body, msg) || !msg.isObject()) continue;
      const json::Value* idv = msg.get("id");
      const json::Value* methodv = msg.get("method");
      std::string method = methodv && methodv->isString() ? methodv->str() : "";
      const json::Value* pv = msg.get("params");
      json::Value params = pv ? *pv : json::Value::map();
      if (method == "$/cancelRequest") {
        const json::Value* target = params.isObject() ? params.get("id") : nullptr;
        int64_t id = target ? target->asInt64().value_or(0) : 0;
        if (held.erase(id)) reply(id, "", Error::rpc({-32800, "cancelled", ""}));
        continue;
      }
      if (!idv) continue;
      int64_t id = idv->asInt64().value_or(0);
      if (method == "handshake") {
        reply(id, R"({"engine":"faults","protocol":"0.33","pid":1})", {});
        continue;
      }
      if (method == "tools.list") {
        reply(id, "{}", {});
        continue;
      }
      if (method == "shared.get" || method == "shared.put") {
        reply(id, slot(method, params), {});
        continue;
      }
      progressFn progress = [&](const std::string& raw) {
        json::Value p = json::Value::map();
        p.set("token", id).set("value", json::Value::raw(raw));
        send(json::Value::map().set("jsonrpc", "2.0").set("method", "$/progress").set("params", std::move(p)));
      };
      const json::Value* args = params.isObject() ? params.get("arguments") : nullptr;
      spec sp = logic_.specOf(args ? args->raw() : "{}", params.isObject() && params.get("waitMs"));
      if (sp.on == "hold") {
        for (const auto& p : sp.progress) progress(p);
        held.insert(id);
        continue;
      }
      std::string result;
      Error err = logic_.call(cancelToken(), method, params, progress, result);
      reply(id, result, err);
    }
  }

  // The consent slot, kept here so that what the dialog's answer stores is read back.
  std::string slot(const std::string& method, const json::Value& params) {
    std::lock_guard lock(slotMu_);
    if (method == "shared.get") {
      return json::encode(json::Value::map().set("value", slotText_).set("version", slotVersion_));
    }
    const json::Value* expected = params.get("expectedVersion");
    const json::Value* value = params.get("value");
    if (!expected || expected->asInt64().value_or(-1) != slotVersion_ || !value || !value->isString()) {
      return R"({"stored":false})";
    }
    slotText_ = value->str();
    slotVersion_++;
    return R"({"stored":true})";
  }

  engineDouble& logic_;
  std::string path_;
  int listener_ = -1;
  std::mutex slotMu_;
  std::string slotText_ = R"({"agents":[]})";  // nobody decided yet: the first call asks
  int64_t slotVersion_ = 1;
};

// The exchange; every message but the last one runs while the fault is planned.
const std::vector<std::string> script = {
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"P","clientInfo":{"name":"faults"}}})",
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"calculate","arguments":{"progress":[1,{"done":2,"total":3,"message":"m"}]},"_meta":{"progressToken":"p3"}}})",
    R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"describe_model","arguments":{"on":"hold","progress":[1]},"_meta":{"progressToken":7}}})",
    R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})",
    R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"draw","arguments":{"error":{"code":-32050,"message":"not running"},"afterStart":{"reply":{"text":"drawn","image":"@home/picture.png","view":{"v":1}}}}}})",
    R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"calculate","arguments":{"error":{"code":-32000,"message":"no model"}}}})",
};
// Requests that must be answered, by their id.
const std::vector<std::string> mustAnswer = {"1", "2", "3", "5", "6"};
const std::string after = R"({"jsonrpc":"2.0","id":99,"method":"tools/call","params":{"name":"calculate","arguments":{}}})";
const std::string afterAgain =
    R"({"jsonrpc":"2.0","id":100,"method":"tools/call","params":{"name":"calculate","arguments":{}}})";

// One run, in a child process: exits with its status.
[[noreturn]] void runChild(faultKind kind, long n, int report) {
  harnessThread = true;
  fault::skipWhen([] { return harnessThread; });
  // The server reaches the double through the router's own engine client, over a socket.
  std::string socketPath;
  sidecarClient client([&socketPath](std::shared_ptr<byteStream>& out) {
    return dialPipe(socketPath, std::chrono::seconds(5), out);
  });
  harness h(&client);
  h.engine->begin(consentMode::allowed);
  // The dialog: a stand-in for the desktop's dialog program that answers Allow at once.
  std::string bin = joinPath(h.home, "bin");
  check(!mkdirAll(bin, 0700) && !writeFile(joinPath(bin, "zenity"), "#!/bin/sh\nexit 0\n", 0700),
        "cannot write the stand-in dialog");
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("DISPLAY", ":0", 1);
  socketPath = joinPath(h.home, "engine.sock");
  socketEngine engineSide(*h.engine, socketPath);
  // Apps start for real (a process that ends at once), through the router's own starter.
  appStarter apps(joinPath(h.home, "starting"));
  h.srv->startApp_ = [&apps](const manifestOwner& owner) { return apps.startApp(owner); };
  auto handle = [&](const std::string& text) {
    rpcMessage msg;
    if (decodeMessage(h.lines.make(text), msg)) childFails(report, "a script line does not decode");
    harnessThread = false;
    try {
      h.srv->handle(msg);
    } catch (const std::exception& e) {
      harnessThread = true;
      childFails(report,
                 "handling request " + (msg.ID.empty() ? std::string(msg.Method) : msg.ID) + " let out: " + e.what());
    }
    harnessThread = true;
  };
  plan(kind, n);
  for (const auto& line : script) handle(line);
  h.engine->releaseHeld();
  if (!h.lines.waitForNone()) childFails(report, "a call did not end");
  bool fired = seen(kind) >= n;
  plan(kind, 0);
  if (!fired) std::_Exit(neverFired);

  // The next call must work. Its answer also marks the end of the output: answers that an
  // engine connection's reader gathered go out before it reads again, so before this one's.
  handle(after);
  // Output that failed under the fault stays failed: nothing more comes to wait for.
  if (!h.srv->outputFailed()) (void)h.drain->waitForText("{\"id\":99,");
  std::string out = h.drain->collect();
  // A read that the fault failed as the plan ended (the engine reader's next one) may end the
  // connection under this call, which is then told to call again: an AI app would, and so
  // does this, and that call must work.
  std::string retried;
  if (out.find("{\"id\":99,") != std::string::npos &&
      out.find("The engine service stopped during the call. Call again.", out.find("{\"id\":99,")) != std::string::npos) {
    handle(afterAgain);
    (void)h.drain->waitForText("{\"id\":100,");
    retried = h.drain->collect();
    out += retried;
  }
  std::map<std::string, int> answers;
  std::set<std::string> errorAnswers;  // answered with an error, or a tool result that is one
  std::string afterAnswer;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl - at);
    at = nl + 1;
    json::Value v;
    if (json::parse(line, v) || !v.isObject()) childFails(report, "a line out is not whole: " + line);
    const json::Value* id = v.get("id");
    if (!id) continue;
    answers[id->raw()]++;
    if (id->raw() == (retried.empty() ? "99" : "100")) afterAnswer = line;
    const json::Value* r = v.get("result");
    if (v.get("error") || (r && r->isObject() && r->get("isError") && r->get("isError")->boolean())) {
      errorAnswers.insert(id->raw());
    }
  }
  json::Value v;
  // A write that fails on the way to the AI app ends what it can be sent, by design: the app is
  // taken to have gone. The rest of the checks still hold for what did go out.
  const bool outputGone = h.srv->outputFailed();
  if (!outputGone && (json::parse(afterAnswer, v) || !v.get("result") || !v.get("result")->get("isError") ||
                      v.get("result")->get("isError")->boolean())) {
    childFails(report, "the call after the fault did not work: [" + afterAnswer + "] after [" + out + "]");
  }

  for (const auto& [id, count] : answers) {
    if (count > 1) childFails(report, "request " + id + " was answered twice");
  }
  // The held call ends only by its cancellation, unanswered; a failure before it was cancelled
  // (its task could not be started) may have been answered, with an error.
  if (answers.count("4") && errorAnswers.count("4") == 0) childFails(report, "the cancelled call was answered: " + out);
  // An answer may be missing only when the failed operation was a write: the one of that
  // answer's line, which left the AI app's side with nothing to read.
  for (const auto& id : mustAnswer) {
    if (answers.count(id) || kind == faultKind::write) continue;
    childFails(report, "request " + id + " was neither answered nor reported: " + out);
  }
  std::_Exit(passed);
}

struct runOutcome {
  int status = passed;  // a childStatus, or -1 for a signal, -2 for a hang
  std::string why;
};

// Runs one N in a child; a child that runs past the limit is killed and counts as hanging.
runOutcome runOnce(faultKind kind, long n) {
  int fds[2];
  if (::pipe(fds) != 0) return {failed, "pipe"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    runChild(kind, n, fds[1]);
  }
  ::close(fds[1]);
  runOutcome r;
  std::string why;
  char buf[512];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      r.status = -2;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    why.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (r.status != -2) {
    if (WIFSIGNALED(status)) {
      r.status = -1;
      why = "signal " + std::to_string(WTERMSIG(status)) + " " + why;
    } else {
      r.status = WEXITSTATUS(status);
    }
  }
  r.why = why;
  return r;
}

class Faults : public ::testing::TestWithParam<faultKind> {};

TEST_P(Faults, NoSingleFailureAbortsHangsOrAnswersTwice) {
  faultKind kind = GetParam();
  // Each run's folders go in a folder of this test's, emptied after every run.
  const char* tmp = std::getenv("TMPDIR");
  const bool hadTmp = tmp != nullptr;
  const std::string tmpBefore = tmp ? tmp : "";
  std::string runs = (tmpBefore.empty() ? std::string("/tmp") : tmpBefore) + "/tovra-faults-XXXXXX";
  ASSERT_NE(::mkdtemp(runs.data()), nullptr);
  ::setenv("TMPDIR", runs.c_str(), 1);
  struct restore {
    std::string dir, before;
    bool had;
    ~restore() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
      if (had) ::setenv("TMPDIR", before.c_str(), 1);
      else ::unsetenv("TMPDIR");
    }
  } restoreTmp{runs, tmpBefore, hadTmp};
  auto emptyRuns = [&] {
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(runs, ignored)) std::filesystem::remove_all(e.path(), ignored);
  };
  // TOVRA_FAULTS_FROM=N starts at N, to see one run again (with the router's log).
  long n = std::getenv("TOVRA_FAULTS_FROM") ? std::atol(std::getenv("TOVRA_FAULTS_FROM")) : 1;
  for (;; n++) {
    runOutcome r = runOnce(kind, n);
    emptyRuns();
    if (r.status == neverFired) break;
    if (r.status == passed) continue;
    ADD_FAILURE() << nameOf(kind) << " " << n << " failed: "
                  << (r.status == -2 ? "the run hangs" : r.status == -1 ? "the run aborts: " + r.why : r.why);
  }
  std::printf("%s faults: the exchange ran with each of %ld of them failing\n", nameOf(kind), n - 1);
}

std::string kindName(const ::testing::TestParamInfo<faultKind>& info) {
  static const char* names[] = {"Allocation", "Write", "Read", "Connect", "ProcessStart"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, Faults,
                         ::testing::Values(faultKind::alloc, faultKind::write, faultKind::read, faultKind::connect,
                                           faultKind::spawn),
                         kindName);

}  // namespace
