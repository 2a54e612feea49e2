/*
 * Keeps a planned number and a running count per kind in atomics, so threads can count operations
 * while a plan picks the one to fail.
 */
#include "base/fault.h"

#ifdef TOVRA_FAULT_POINTS
#include <atomic>

namespace tovra::fault {

namespace {
constexpr int kinds = 4;
std::atomic<long> planned[kinds];
std::atomic<long> seen[kinds];
std::atomic<bool (*)()> skipped{nullptr};
}  // namespace

bool now(kind k) {
  if (auto skip = skipped.load(); skip && skip()) return false;
  int i = static_cast<int>(k);
  long n = seen[i].fetch_add(1) + 1;
  // Counts start at 1, so a plan of 0 matches none.
  return n == planned[i].load();
}

void plan(kind k, long nth) {
  int i = static_cast<int>(k);
  planned[i].store(0);
  seen[i].store(0);
  planned[i].store(nth);
}

long counted(kind k) { return seen[static_cast<int>(k)].load(); }

void skipWhen(bool (*skip)()) { skipped.store(skip); }

}  // namespace tovra::fault
#endif
