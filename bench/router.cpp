// The real tovra-mcp program as an AI app meets it, over pipes: start to the first answer (an
// initialize line) and start to exit with -version, against starting a bare program; the
// router's peak resident memory after start and after many tool calls; and one tool call end to
// end through the router, with the engine double behind it, against the same call made directly
// to the double with the router's own engine client. At the end it prints "summary:" lines that
// bench/run gathers.
//
// Everything lives in one temporary folder: the router's folder, its HOME, and the engine
// double's home, which the first router starts as it starts the real engine. The double's
// consent slot is seeded with this program allowed, so no call waits for a dialog.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "engine/pipe.h"
#include "engine/sidecar_client.h"

extern char** environ;

namespace {

using namespace tovra;
using steady = std::chrono::steady_clock;

// How long the host waits for any one line before it calls the router stuck.
constexpr int lineWaitMs = 30000;

// The temporary folder of the whole run and the environment every router gets.
struct place {
  std::string dir;
  std::string log;  // every router's standard error, appended
  std::vector<std::string> env;
  std::vector<std::string> args;
  std::string modelPath;
};

std::string descriptorPipe(const std::string& engineHome);

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_router: %s\n", what.c_str());
  std::exit(1);
}

const place& where() {
  static place* p = [] {
    auto* p = new place;
    char tmpl[] = "/tmp/tovra-bench-router-XXXXXX";
    if (!::mkdtemp(tmpl)) fail("mkdtemp failed");
    p->dir = tmpl;
    p->log = p->dir + "/router.log";
    p->modelPath = p->dir + "/garden.cmpx";
    std::string self;
    if (Error err = executablePath(self)) fail(err.text());
    // The engine double answers describe_model with a short text at once: what is measured is
    // the road of the call, not the engine's work.
    json::Value answers = json::Value::map();
    answers.set("describe_model", json::Value::map().set("text", "garden.cmpx holds one network."));
    json::Value settings = json::Value::map();
    settings.set("answers", std::move(answers));
    // This program is the router's parent, so the router names it as its caller; its record
    // allows it to use tovra and to read results.
    json::Value record = json::Value::map();
    record.set("allowed", true).set("decidedAt", "2026-01-05T10:20:30Z").set("name", "bench_router");
    record.set("path", self).set("results", true);
    json::Value agents = json::Value::array();
    agents.push(std::move(record));
    json::Value doc = json::Value::map();
    doc.set("agents", std::move(agents));
    json::Value slot = json::Value::map();
    slot.set("value", json::encode(doc)).set("version", 1);
    json::Value slots = json::Value::map();
    slots.set("tovra.agents", std::move(slot));
    json::Value shared = json::Value::map();
    shared.set("slots", std::move(slots));
    for (const auto& d : {"/router", "/home", "/sidecar"}) {
      if (Error err = mkdirAll(p->dir + d, 0700)) fail(err.text());
    }
    Error err = writeFile(p->dir + "/sidecar/dev-engine.json", json::encode(settings), 0600);
    if (!err) err = writeFile(p->dir + "/sidecar/shared.json", json::encode(shared), 0600);
    if (!err) err = writeFile(p->dir + "/engine.jar", "not a jar: the engine double ignores it", 0600);
    if (!err) err = writeFile(p->modelPath, "", 0600);
    if (err) fail(err.text());
    p->env = {"HOME=" + p->dir + "/home",
              "TOVRA_MCP_HOME=",
              "TOVRA_MCP_LOG=",
              "TOVRA_SIDECAR_HOME=" + p->dir + "/sidecar",
              "TOVRA_ENGINE_JAVA=" TOVRA_DEV_ENGINE_BIN,
              "TOVRA_ENGINE_JAR=" + p->dir + "/engine.jar",
              "DISPLAY=",
              "WAYLAND_DISPLAY="};
    p->args = {"-home", p->dir + "/router"};
    return p;
  }();
  return *p;
}

