// The run's report: a table of medians and ratios, then one "summary:" line per goal with the
// measured ratio beside it, as the median of the ratios of `repeats` consecutive groups of runs.
#pragma once

#include "figures.h"

namespace bench {

void printTable(const plan& p, const figures& f);
void printGoals(const figures& f, long cores, int repeats);

}  // namespace bench
