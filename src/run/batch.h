// Gathering writes: while a thread handles what one read brought in, the messages it sends wait
// and go out together when it is done, or before it blocks or hands work away; so many small
// messages cost one system call and one wake-up of their reader.
#pragma once

#include <memory>

namespace tovra::batch {

// Opens a batch on this thread for its lifetime; nested scopes join the outermost one.
class scope {
 public:
  scope();
  ~scope();
  scope(const scope&) = delete;
  scope& operator=(const scope&) = delete;
};

// True while this thread gathers.
bool open();
// Runs `flush(owner)` when this thread's batch ends or is flushed: once per owner, however often
// it is asked for in one batch; the batch holds the owner until then. Only while a batch is open.
void atEnd(std::shared_ptr<void> owner, void (*flush)(void* owner));
// Sends what this thread gathered, now: before it blocks, or before its task goes on elsewhere.
void flushNow();

}  // namespace tovra::batch