// A started program with its standard input and output on pipes and its standard error
// appended to the run's log. Dropping it kills and reaps the program if nobody waited.
class child {
 public:
  // `env` entries are "NAME=value"; "NAME=" removes NAME from this program's environment.
  child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& errPath) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) fail(std::string("pipe: ") + std::strerror(errno));
    for (int fd : {in[1], out[0]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries = mergedEnv(env);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addclose(&fa, in[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
    pid_t pid = -1;
    int rc = program.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data())
                 : ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) fail("spawn " + program + ": " + std::strerror(rc));
    pid_ = pid;
    in_ = in[1];
    out_ = out[0];
  }
  ~child() {
    closeInput();
    if (out_ >= 0) ::close(out_);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  int pid() const { return pid_; }

  bool send(const std::string& line) {
    std::string data = line + "\n";
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::write(in_, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next line of standard output, without its line break; false at its end or when none
  // comes within the wait.
  bool readLine(std::string& line) {
    for (;;) {
      if (size_t nl = buf_.find('\n', start_); nl != std::string::npos) {
        line.assign(buf_, start_, nl - start_);
        start_ = nl + 1;
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Everything until the end of standard output.
  bool readAll(std::string& out) {
    while (fill()) {
    }
    out.assign(buf_, start_, std::string::npos);
    start_ = buf_.size();
    return ended_;
  }
  // Waits for the end; the exit code (or -1) and the peak resident memory in KiB as the
  // system's accounting of the child gives it.
  int finish(long& maxRssKb) {
    closeInput();
    int status = 0;
    rusage ru{};
    while (::wait4(pid_, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    reaped_ = true;
#ifdef __APPLE__
    maxRssKb = ru.ru_maxrss / 1024;  // bytes there
#else
    maxRssKb = ru.ru_maxrss;  // KiB here
#endif
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int finish() {
    long ignored;
    return finish(ignored);
  }

 private:
  static std::vector<std::string> mergedEnv(const std::vector<std::string>& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; e++) {
      std::string s = *e;
      size_t eq = s.find('=');
      if (eq != std::string::npos) vars[s.substr(0, eq)] = s.substr(eq + 1);
    }
    for (const auto& s : env) {
      size_t eq = s.find('=');
      if (eq + 1 == s.size()) vars.erase(s.substr(0, eq));
      else vars[s.substr(0, eq)] = s.substr(eq + 1);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
  }
  bool fill() {
    if (ended_) return false;
    if (start_ > 0 && start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    }
    pollfd p{out_, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, lineWaitMs)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return false;
    char chunk[65536];
    ssize_t got;
    while ((got = ::read(out_, chunk, sizeof chunk)) < 0 && errno == EINTR) {
    }
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool reaped_ = false, ended_ = false;
  std::string buf_;
  size_t start_ = 0;
};

std::unique_ptr<child> startRouter() {
  const place& p = where();
  return std::make_unique<child>(TOVRA_MCP_BIN, p.args, p.env, p.log);
}

const std::string initializeLine =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("clientInfo":{"name":"bench-host","version":"1"}}})";
const std::string initializedLine = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The reply to the request with this id (other messages, such as notifications, are passed
// over); empty text when all went well, else what went wrong.
std::string awaitReply(child& router, const std::string& id, std::string* reply = nullptr) {
  std::string prefix = "{\"id\":" + id + ",";
  std::string line;
  for (;;) {
    if (!router.readLine(line)) return "no reply to " + id + " (see " + where().log + ")";
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    if (reply) *reply = line;
    if (line.find("\"result\":") == std::string::npos) return "error reply: " + line;
    return "";
  }
}

std::string initialize(child& router) {
  if (!router.send(initializeLine)) return "the router's input closed";
  if (std::string err = awaitReply(router, "0"); !err.empty()) return err;
  return router.send(initializedLine) ? "" : "the router's input closed";
}

// What the AI app sends and what the router passes on for one call of describe_model.
std::string toolArguments() { return "{\"path\":" + json::quoteString(where().modelPath) + "}"; }
std::string callLine(int64_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"describe_model","arguments":)" + toolArguments() + "}}";
}

std::string toolCall(child& router, int64_t id) {
  if (!router.send(callLine(id))) return "the router's input closed";
  std::string reply;
  if (std::string err = awaitReply(router, std::to_string(id), &reply); !err.empty()) return err;
  if (reply.find("\"isError\":false") == std::string::npos) return "the call failed: " + reply;
  return "";
}

// ---- start ----

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Start to the initialize reply; the router's exit after its input ends is not counted.
void BM_start_to_initialize_reply(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = steady::now();
    auto router = startRouter();
    if (!router->send(initializeLine)) {
      state.SkipWithError("the router's input closed");
      break;
    }
    if (std::string err = awaitReply(*router, "0"); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    state.SetIterationTime(seconds(steady::now() - t0));
    router->finish();
  }
}

// Start, the version on standard output, and the exit.
void BM_start_version_to_exit(benchmark::State& state) {
  const place& p = where();
  std::vector<std::string> args = {"-version"};
  for (auto _ : state) {
    auto t0 = steady::now();
    child router(TOVRA_MCP_BIN, args, p.env, p.log);
    std::string out;
    router.readAll(out);
    int code = router.finish();
    state.SetIterationTime(seconds(steady::now() - t0));
    if (code != 0 || out.find(TOVRA_VERSION) == std::string::npos) {
      state.SkipWithError(("-version: exit " + std::to_string(code) + ", output " + out).c_str());
      break;
    }
  }
}

// The floor under both: starting a program that does nothing, through the same spawn and pipes.
void BM_start_bare_program_to_exit(benchmark::State& state) {
  const place& p = where();
  for (auto _ : state) {
    auto t0 = steady::now();
    child bare("true", {}, p.env, p.log);
    std::string out;
    bare.readAll(out);
    int code = bare.finish();
    state.SetIterationTime(seconds(steady::now() - t0));
    if (code != 0) {
      state.SkipWithError("true did not exit with 0");
      break;
    }
  }
}

BENCHMARK(BM_start_bare_program_to_exit)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_start_to_initialize_reply)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_start_version_to_exit)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- memory ----

// "VmHWM" (peak resident), "VmRSS" (resident now) in KiB and "Threads" from /proc/PID/status;
// an empty map where the system has no /proc.
std::map<std::string, long> procStatus(int pid) {
  std::map<std::string, long> out;
  std::string text;
  if (readFile("/proc/" + std::to_string(pid) + "/status", text)) return out;
  for (const char* key : {"VmHWM", "VmRSS", "Threads"}) {
    std::string k = std::string("\n") + key + ":";
    size_t at = text.find(k);
    if (at != std::string::npos) out[key] = std::strtol(text.c_str() + at + k.size(), nullptr, 10);
  }
  return out;
}

// The floor under the router's figure: a program that does nothing but wait on its input (cat,
// read once it has echoed a line, so that it surely runs).
void BM_memory_bare_program(benchmark::State& state) {
  const place& p = where();
  for (auto _ : state) {
    child bare("cat", {}, p.env, p.log);
    std::string line;
    if (!bare.send("ready") || !bare.readLine(line)) {
      state.SkipWithError("cat did not echo its input");
      break;
    }
    std::map<std::string, long> st = procStatus(bare.pid());
    bare.finish();
    if (st.count("VmHWM")) state.counters["peak_MiB"] = static_cast<double>(st["VmHWM"]) / 1024.0;
  }
}

BENCHMARK(BM_memory_bare_program)->Iterations(1);

// A fresh router: initialize, then N tool calls one after another, then its memory read before
// its input ends. The time is that of the calls.
void BM_memory_after_calls(benchmark::State& state) {
  const int64_t calls = state.range(0);
  for (auto _ : state) {
    auto router = startRouter();
    if (std::string err = initialize(*router); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    auto t0 = steady::now();
    std::string err;
    for (int64_t i = 1; i <= calls && err.empty(); i++) err = toolCall(*router, i);
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    state.SetIterationTime(seconds(steady::now() - t0));
    std::map<std::string, long> st = procStatus(router->pid());
    long maxRss = 0;
    router->finish(maxRss);
    double mib = 1024.0;
    // The peak as /proc has it while the router runs. Where there is no /proc, the system's
    // accounting after its exit (not used where there is: Linux carries the spawning parent's
    // peak over into a child that was started sharing its memory, as posix_spawn does).
    state.counters["peak_MiB"] = static_cast<double>(st.count("VmHWM") ? st["VmHWM"] : maxRss) / mib;
    if (st.count("VmRSS")) state.counters["rss_MiB"] = static_cast<double>(st["VmRSS"]) / mib;
    if (st.count("Threads")) state.counters["threads"] = static_cast<double>(st["Threads"]);
  }
}

BENCHMARK(BM_memory_after_calls)->ArgName("calls")->Arg(0)->Arg(1)->Arg(10000)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- one tool call, through the router and directly ----

// One router that lives through the run, with a call made (so it has started the engine double
// and read its caller's consent), and the router's engine client connected directly to the
// same double.
struct callWorld {
  std::unique_ptr<child> router;
  std::shared_ptr<sidecarClient> direct;
  int64_t nextId = 1;
  std::string err;
};

// Set once `world` has made it, so that the end of the run stops its router.
callWorld* startedWorld = nullptr;

callWorld& world() {
  static callWorld* w = [] {
    auto* w = new callWorld;
    startedWorld = w;
    w->router = startRouter();
    w->err = initialize(*w->router);
    if (w->err.empty()) w->err = toolCall(*w->router, w->nextId++);
    if (!w->err.empty()) return w;
    std::string pipe = descriptorPipe(where().dir + "/sidecar");
    if (pipe.empty()) {
      w->err = "the engine double wrote no descriptor";
      return w;
    }
    w->direct = std::make_shared<sidecarClient>(
        [pipe](std::shared_ptr<byteStream>& out) { return dialPipe(pipe, std::chrono::seconds(2), out); });
    return w;
  }();
  return *w;
}

std::string descriptorPipe(const std::string& engineHome) {
  std::string text;
  json::Value v;
  if (readFile(engineHome + "/sidecar.json", text) || json::parse(text, v) || !v.isObject()) return "";
  const json::Value* pipe = v.get("pipe");
  return pipe && pipe->isString() ? pipe->str() : "";
}

// The params the router sends for the call.
const json::Value& toolsCallParams() {
  static const json::Value* params = [] {
    auto* v = new json::Value(json::Value::map());
    v->set("answerWithinMs", 40000).set("arguments", json::Value::raw(toolArguments())).set("name", "describe_model");
    return v;
  }();
  return *params;
}
const json::Value& consentParams() {
  static const json::Value* params = new json::Value(json::Value::map().set("name", "tovra.agents"));
  return *params;
}

std::string directCall(sidecarClient& c, bool withConsentRead) {
  std::string result;
  if (withConsentRead) {
    if (Error err = c.call({}, "shared.get", consentParams(), nullptr, result)) return err.text();
  }
  if (Error err = c.call({}, "tools.call", toolsCallParams(), nullptr, result)) return err.text();
  if (result.find("garden.cmpx") == std::string::npos) return "unexpected answer: " + result;
  return "";
}

// Each iteration makes the same call three ways, in turn so that none always goes first: through
// the router (the reported time), directly ("tools.call" alone), and directly with the consent
// read the router makes before every call ("shared.get" then "tools.call").
void BM_tools_call_router_vs_direct(benchmark::State& state) {
  callWorld& w = world();
  if (!w.err.empty()) {
    state.SkipWithError(w.err.c_str());
    return;
  }
  std::string err = directCall(*w.direct, true);  // connects and shakes hands
  double routerS = 0, directS = 0, pairS = 0;
  int64_t turn = 0;
  for (auto _ : state) {
    if (!err.empty()) break;
    for (int k = 0; k < 3 && err.empty(); k++) {
      int which = static_cast<int>((turn + k) % 3);
      auto t0 = steady::now();
      if (which == 0) err = toolCall(*w.router, w.nextId++);
      else err = directCall(*w.direct, which == 2);
      double s = seconds(steady::now() - t0);
      (which == 0 ? routerS : which == 1 ? directS : pairS) += s;
      if (which == 0) state.SetIterationTime(s);
    }
    turn++;
  }
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  using benchmark::Counter;
  state.counters["router_us"] = Counter(routerS * 1e6, Counter::kAvgIterations);
  state.counters["direct_us"] = Counter(directS * 1e6, Counter::kAvgIterations);
  state.counters["direct_consent_us"] = Counter(pairS * 1e6, Counter::kAvgIterations);
  state.counters["overhead_us"] = Counter((routerS - directS) * 1e6, Counter::kAvgIterations);
  state.counters["ratio"] = directS > 0 ? routerS / directS : 0;
  state.counters["ratio_consent"] = pairS > 0 ? routerS / pairS : 0;
}

BENCHMARK(BM_tools_call_router_vs_direct)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- tools/list ----

// A router whose folder holds three manifests of 50 tools each (the engine's and two apps').
std::unique_ptr<child> startRouterWithCatalogue() {
  const place& p = where();
  std::string home = p.dir + "/catalogue";
  std::string app = p.dir + "/catalogue/app";
  if (Error err = mkdirAll(home + "/manifests", 0700)) fail(err.text());
  if (Error err = writeFile(app, "#!/bin/sh\n", 0755)) fail(err.text());
  for (const char* owner : {"engine", "explorer", "modeller"}) {
    json::Value tools = json::Value::array();
    for (int i = 0; i < 50; i++) {
      json::Value schema = json::Value::object();
      json::Value props = json::Value::object();
      props.set("path", json::Value::object().set("type", "string").set("description", "The absolute path of a file."));
      props.set("count", json::Value::object().set("type", "integer").set("description", "How many."));
      schema.set("type", "object").set("properties", std::move(props)).set("required", json::Value::array({"path"}));
      json::Value t = json::Value::object();
      t.set("name", std::string(owner) + "_tool_" + std::to_string(i));
      t.set("description", "A tool that does one thing with the file it is given, described in a sentence or two.");
      t.set("inputSchema", std::move(schema)).set("kind", std::string(owner) == "engine" ? "engine" : "app");
      if (i % 10 == 0) t.set("view", "model");
      tools.push(std::move(t));
    }
    json::Value owner_ = json::Value::object();
    owner_.set("id", owner).set("name", owner).set("version", "1");
    if (std::string(owner) != "engine") owner_.set("launch", json::Value::object().set("command", app));
    json::Value m = json::Value::object();
    m.set("format", 1).set("owner", std::move(owner_)).set("instructions", "Use these tools.").set("tools", std::move(tools));
    if (Error err = writeFile(home + "/manifests/" + owner + ".json", json::encode(m, json::indented()), 0600)) fail(err.text());
  }
  std::vector<std::string> args = {"-home", home};
  return std::make_unique<child>(TOVRA_MCP_BIN, args, p.env, p.log);
}

// One tools/list with 150 tools in three manifests, which the router reads anew every time.
void BM_tools_list_150_tools(benchmark::State& state) {
  auto router = startRouterWithCatalogue();
  int64_t id = 1;
  for (auto _ : state) {
    auto t0 = steady::now();
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})";
    if (!router->send(line)) {
      state.SkipWithError("the router's input closed");
      break;
    }
    std::string reply;
    if (std::string err = awaitReply(*router, std::to_string(id++), &reply); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    if (reply.find("modeller_tool_49") == std::string::npos) {
      state.SkipWithError("the list misses tools");
      break;
    }
    state.SetIterationTime(seconds(steady::now() - t0));
  }
  router->finish();
}
BENCHMARK(BM_tools_list_150_tools)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration and its counters for the summary.
class summaryReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a kept log reads plainly.
  summaryReporter() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}
  struct result {
    double seconds = 0;
    std::map<std::string, double> counters;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      result& out = results[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)];
      out.seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      for (const auto& [k, c] : r.counters) out.counters[k] = c.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const result* find(const std::string& name) const {
    auto it = results.find(name);
    return it == results.end() ? nullptr : &it->second;
  }
  std::map<std::string, result> results;
};

void printSummary(const summaryReporter& rep) {
  const auto* bare = rep.find("BM_start_bare_program_to_exit");
  const auto* init = rep.find("BM_start_to_initialize_reply");
  const auto* version = rep.find("BM_start_version_to_exit");
  std::printf("\n");
  if (init) {
    std::printf("summary: router start to first answer (initialize): %.2f ms", init->seconds * 1e3);
    if (bare && bare->seconds > 0) {
      std::printf(" (a bare program's start to exit: %.2f ms, ratio %.1f)", bare->seconds * 1e3,
                  init->seconds / bare->seconds);
    }
    std::printf("\n");
  }
  if (version) std::printf("summary: router -version, start to exit: %.2f ms\n", version->seconds * 1e3);
  if (const auto* list = rep.find("BM_tools_list_150_tools")) {
    std::printf("summary: tools/list of 150 tools in 3 manifests: %.0f us\n", list->seconds * 1e6);
  }
  std::string memory;
  for (const char* calls : {"0", "1", "10000"}) {
    const auto* m = rep.find(std::string("BM_memory_after_calls/calls:") + calls);
    if (!m || !m->counters.count("peak_MiB")) continue;
    char part[128];
    std::snprintf(part, sizeof part, "%s%.1f MiB after %s", memory.empty() ? "" : ", ", m->counters.at("peak_MiB"),
                  std::strcmp(calls, "0") == 0   ? "start"
                  : std::strcmp(calls, "1") == 0 ? "1 tool call"
                                                 : "10000 tool calls");
    memory += part;
  }
  if (!memory.empty()) {
    std::printf("summary: router peak memory: %s", memory.c_str());
    const auto* idle = rep.find("BM_memory_bare_program");
    if (idle && idle->counters.count("peak_MiB")) {
      std::printf(" (cat waiting on its input: %.1f MiB)", idle->counters.at("peak_MiB"));
    }
    std::printf("\n");
  }
  if (const auto* c = rep.find("BM_tools_call_router_vs_direct")) {
    auto at = [&](const char* k) { return c->counters.count(k) ? c->counters.at(k) : 0.0; };
    std::printf(
        "summary: tools/call end to end: router %.1f us, direct %.1f us, ratio %.2f (overhead %.1f us; direct with "
        "the router's consent read %.1f us, ratio %.2f)\n",
        at("router_us"), at("direct_us"), at("ratio"), at("overhead_us"), at("direct_consent_us"), at("ratio_consent"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  summaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printSummary(reporter);
  std::fflush(stdout);
  // The long-lived router ends with its input; the engine double ends once its home is gone.
  // The direct client keeps a thread on its socket: end without tearing down.
  if (startedWorld && startedWorld->router) startedWorld->router->finish();
  const place& p = where();
  std::error_code ec;
  std::filesystem::remove_all(p.dir, ec);
  std::_Exit(0);
}
