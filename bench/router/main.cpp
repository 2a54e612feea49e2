// bench_router: the real tovra-mcp as an AI app meets it, over pipes, with the engine double
// behind it over its socket, measured side by side with its peers in one run:
//   - the limit: a bare C relay that does the router's I/O for a call and nothing else
//     (bench/relay.c);
//   - what a user would write instead: the same router on the official MCP TypeScript SDK,
//     making the same two engine round trips (bench/sdk_router.cjs);
//   - a minimal direct client of the engine double making the engine requests that the router
//     makes for the smallest routed call (the consent slot read, then the call);
//   - a static bare C program that reads one line and answers it (bench/bare_answer.c).
// Runs of the router and of its peers take turns (router, peer, router, peer, ...), so that
// whatever else the machine does hits both; each figure is the median over the runs, and each
// ratio is the router's median over the peer's. The last lines, marked "summary:", set each
// ratio beside its goal, as the median of three repeats (consecutive thirds of the runs); bench/run
// prints them again at the end.
//
// Usage: bench_router [--quick] [--router=PATH] [--engine=PATH]
//   --quick   fewer runs and calls (a third of the time; the figures are noisier)
//   --router, --engine   other builds of tovra-mcp and tovra-dev-engine than the ones beside it
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "figures.h"
#include "measure.h"
#include "report.h"
#include "world.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  bench::plan p;
  bench::programs progs{TOVRA_MCP_BIN, TOVRA_DEV_ENGINE_BIN, BENCH_BARE_ANSWER_BIN, BENCH_RELAY_BIN, BENCH_SDK_ROUTER};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--quick") {
      p.rounds = 3;
      p.startRounds = 7;
      p.bigRounds = 3;
      p.calls1 = 300;
      p.calls16 = 800;
      p.calls64 = 1600;
      p.sequentialCalls = 2000;
    } else if (a.rfind("--router=", 0) == 0) {
      progs.router = a.substr(9);
    } else if (a.rfind("--engine=", 0) == 0) {
      progs.engine = a.substr(9);
    } else {
      std::fprintf(stderr, "usage: bench_router [--quick] [--router=PATH] [--engine=PATH]\n");
      return 2;
    }
  }
  const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  double load[1] = {-1};
  ::getloadavg(load, 1);
  std::printf("load average at the start: %.2f; %ld cores\n", load[0], cores);
  bench::figures f;
  {
    bench::world w(progs);
    bench::measureCalls(w, p, f);
    bench::measureStarts(w, p, f);
    bench::measureMemory(w, p, f);
    bench::phase("done");
  }
  bench::printTable(p, f);
  ::getloadavg(load, 1);
  std::printf("load average at the end: %.2f\n", load[0]);
  bench::printGoals(f, cores, p.repeats);
  return 0;
}
