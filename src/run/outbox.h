// Whole messages out to a stream without the sender ever waiting for its reader: a message goes
// straight out when the stream takes it at once; the rest waits in a queue that a pool thread
// writes out, in order, while the stream is slow.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "run/mutex.h"

namespace tovra {

class outbox : public std::enable_shared_from_this<outbox> {
 public:
  // Writes what the stream takes now without waiting; `wrote` gets the count (possibly 0).
  using tryWriteFn = std::function<Error(const std::string_view* parts, size_t count, size_t& wrote)>;
  // Writes all of the bytes, waiting as long as it takes.
  using writeFn = std::function<Error(std::string_view bytes)>;
  // Called once when a queued write fails; later messages are dropped.
  using failedFn = std::function<void(const Error& err)>;
  // Told when a message that waited never went out.
  using unsentFn = std::function<void(const Error& err)>;

  static std::shared_ptr<outbox> make(tryWriteFn tryWrite, writeFn write, failedFn failed);

  // Sends one message made of the parts. While this thread gathers writes (base/batch.h) the
  // message waits for the batch's end, or for the next message sent without a batch, and goes
  // out with the others. An error means that nothing of it went out (the stream refused at
  // once, or the outbox had already failed: the caller then tells its owner). When it had to
  // wait and the stream fails before any of it went out, `unsent` is called with the error
  // when the owner abandons the outbox, or before `failed` is called.
  // `own`, when given, is the string behind one of the parts, which the outbox may take (move)
  // instead of copying it when the message has to wait; so is a long part whose bytes are
  // listed as kept alive by an owner (run/kept_bytes.h), of which it then takes a share.
  Error send(const std::string_view* parts, size_t count, unsentFn unsent = nullptr, std::string* own = nullptr);

  // Bytes waiting in the queue.
  size_t queued();
  // The owner gave up on the stream: the queue is dropped (its unsent messages hear `why`) and
  // later messages are refused; `failed` is not called.
  void abandon(const Error& why);

 private:
  outbox(tryWriteFn tryWrite, writeFn write, failedFn failed)
      : tryWrite_(std::move(tryWrite)), write_(std::move(write)), failed_(std::move(failed)) {}
  void flush();
  void sendGathered();
  // Sends what was gathered, then the parts; `lock` holds mu_ and may be released. `wroteGathered`,
  // when given, tells that a write of what was gathered alone was tried, and how much it took.
  Error sendNow(std::unique_lock<mutex>& lock, const std::string_view* parts, size_t count, unsentFn unsent,
                std::string* own, const size_t* wroteGathered = nullptr);
  // Messages larger than this are not gathered.
  static constexpr size_t gatherLimit = size_t{64} << 10;
  // Drops the queue: its unsent messages hear why, then (when `tell`) the owner does.
  void fail(const Error& err, bool tell = true);

  struct piece {
    std::string text;
    size_t from = 0;  // what went out of it already
    // Or, in place of a copy, bytes that their owner keeps alive (run/kept_bytes.h).
    std::shared_ptr<const void> owner;
    std::string_view kept;
    std::string_view rest() const { return owner ? kept : std::string_view(text).substr(from); }
  };
  struct pending {
    std::vector<piece> pieces;
    size_t size = 0;       // bytes still to write
    bool started = false;  // some of it went out already
    std::vector<unsentFn> unsent;
  };
  tryWriteFn tryWrite_;
  writeFn write_;
  failedFn failed_;
  mutex mu_;  // held while trying a write that does not wait, so messages stay whole and in order
  std::deque<pending> queue_;
  std::string gathered_;  // messages of open batches, in the order they were sent
  std::vector<unsentFn> gatheredUnsent_;
  std::string spareText_;  // room for the next gathering, kept from the last write
  std::vector<unsentFn> spareUnsent_;
  size_t queuedBytes_ = 0;
  bool flushing_ = false;
  Error failedWith_;
};

}  // namespace tovra
