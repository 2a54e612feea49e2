// How much one run measures, and what it measured: the figures that the table and the goals are
// made of. Every figure is kept per run, so that the report takes medians.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "proc.h"

namespace bench {

struct plan {
  int rounds = 15;       // of each side-by-side comparison of calls
  int startRounds = 25;  // of the start comparison
  int bigRounds = 9;     // of the 5 MB and picture comparisons
  int repeats = 3;       // groups of consecutive rounds whose ratios the goals take the median of
  int64_t calls1 = 500, calls16 = 2000, calls64 = 4000;  // per run, by calls in flight
  int64_t sequentialCalls = 10000;                       // before the memory reading
  int64_t callsFor(int inFlight) const { return inFlight == 1 ? calls1 : inFlight == 16 ? calls16 : calls64; }
};

inline constexpr int64_t heldMany = 10000;  // the engine double's hold count for held10000Tool
inline constexpr int64_t heldSome = 200;    // and for held200Tool

using series = std::vector<double>;  // one figure per run

struct callFigures {
  series rate, p50, p99;  // calls per second; seconds
};

// Calls that the engine double held until all of them had come.
struct heldFigures {
  procStatus after;
  long peakThreads = -1;
  int64_t answered = 0;
  std::string fault;  // why the run stopped early
};

// CPU time a program used over all its runs of calls one at a time, and those runs' calls.
struct cpuFigures {
  double user = 0, system = 0;
  int64_t calls = 0;
};

struct figures {
  // By side ("router", "relay", "direct", "sdk"), then by calls in flight.
  std::map<std::string, std::map<int, callFigures>> calls;
  // By side, of the calls one at a time: "router", "relay" and "sdk" (the direct client is this
  // program itself).
  std::map<std::string, cpuFigures> cpu;
  // Seconds, by side: the 5 MB arguments line, the picture answer, start to the initialize answer.
  std::map<std::string, series> big, picture, start;
  procStatus idle, bareIdle, afterCalls, huge;
  size_t hugeLineBytes = 0;
  heldFigures some, many;
};

}  // namespace bench
