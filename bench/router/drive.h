// Runs a number of calls through a lane, keeping as many in flight as asked, and gives the
// elapsed time and each call's latency; and the order statistics the figures are made of.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lanes.h"

namespace bench {

struct runResult {
  double seconds = 0;
  std::vector<double> latencies;  // seconds, in the order the calls finished
  std::string fault;              // why the run stopped early; empty when every call finished
  double perSecond() const { return seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0; }
};

// Stops early, saying why in `fault`, when the lane reports a fault or no call finishes within
// `waitMs`. `watch`, when given, is called at least every `watchMs` while calls are in flight.
runResult drive(lane& l, int64_t calls, int64_t inFlight, int waitMs = 30000, const std::function<void()>& watch = {},
                int watchMs = 2);

// The value below which the fraction `q` of the values lie (nearest rank); 0 for none.
inline double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  auto rank = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
  return values[rank];
}
inline double median(const std::vector<double>& values) { return quantile(values, 0.5); }

}  // namespace bench
