#include "run/outbox.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "base/part_list.h"
#include "run/batch.h"
#include "run/kept_bytes.h"
#include "run/pool.h"

namespace tovra {

namespace {

// The first and the last sizeof(W) bytes of n (at least that many), which may overlap.
template <typename W>
void copyEnds(char* to, const char* from, size_t n) {
  W first, last;
  std::memcpy(&first, from, sizeof(W));
  std::memcpy(&last, from + n - sizeof(W), sizeof(W));
  std::memcpy(to, &first, sizeof(W));
  std::memcpy(to + n - sizeof(W), &last, sizeof(W));
}

// Copies one part of a message; the many short ones (a frame's header, a closing brace) without
// a call: two word copies that may overlap, or up to three bytes.
char* putPart(char* to, std::string_view part) {
  const char* from = part.data();
  const size_t n = part.size();
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    copyEnds<uint64_t>(to, from, n);
  } else if (n >= 4) {
    copyEnds<uint32_t>(to, from, n);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
  return to + n;
}

}  // namespace

std::shared_ptr<outbox> outbox::make(tryWriteFn tryWrite, writeFn write, failedFn failed) {
  return std::shared_ptr<outbox>(new outbox(std::move(tryWrite), std::move(write), std::move(failed)));
}

size_t outbox::queued() {
  std::lock_guard<mutex> guard(mu_);
  return queuedBytes_ + gathered_.size();
}

Error outbox::send(const std::string_view* parts, size_t count, unsentFn unsent, std::string* own) {
  size_t size = 0;
  for (size_t i = 0; i < count; i++) size += parts[i].size();
  // A large message gains nothing from waiting for others and would only be copied.
  const bool gather = batch::open() && size <= gatherLimit;
  // The flush is asked for before anything is gathered, and room is made before the message is
  // copied in: when memory runs out, the message is wholly out of the batch, never torn.
  if (gather) batch::atEnd(shared_from_this(), [](void* self) { static_cast<outbox*>(self)->sendGathered(); });
  std::unique_lock<mutex> lock(mu_);
  if (failedWith_) return failedWith_;
  if (gather) {
    // Gathered in order with what other threads gather; whoever sends next takes it along.
    if (unsent) gatheredUnsent_.reserve(gatheredUnsent_.size() + 1);
    size_t at = gathered_.size();
    gathered_.resize(at + size);  // kept room: a short clear, then one copy per part
    char* to = gathered_.data() + at;
    for (size_t i = 0; i < count; i++) to = putPart(to, parts[i]);
    if (unsent) gatheredUnsent_.push_back(std::move(unsent));
    return {};
  }
  return sendNow(lock, parts, count, std::move(unsent), own);
}

void outbox::sendGathered() {
  std::unique_lock<mutex> lock(mu_);
  if (gathered_.empty() || failedWith_) return;
  Error err;
  if (queue_.empty()) {
    // The usual flush: what was gathered alone, to a stream that takes it at once. It goes as it
    // lies, and its room stays for the next gathering.
    std::string_view all = gathered_;
    size_t wrote = 0;
    err = tryWrite_(&all, 1, wrote);
    if (err) {
      // As in sendNow: the gathered messages hear it when the owner abandons the outbox.
      failedWith_ = err;
      gathered_.clear();
    } else if (wrote == all.size()) {
      gatheredUnsent_.clear();
      if (gathered_.capacity() > gatherLimit) gathered_ = std::string();
      gathered_.clear();
      return;
    } else {
      // Part of it went out: the rest waits its turn.
      err = sendNow(lock, nullptr, 0, nullptr, nullptr, &wrote);
    }
  } else {
    err = sendNow(lock, nullptr, 0, nullptr, nullptr);
  }
  if (lock.owns_lock()) lock.unlock();
  if (err && failed_) failed_(err);
}

Error outbox::sendNow(std::unique_lock<mutex>& lock, const std::string_view* parts, size_t count, unsentFn unsent,
                      std::string* own, const size_t* wroteGathered) {
  // A write of what was gathered alone may have been tried already, and taken part of it.
  size_t wrote = wroteGathered ? *wroteGathered : 0;
  bool tried = wroteGathered != nullptr;
  // What was gathered goes first, in one write with this message. The buffers it leaves behind
  // take the room kept from the last write, so that gathering in steady state allocates nothing.
  std::string before;
  before.swap(gathered_);
  gathered_.swap(spareText_);
  std::vector<unsentFn> waiting;
  waiting.swap(gatheredUnsent_);
  gatheredUnsent_.swap(spareUnsent_);
  auto keepRoom = [&] {
    before.clear();
    waiting.clear();
    // An empty string still has its inline room: the larger buffer is the one worth keeping.
    if (before.capacity() <= gatherLimit && spareText_.capacity() < before.capacity()) spareText_.swap(before);
    if (spareUnsent_.capacity() == 0) spareUnsent_.swap(waiting);
  };
  // When memory runs out before any of it went out, the gathered messages are put back as they
  // were, for the next send to take along.
  auto putBack = [&] {
    gathered_.swap(before);
    spareText_.swap(before);
    gatheredUnsent_.swap(waiting);
    spareUnsent_.swap(waiting);
  };
  // Every part goes, however many.
  std::optional<partList> listed;
  try {
    listed.emplace(count + 1);
  } catch (const std::exception&) {
    putBack();
    throw;
  }
  partList& all = *listed;
  size_t n = 0;
  if (!before.empty()) all[n++] = before;
  for (size_t i = 0; i < count; i++) all[n++] = parts[i];
  size_t total = 0;
  for (size_t i = 0; i < n; i++) total += all[i].size();

  if (!tried && queue_.empty()) {
    tried = true;
    if (Error err = tryWrite_(all.data(), n, wrote)) {
      // Nothing more goes out. The gathered messages hear it when the owner, told of the
      // failure, abandons the outbox: by then it counts the stream as closed, so that those who
      // hear may at once try again elsewhere.
      failedWith_ = err;
      gatheredUnsent_ = std::move(waiting);
      return err;
    }
    if (wrote == total) {
      keepRoom();
      return {};
    }
  }
  // The stream is slow: the rest waits its turn. Room is made for all of it before anything is
  // moved in, so that memory running out leaves every part where it was.
  try {
    pending& p = queue_.emplace_back();
    try {
      p.pieces.reserve(n);
      p.unsent.reserve(waiting.size() + (unsent ? 1 : 0));
      size_t skip = wrote;
      size_t ownAt = SIZE_MAX, ownCut = 0;
      for (size_t i = 0; i < n; i++) {
        size_t cut = std::min(skip, all[i].size());
        skip -= cut;
        if (cut == all[i].size()) continue;
        std::string_view rest = all[i].substr(cut);
        if (own && all[i].data() == own->data() && all[i].size() == own->size()) {
          // The part the sender hands over is moved in below, not copied: it may be most of a
          // large message.
          ownAt = p.pieces.size();
          ownCut = cut;
          p.pieces.emplace_back();
        } else if (std::shared_ptr<const void> owner = rest.size() > gatherLimit ? keptBytes::ownerOf(rest) : nullptr) {
          p.pieces.push_back({{}, 0, std::move(owner), rest});
        } else if (!p.pieces.empty() && p.pieces.size() - 1 != ownAt && !p.pieces.back().owner &&
                   p.pieces.back().text.size() < gatherLimit) {
          p.pieces.back().text.append(rest);
        } else {
          p.pieces.push_back({std::string(rest), 0, nullptr, {}});
        }
      }
      if (ownAt != SIZE_MAX) {
        p.pieces[ownAt].text = std::move(*own);
        p.pieces[ownAt].from = ownCut;
      }
      p.started = wrote > 0;
      for (auto& u : waiting) p.unsent.push_back(std::move(u));
      if (unsent) p.unsent.push_back(std::move(unsent));
      for (const auto& piece : p.pieces) p.size += piece.rest().size();
    } catch (...) {
      queue_.pop_back();
      throw;
    }
  } catch (const std::exception&) {
    if (!tried) {
      // Nothing of it went out, behind the messages queued before it.
      putBack();
      throw;
    }
    // Part of the line may be out already, and no other is queued: the rest goes out now,
    // waiting for the stream, rather than leave the line torn.
    Error err;
    size_t skip = wrote;
    for (size_t i = 0; i < n && !err; i++) {
      size_t cut = std::min(skip, all[i].size());
      skip -= cut;
      if (cut < all[i].size()) err = write_(all[i].substr(cut));
    }
    keepRoom();
    if (err) {
      lock.unlock();
      fail(err);
    }
    return {};
  }
  queuedBytes_ += queue_.back().size;
  if (flushing_) return {};
  flushing_ = true;
  lock.unlock();
  // Nobody can write the queue out without a thread: the stream counts as failed from here.
  Error err;
  try {
    err = defaultPool().run([self = shared_from_this()] { self->flush(); });
  } catch (const std::exception&) {
    err = caughtError();
  }
  if (err) fail(err);
  return {};
}

void outbox::flush() {
  for (;;) {
    std::vector<piece> pieces;
    size_t size = 0;
    bool drained = false, gathered = false;
    {
      std::lock_guard<mutex> guard(mu_);
      if (queue_.empty()) {
        flushing_ = false;
        drained = true;
        gathered = !gathered_.empty();
      } else {
        queue_.front().started = true;
        queue_.front().unsent.clear();
        pieces = std::move(queue_.front().pieces);
        size = queue_.front().size;
      }
    }
    if (drained) {
      // Messages put back when memory ran out behind the queue go now rather than wait for a
      // send that may never come; those of a batch still open only go sooner.
      if (gathered) sendGathered();
      return;
    }
    Error err;
    for (const auto& p : pieces) {
      err = write_(p.rest());
      if (err) break;
    }
    {
      std::lock_guard<mutex> guard(mu_);
      // The owner may have abandoned the outbox during the write: the queue is gone then.
      if (failedWith_) return;
      queuedBytes_ -= size;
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
  std::vector<unsentFn> gathered;
  {
    std::lock_guard<mutex> guard(mu_);
    failedWith_ = err;
    flushing_ = false;
    left.swap(queue_);
    queuedBytes_ = 0;
    gathered.swap(gatheredUnsent_);
    gathered_.clear();
  }
  for (auto& q : left) {
    if (q.started) continue;
    for (auto& u : q.unsent) u(err);
  }
  for (auto& u : gathered) u(err);
  if (tell && failed_) failed_(err);
}

}  // namespace tovra
