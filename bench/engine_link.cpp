// Calls per second and per-call latency over one connection to the engine double, with 1, 8 and
// 64 concurrent callers: through the router's engine client, and through a minimal direct client
// of the double in the same run. At the end it prints the router's cost as a ratio to the direct
// client's, per method and number of callers.
//
// "shared.get" is answered on the double's reading thread, so it shows the link's own cost;
// "tools.call" runs on a thread of the double's per call, as tool calls do.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "dev-engine/dev_engine.h"
#include "engine/pipe.h"
#include "engine/sidecar_client.h"

namespace {

using namespace tovra;

// The smallest client that multiplexes calls over one socket: a write lock, one reading thread,
// and a waiting slot per request found by scanning the reply for its "id".
class directClient {
 public:
  explicit directClient(const std::string& pipe) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, pipe.data(), pipe.size());
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    std::thread([this] { readLoop(); }).detach();
  }

  std::string call(const std::string& method, const std::string& params) {
    auto reply = std::make_shared<slot>();
    int64_t id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      id = ++next_;
      waiting_[id] = reply;
    }
    std::string body = "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"" + method +
                       "\",\"params\":" + params + "}";
    std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    {
      std::lock_guard<std::mutex> lock(writeMu_);
      for (size_t off = 0; off < frame.size();) {
        ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n <= 0) std::exit(1);
        off += static_cast<size_t>(n);
      }
    }
    std::unique_lock<std::mutex> lock(reply->mu);
    reply->cv.wait(lock, [&] { return reply->done; });
    return std::move(reply->body);
  }

 private:
  struct slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string body;
  };

  bool fill() {
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  void readLoop() {
    for (;;) {
      size_t end;
      while ((end = buf_.find("\r\n\r\n", start_)) == std::string::npos) {
        if (!fill()) return;
      }
      size_t length = std::strtoul(buf_.c_str() + start_ + std::strlen("Content-Length:"), nullptr, 10);
      start_ = end + 4;
      while (buf_.size() - start_ < length) {
        if (!fill()) return;
      }
      std::string body = buf_.substr(start_, length);
      start_ += length;
      size_t at = body.find("\"id\":");
      if (at == std::string::npos) continue;
      int64_t id = std::strtoll(body.c_str() + at + 5, nullptr, 10);
      std::shared_ptr<slot> reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = waiting_.find(id);
        if (it == waiting_.end()) continue;
        reply = std::move(it->second);
        waiting_.erase(it);
      }
      {
        std::lock_guard<std::mutex> lock(reply->mu);
        reply->body = std::move(body);
        reply->done = true;
      }
      reply->cv.notify_all();
    }
  }

  int fd_ = -1;
  std::mutex writeMu_, mu_;
  int64_t next_ = 0;
  std::map<int64_t, std::shared_ptr<slot>> waiting_;
  std::string buf_;
  size_t start_ = 0;
};

struct world {
  std::string home;
  std::unique_ptr<dev::devEngine> engine;
  std::shared_ptr<sidecarClient> router;
  std::unique_ptr<directClient> direct;
};

// Set once `setup` has made the world, so that the end of the run removes its folder.
world* made = nullptr;

world& setup() {
  static world* w = [] {
    auto* w = new world;
    made = w;
    char tmpl[] = "/tmp/tovra-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::exit(1);
    w->home = tmpl;
    json::Value answers = json::Value::object();
    answers.set("echo", json::Value::object().set("text", "ok"));
    (void)dev::writeSettings(w->home, json::Value::object().set("answers", answers));
    w->engine = std::make_unique<dev::devEngine>(w->home);
    if (Error err = w->engine->start()) {
      std::fprintf(stderr, "engine double: %s\n", err.text().c_str());
      std::exit(1);
    }
    std::string pipe = w->engine->pipe();
    w->router = std::make_shared<sidecarClient>(
        [pipe](std::shared_ptr<byteStream>& out) { return dialPipe(pipe, std::chrono::seconds(2), out); });
    w->direct = std::make_unique<directClient>(pipe);
    return w;
  }();
  return *w;
}

const std::string sharedParams = "{\"name\":\"bench\"}";
const std::string toolParams = "{\"answerWithinMs\":40000,\"arguments\":{},\"name\":\"echo\"}";

json::Value paramsOf(const std::string& text) {
  json::Value v;
  (void)json::parse(text, v);
  return v;
}

void routerCall(benchmark::State& state, const std::string& method, const std::string& paramsText) {
  world& w = setup();
  json::Value params = json::Value::map();
  json::Value given = paramsOf(paramsText);
  for (const auto& m : given.members()) params.set(m.key, m.value);
  std::string result;
  for (auto _ : state) {
    if (Error err = w.router->call({}, method, params, nullptr, result)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

void directCall(benchmark::State& state, const std::string& method, const std::string& params) {
  world& w = setup();
  for (auto _ : state) {
    std::string reply = w.direct->call(method, params);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_router_shared_get(benchmark::State& s) { routerCall(s, "shared.get", sharedParams); }
void BM_direct_shared_get(benchmark::State& s) { directCall(s, "shared.get", sharedParams); }
void BM_router_tools_call(benchmark::State& s) { routerCall(s, "tools.call", toolParams); }
void BM_direct_tools_call(benchmark::State& s) { directCall(s, "tools.call", toolParams); }

#define CALLERS ->Threads(1)->Threads(8)->Threads(64)->UseRealTime()
BENCHMARK(BM_direct_shared_get) CALLERS;
BENCHMARK(BM_router_shared_get) CALLERS;
BENCHMARK(BM_direct_tools_call) CALLERS;
BENCHMARK(BM_router_tools_call) CALLERS;

// Keeps each run's wall time per call over all callers (the inverse of the calls per second).
class ratioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a kept log reads plainly.
  ratioReporter() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nthe router's engine client against the direct client, over one connection:\n");
  std::printf("  %-10s %7s %14s %14s %14s %14s %7s\n", "method", "callers", "router call/s", "direct call/s",
              "router us/call", "direct us/call", "ratio");
  for (const char* method : {"shared_get", "tools_call"}) {
    for (int callers : {1, 8, 64}) {
      std::string suffix = std::string(method) + "/real_time/threads:" + std::to_string(callers);
      auto r = reporter.times.find("BM_router_" + suffix), d = reporter.times.find("BM_direct_" + suffix);
      if (r == reporter.times.end() || d == reporter.times.end() || d->second <= 0 || r->second <= 0) continue;
      // Each caller waits for its own call: its latency is the time per call times the callers.
      std::printf("  %-10s %7d %14.0f %14.0f %14.1f %14.1f %7.2f\n", method, callers, 1e9 / r->second,
                  1e9 / d->second, r->second * callers / 1e3, d->second * callers / 1e3, r->second / d->second);
    }
  }
  // One line for bench/run's summary: a single caller's tool call, the router's usual case.
  auto r = reporter.times.find("BM_router_tools_call/real_time/threads:1");
  auto d = reporter.times.find("BM_direct_tools_call/real_time/threads:1");
  if (r != reporter.times.end() && d != reporter.times.end() && r->second > 0 && d->second > 0) {
    std::printf("summary: engine client alone, tools.call, 1 caller: router's client %.1f us, direct client %.1f us, "
                "ratio %.2f\n",
                r->second / 1e3, d->second / 1e3, r->second / d->second);
  }
  benchmark::Shutdown();
  // The engine double and both clients keep threads on their sockets: end without tearing down,
  // leaving no folder behind.
  std::fflush(stdout);
  std::error_code ec;
  if (made) std::filesystem::remove_all(made->home, ec);
  std::_Exit(0);
}
