/*
 * Keeps up to `inFlight` calls going on a lane: a first batch fills the window, then each finished
 * call starts the next, until `calls` have finished or the run stops early. Start times are
 * indexed by call number, so answers may come in any order.
 */
#include "drive.h"

#include <chrono>


namespace bench {

runResult drive(lane& l, int64_t calls, int64_t inFlight, int waitMs, const std::function<void()>& watch,
                int watchMs) {
  using clock = std::chrono::steady_clock;
  runResult out;
  out.latencies.reserve(static_cast<size_t>(calls));
  std::vector<clock::time_point> started(static_cast<size_t>(calls));
  int64_t next = 0, finished = 0;
  std::vector<int64_t> done;
  clock::time_point t0 = clock::now();
  auto begin = [&] {
    started[static_cast<size_t>(next)] = clock::now();
    l.begin(next++);
  };
  while (next < calls && next < inFlight) begin();
  clock::time_point lastProgress = clock::now();
  while (finished < calls) {
    done.clear();
    if (!l.pump(watch ? watchMs : 100, done)) {
      out.fault = l.fault;
      break;
    }
    // Taken once for the whole batch, so that starting new calls below adds nothing to the latency
    // of those already finished.
    clock::time_point now = clock::now();
    for (int64_t n : done) {
      out.latencies.push_back(std::chrono::duration<double>(now - started[static_cast<size_t>(n)]).count());
      finished++;
      if (next < calls) begin();
    }
    if (watch) watch();
    if (!done.empty()) {
      lastProgress = now;
    } else if (now - lastProgress > std::chrono::milliseconds(waitMs)) {
      out.fault = "no call finished in " + std::to_string(waitMs / 1000) + " s (" + std::to_string(finished) + " of " +
                  std::to_string(calls) + " done)";
      break;
    }
  }
  out.seconds = std::chrono::duration<double>(clock::now() - t0).count();
  return out;
}

}  // namespace bench
