/*
 * Sends messages in order over a stream that may take only part of a message at once. `send`
 * writes directly while the queue is empty and queues what is left over; `flush`, run on the pool,
 * then writes the queue out. One mutex guards the queue, its byte count and the failure, and the
 * callbacks for failed or unsent messages run outside it.
 */
#include "base/outbox.h"

#include "base/pool.h"

namespace tovra {

std::shared_ptr<outbox> outbox::make(tryWriteFn tryWrite, writeFn write, failedFn failed) {
  return std::shared_ptr<outbox>(new outbox(std::move(tryWrite), std::move(write), std::move(failed)));
}

size_t outbox::queued() {
  std::lock_guard<std::mutex> guard(mu_);
  return queuedBytes_;
}

Error outbox::send(const std::string_view* parts, size_t count, std::function<void(const Error&)> unsent) {
  size_t total = 0;
  for (size_t i = 0; i < count; i++) total += parts[i].size();
  std::unique_lock<std::mutex> lock(mu_);
  if (failedWith_) return failedWith_;
  size_t wrote = 0;
  if (queue_.empty()) {
    if (Error err = tryWrite_(parts, count, wrote)) return err;
    if (wrote == total) return {};
  }
  // The stream is slow: the rest of this message waits its turn.
  pending p;
  p.bytes.reserve(total - wrote);
  // With parts of 4 and 6 bytes and 5 written, the first part is skipped whole and the second
  // loses 1 byte, leaving 5.
  size_t skip = wrote;
  for (size_t i = 0; i < count; i++) {
    std::string_view part = parts[i];
    size_t cut = std::min(skip, part.size());
    skip -= cut;
    p.bytes.append(part.substr(cut));
  }
  // Bytes already went out, so this message can no longer be reported as unsent.
  p.started = wrote > 0;
  p.unsent = std::move(unsent);
  queuedBytes_ += p.bytes.size();
  queue_.push_back(std::move(p));
  if (flushing_) return {};
  flushing_ = true;
  lock.unlock();
  // Nobody can write the queue out without a thread: the stream counts as failed from here.
  if (Error err = defaultPool().run([self = shared_from_this()] { self->flush(); })) fail(err);
  return {};
}

void outbox::flush() {
  for (;;) {
    std::string bytes;
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (queue_.empty()) {
        flushing_ = false;
        return;
      }
      queue_.front().started = true;
      bytes = std::move(queue_.front().bytes);
      queue_.front().unsent = nullptr;
    }
    // The entry stays at the front during the write, so `send` finds a queue that is not empty and
    // cannot overtake it.
    Error err = write_(bytes);
    {
      std::lock_guard<std::mutex> guard(mu_);
      queuedBytes_ -= bytes.size();
      queue_.pop_front();
    }
    if (err) {
      fail(err);
      return;
    }
  }
}

void outbox::abandon(const Error& why) { fail(why, false); }

void outbox::fail(const Error& err, bool tell) {
  std::deque<pending> left;
  {
    std::lock_guard<std::mutex> guard(mu_);
    failedWith_ = err;
    flushing_ = false;
    left.swap(queue_);
    queuedBytes_ = 0;
  }
  for (auto& q : left) {
    if (!q.started && q.unsent) q.unsent(err);
  }
  if (tell && failed_) failed_(err);
}

}  // namespace tovra
