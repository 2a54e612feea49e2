#include "run/batch.h"

#include <utility>
#include <vector>

#include "base/log.h"

namespace tovra::batch {

namespace {
struct pending {
  std::shared_ptr<void> owner;
  void (*flush)(void*) = nullptr;
};
// A read usually brings one message for one owner: the first owner lies in place, any others
// follow it in a list, in the order they asked.
struct gathering {
  int depth = 0;
  pending first;
  std::vector<pending> more;
  std::vector<pending> spare;  // room kept for the next batch
};
thread_local gathering here;

void run(pending& p) {
  // One owner's failure (memory ran out) keeps the others' messages from nobody; this runs in a
  // scope's end, where an exception would end the process.
  try {
    p.flush(p.owner.get());
  } catch (const std::exception&) {
    logCaught("gathered messages could not be sent");
  }
}
}  // namespace

scope::scope() { here.depth++; }

scope::~scope() {
  if (--here.depth == 0 && here.first.flush) flushNow();
}

bool open() { return here.depth > 0; }

void atEnd(std::shared_ptr<void> owner, void (*flush)(void* owner)) {
  // The owner is moved in, never copied: its count is touched once, by whoever made the share.
  if (!here.first.flush) {
    here.first.owner = std::move(owner);
    here.first.flush = flush;
    return;
  }
  if (here.first.owner == owner) return;
  for (const pending& p : here.more) {
    if (p.owner == owner) return;
  }
  if (here.more.capacity() == 0) here.more.swap(here.spare);
  here.more.push_back(pending{std::move(owner), flush});
}

void flushNow() {
  // Called before every wait and hand-off, mostly with nothing gathered.
  if (!here.first.flush) return;
  // What a flush sends goes out at once; the depth comes back however the flushes end.
  struct unbatched {
    int depth = std::exchange(here.depth, 0);
    ~unbatched() { here.depth = depth; }
  } outside;
  // A flush may send more (and ask again): keep going until nothing is left.
  while (here.first.flush) {
    pending one = std::exchange(here.first, pending{});
    if (here.more.empty()) {
      run(one);
      continue;
    }
    std::vector<pending> rest;
    rest.swap(here.more);
    run(one);
    for (pending& p : rest) run(p);
    rest.clear();
    if (here.spare.capacity() == 0) here.spare.swap(rest);
  }
}

}  // namespace tovra::batch
