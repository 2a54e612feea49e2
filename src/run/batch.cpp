#include "run/batch.h"

#include <utility>
#include <vector>

namespace tovra::batch {

namespace {
struct gathering {
  int depth = 0;
  std::vector<std::pair<const void*, std::function<void()>>> flushes;
};
thread_local gathering here;
}  // namespace

scope::scope() { here.depth++; }

scope::~scope() {
  if (--here.depth == 0) flushNow();
}

bool open() { return here.depth > 0; }

void atEnd(const void* key, std::function<void()> flush) {
  for (const auto& [k, f] : here.flushes) {
    if (k == key) return;
  }
  here.flushes.emplace_back(key, std::move(flush));
}

void flushNow() {
  // A flush may send more (and ask again): keep going until nothing is left.
  while (!here.flushes.empty()) {
    std::vector<std::pair<const void*, std::function<void()>>> now;
    now.swap(here.flushes);
    int depth = here.depth;
    here.depth = 0;  // what a flush sends goes out at once
    for (auto& [k, f] : now) f();
    here.depth = depth;
  }
}

}  // namespace tovra::batch
