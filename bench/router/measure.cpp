/*
 * Starts the programs, drives calls through them and stores the figures of each run in the shared
 * `figures`. The call comparisons use long-lived programs that are warmed up first, and the sides
 * take turns within a round. Start times need a new process per run, and the memory readings use
 * fresh routers, as a peak once reached stays in a process's reading. A fault in a driven run ends
 * the program through fail, except for held calls, whose fault is recorded in the figures.
 */
#include "measure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "answers.h"
#include "drive.h"
#include "lanes.h"
#include "scan.h"

namespace bench {

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t bigLine = 5000000;
constexpr size_t hugeLine = 50000000;

const char* const initializeParams =
    R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench-host","version":"1"}})";

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The notification gets no answer, so the program may not have read it yet when this returns.
void initialize(child& c) {
  mcpRequest(c.io(), 1, "initialize", initializeParams, 30000);
  c.io().send(std::string(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") + "\n");
}

runResult mustDrive(lane& l, int64_t calls, int64_t inFlight, int waitMs = 30000) {
  runResult r = drive(l, calls, inFlight, waitMs);
  if (!r.fault.empty()) fail(r.fault);
  return r;
}

// Runs every side once a round, in turns; each round starts with the next side, so that none
// always goes first.
template <class Side>
void takeTurns(int rounds, std::vector<std::pair<std::string, Side>>& sides,
               const std::function<void(const std::string&, Side&)>& runOne) {
  for (int r = 0; r < rounds; r++) {
    for (size_t k = 0; k < sides.size(); k++) {
      // With three sides, round 0 runs them as 0, 1, 2, round 1 as 1, 2, 0 and round 2 as 2, 0, 1.
      auto& [name, side] = sides[(k + static_cast<size_t>(r)) % sides.size()];
      runOne(name, side);
    }
  }
}

// Start to the answer to initialize; the program's exit after its input ends is not counted.
double startToInitialize(const std::function<std::unique_ptr<child>()>& start) {
  steady::time_point t0 = steady::now();
  std::unique_ptr<child> c = start();
  mcpRequest(c->io(), 0, "initialize", initializeParams, 30000);
  double s = seconds(steady::now() - t0);
  if (int code = c->finish(); code != 0) fail("a program ended with " + std::to_string(code) + " after initialize");
  return s;
}

// A fresh router's calls of a tool that the engine double holds until all `count` have come, so
// that all are in flight at once; its threads are read while they wait.
heldFigures holdCalls(const world& w, const char* tool, int64_t count) {
  heldFigures f;
  auto router = w.startRouter();
  initialize(*router);
  mcpLane l(router->io(), tool, smallArguments(w), routerAnswer);
  // As many in flight as calls in total, so that every call is begun before the first pump; fewer
  // would leave the holder waiting for the rest. The watch reads the thread count after each pump
  // and keeps the highest.
  runResult res = drive(l, count, count, 120000,
                        [&] { f.peakThreads = std::max(f.peakThreads, statusOf(router->pid()).threads); });
  f.answered = static_cast<int64_t>(res.latencies.size());
  f.fault = res.fault;
  f.after = statusOf(router->pid());
  // After a fault the router may still have calls open and might not exit by itself, so it is left
  // to the child's destructor, which kills it.
  if (f.fault.empty()) router->finish();
  return f;
}

}  // namespace

void phase(const char* what) {
  static steady::time_point t0 = steady::now();
  std::printf("[%5.1f s] %s\n", seconds(steady::now() - t0), what);
  std::fflush(stdout);
}

void measureCalls(const world& w, const plan& p, figures& f) {
  phase("starting the router, the relay, the SDK router and the direct client");
  auto small = smallArguments(w);
  std::unique_ptr<child> router = w.startRouter();
  std::unique_ptr<child> relay = w.startRelay();
  std::unique_ptr<child> sdk = w.startSdkRouter();
  initialize(*router);
  initialize(*relay);
  initialize(*sdk);
  mcpLane viaRouter(router->io(), smallTool, small, routerAnswer);
  mcpLane viaRelay(relay->io(), smallTool, small, routerAnswer);
  // Without a check, a direct call passes when its answer is a JSON object with a result and no
  // error.
  directLane direct(w.socket(), smallTool, small, nullptr);
  mcpLane viaSdk(sdk->io(), smallTool, small, sdkAnswer);
  // Warm-up, whose figures are dropped: 200 calls one at a time, then 400 with 64 in flight.
  for (lane* l : std::initializer_list<lane*>{&viaRouter, &viaRelay, &direct, &viaSdk}) {
    mustDrive(*l, 200, 1);
    mustDrive(*l, 400, 64);
  }
  const std::map<std::string, int> pids = {{"router", router->pid()}, {"relay", relay->pid()}, {"sdk", sdk->pid()}};
  for (int inFlight : {1, 16, 64}) {
    phase(("calls, " + std::to_string(inFlight) + " in flight").c_str());
    std::vector<std::pair<std::string, lane*>> sides = {{"router", &viaRouter}, {"relay", &viaRelay}, {"direct", &direct}};
    if (inFlight == 1) sides.emplace_back("sdk", &viaSdk);
    takeTurns<lane*>(p.rounds, sides, [&](const std::string& name, lane*& l) {
      auto proc = pids.find(name);
      // CPU time is cumulative per process, so a run's share is the difference of two readings,
      // added up over the rounds.
      cpuTime before = inFlight == 1 && proc != pids.end() ? cpuOf(proc->second) : cpuTime{};
      runResult res = mustDrive(*l, p.callsFor(inFlight), inFlight);
      if (inFlight == 1 && proc != pids.end()) {
        cpuTime after = cpuOf(proc->second);
        cpuFigures& cpu = f.cpu[name];
        cpu.user += after.user - before.user;
        cpu.system += after.system - before.system;
        cpu.calls += p.callsFor(inFlight);
      }
      callFigures& c = f.calls[name][inFlight];
      c.rate.push_back(res.perSecond());
      c.p50.push_back(quantile(res.latencies, 0.5));
      // For 500 calls the rank is 0.99 * 499 + 0.5 = 494.51, cut to 494, so five latencies rank
      // above the p99.
      c.p99.push_back(quantile(res.latencies, 0.99));
    });
  }

  phase("a 5 MB arguments line");
  auto big = bigArguments(w, bigLine);
  // These lanes share pipes with the earlier ones. That works because those have no call left in
  // flight: a lane treats an answer to an id it does not know as a fault.
  mcpLane bigViaRouter(router->io(), smallTool, big, routerAnswer);
  mcpLane bigViaRelay(relay->io(), smallTool, big, routerAnswer);
  directLane bigDirect(w.socket(), smallTool, big, nullptr);
  std::vector<std::pair<std::string, lane*>> bigSides = {
      {"router", &bigViaRouter}, {"relay", &bigViaRelay}, {"direct", &bigDirect}};
  // One unrecorded call on each side, so that first-time costs of this size stay out of the
  // figures.
  for (auto& side : bigSides) mustDrive(*side.second, 1, 1);
  takeTurns<lane*>(p.bigRounds, bigSides,
                   [&](const std::string& name, lane*& l) { f.big[name].push_back(mustDrive(*l, 1, 1).seconds); });

  phase("a 4 MiB picture in the answer");
  mcpLane picViaRouter(router->io(), pictureTool, small, withPicture(routerAnswer));
  directLane picDirect(w.socket(), pictureTool, small, directPicture);
  mcpLane picViaSdk(sdk->io(), pictureTool, small, withPicture(sdkAnswer));
  std::vector<std::pair<std::string, lane*>> picSides = {
      {"router", &picViaRouter}, {"direct", &picDirect}, {"sdk", &picViaSdk}};
  for (auto& side : picSides) mustDrive(*side.second, 1, 1);
  takeTurns<lane*>(p.bigRounds, picSides,
                   [&](const std::string& name, lane*& l) { f.picture[name].push_back(mustDrive(*l, 1, 1).seconds); });

  if (int code = router->finish(); code != 0) fail("the router ended with " + std::to_string(code));
  relay->finish();
  sdk->finish();
}

void measureStarts(const world& w, const plan& p, figures& f) {
  phase("start to the initialize answer");
  using starter = std::function<std::unique_ptr<child>()>;
  std::vector<std::pair<std::string, starter>> sides = {{"router", [&] { return w.startRouter(); }},
                                                       {"bare", [&] { return w.startBare(); }},
                                                       {"sdk", [&] { return w.startSdkRouter(); }}};
  // One unrecorded start of each, so that a first load from disk does not fall in a recorded run.
  for (auto& side : sides) startToInitialize(side.second);
  takeTurns<starter>(p.startRounds, sides,
                     [&](const std::string& name, starter& s) { f.start[name].push_back(startToInitialize(s)); });
}

void measureMemory(const world& w, const plan& p, figures& f) {
  phase("memory: idle, then after calls one at a time");
  {
    auto router = w.startRouter();
    initialize(*router);
    mcpRequest(router->io(), 2, "ping", "", 30000);  // so that the initialized notification was read
    // Read before any tool call, while `afterCalls` comes later from the same process, so that the
    // two differ by what the calls added.
    f.idle = statusOf(router->pid());
    mcpLane l(router->io(), smallTool, smallArguments(w), routerAnswer);
    mustDrive(l, p.sequentialCalls, 1);
    f.afterCalls = statusOf(router->pid());
    router->finish();
    auto bare = w.startBare();
    mcpRequest(bare->io(), 0, "initialize", initializeParams, 30000);
    f.bareIdle = statusOf(bare->pid());
    bare->finish();
  }
  phase("memory: 200 calls in flight");
  f.some = holdCalls(w, held200Tool, heldSome);
  phase("threads and memory: 10,000 calls held in flight");
  f.many = holdCalls(w, held10000Tool, heldMany);

  phase("memory: a 50 MB line");
  // A new router again, because the peak does not fall when memory is freed: reusing one would
  // carry its earlier peak into this reading.
  auto router = w.startRouter();
  initialize(*router);
  auto args = bigArguments(w, hugeLine);
  mcpLane l(router->io(), smallTool, args, routerAnswer);
  f.hugeLineBytes = args->size();
  mustDrive(l, 1, 1, 120000);
  f.huge = statusOf(router->pid());
  router->finish();
}

}  // namespace bench
