#include "run/log_queue.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "os/fd_write.h"
#include "run/batch.h"
#include "run/mutex.h"
#include "run/pool.h"

namespace tovra {

namespace {

// Standard error in server mode: what it does not take at once waits here, up to a bound.
struct errQueue {
  mutex mu;  // held while a line is tried without waiting, so that lines stay whole
  std::condition_variable_any drained;
  bool socket = false;
  bool broken = false;  // a write failed: the reader has gone
  size_t bound = 0;
  std::string queued;
  int64_t dropped = 0;
  bool draining = false;  // a pool thread writes the queue out
};
errQueue& errQ() {
  static errQueue* q = new errQueue;  // never destroyed: its pool thread may outlive main
  return *q;
}

int tryWrite(errQueue& q, std::string_view bytes, size_t& wrote) {
  return q.socket ? tryWriteParts(2, &bytes, 1, wrote) : tryWritePartsToFile(2, &bytes, 1, wrote);
}

void drain() {
  errQueue& q = errQ();
  for (;;) {
    std::string out;
    {
      std::lock_guard<mutex> guard(q.mu);
      if (q.queued.empty() && q.dropped > 0 && !q.broken) {
        q.queued = stamped(format("dropped %d log lines: standard error was not read", q.dropped));
        q.dropped = 0;
      }
      if (q.queued.empty() || q.broken) {
        q.queued.clear();
        q.draining = false;
        q.drained.notify_all();
        return;
      }
      out.swap(q.queued);
    }
    std::string_view part = out;
    int err = q.socket ? writeParts(2, &part, 1) : writePartsToFile(2, &part, 1);
    if (err) {
      std::lock_guard<mutex> guard(q.mu);
      q.broken = true;
    }
  }
}

// Writes a line to standard error without waiting, or queues it (or the rest of it).
void toStderrNow(std::string_view line) {
  errQueue& q = errQ();
  bool start = false;
  {
    std::lock_guard<mutex> guard(q.mu);
    if (q.broken) return;
    if (!q.draining && q.queued.empty()) {
      size_t wrote = 0;
      if (tryWrite(q, line, wrote)) {
        q.broken = true;
        return;
      }
      if (wrote == line.size()) return;
      // The rest of a line that went out in part always follows, so that lines stay whole.
      q.queued.append(line.substr(wrote));
    } else {
      // Line by line (gathered lines come several at a time): each one that finds no room is
      // counted, and so is every line after it.
      while (!line.empty()) {
        size_t nl = line.find('\n');
        size_t n = nl == std::string_view::npos ? line.size() : nl + 1;
        if (q.dropped > 0 || q.queued.size() + n > q.bound) {
          q.dropped++;
        } else {
          q.queued.append(line.substr(0, n));
        }
        line.remove_prefix(n);
      }
    }
    if (!q.draining && !q.queued.empty()) start = q.draining = true;
  }
  if (!start) return;
  // Without a thread the lines stay queued, and the next line tries again.
  if (defaultPool().run(drain)) {
    std::lock_guard<mutex> guard(q.mu);
    q.draining = false;
  }
}

// Lines logged while this thread gathers its messages (run/batch.h), written when they go: a
// call's answer leaves before the line that logs it, and the lines of one batch take one write.
std::shared_ptr<std::string>& gatheredLines() {
  thread_local std::shared_ptr<std::string> lines = std::make_shared<std::string>();
  return lines;
}

void writeGathered(void* owner) {
  std::string& lines = *static_cast<std::string*>(owner);
  if (lines.empty()) return;
  toStderrNow(lines);
  lines.clear();
  // A rare burst does not stay with the thread.
  if (lines.capacity() > (size_t{64} << 10)) std::string().swap(lines);
}

void toStderr(const std::string& line) {
  if (batch::open()) {
    std::shared_ptr<std::string>& lines = gatheredLines();
    batch::atEnd(lines, writeGathered);  // before the line is kept: memory running out keeps nothing
    lines->append(line);
    return;
  }
  toStderrNow(line);
}

}  // namespace

void logWithoutWaiting(size_t bound) {
  errQueue& q = errQ();
  struct stat st;
  bool stream = ::fstat(2, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  // Only a pipe or a socket is made not to wait: a terminal's open file is shared with the shell.
  if (stream) {
    int flags = ::fcntl(2, F_GETFL);
    if (flags >= 0) (void)::fcntl(2, F_SETFL, flags | O_NONBLOCK);
  }
  {
    std::lock_guard<mutex> guard(q.mu);
    q.socket = stream && S_ISSOCK(st.st_mode);
    q.bound = bound;
  }
  setStderrSink(toStderr);
}

bool flushLog(std::chrono::steady_clock::duration limit) {
  errQueue& q = errQ();
  std::unique_lock<mutex> lock(q.mu);
  return q.drained.wait_for(lock, limit, [&] { return !q.draining && (q.queued.empty() || q.broken); });
}

}  // namespace tovra
