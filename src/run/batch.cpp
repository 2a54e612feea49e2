#include "run/batch.h"

#include <utility>
#include <vector>

#include "base/log.h"

namespace tovra::batch {

namespace {
struct gathering {
  int depth = 0;
  std::vector<std::pair<std::shared_ptr<void>, void (*)(void*)>> flushes;
  std::vector<std::pair<std::shared_ptr<void>, void (*)(void*)>> spare;  // room kept for the next batch
};
thread_local gathering here;
}  // namespace

scope::scope() { here.depth++; }

scope::~scope() {
  if (--here.depth == 0) flushNow();
}

bool open() { return here.depth > 0; }

void atEnd(const std::shared_ptr<void>& owner, void (*flush)(void* owner)) {
  for (const auto& [o, f] : here.flushes) {
    if (o == owner) return;
  }
  if (here.flushes.capacity() == 0) here.flushes.swap(here.spare);
  here.flushes.emplace_back(owner, flush);
}

void flushNow() {
  // What a flush sends goes out at once; the depth comes back however the flushes end.
  struct unbatched {
    int depth = std::exchange(here.depth, 0);
    ~unbatched() { here.depth = depth; }
  } outside;
  // A flush may send more (and ask again): keep going until nothing is left.
  while (!here.flushes.empty()) {
    std::vector<std::pair<std::shared_ptr<void>, void (*)(void*)>> now;
    now.swap(here.flushes);
    for (auto& [o, f] : now) {
      // One owner's failure (memory ran out) keeps the others' messages from nobody; this runs
      // in a scope's end, where an exception would end the process.
      try {
        f(o.get());
      } catch (const std::exception&) {
        logCaught("gathered messages could not be sent");
      }
    }
    now.clear();
    if (here.spare.capacity() == 0) here.spare.swap(now);
  }
}

}  // namespace tovra::batch
