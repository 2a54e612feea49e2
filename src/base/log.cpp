#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/files.h"
#include "base/pool.h"

namespace tovra {

namespace {
// Initialised during static initialisation, so lines logged before main still count from start.
const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
std::atomic<int> logFd{-1};

void writeAll(int fd, const std::string& s) {
  // One write call; a short write is not retried so that lines never interleave.
  ssize_t n = ::write(fd, s.data(), s.size());
  (void)n;
}

std::string stamped(std::string_view message) {
  std::string line = format("[tovra-mcp +%dms] ", sinceStartMs());
  line += message;
  line += '\n';
  return line;
}

// Standard error in server mode: what it does not take at once waits here, up to a bound.
struct errQueue {
  std::mutex mu;  // held while a line is tried without waiting, so that lines stay whole
  std::condition_variable drained;
  std::atomic<bool> on{false};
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
      std::lock_guard<std::mutex> guard(q.mu);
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
      std::lock_guard<std::mutex> guard(q.mu);
      q.broken = true;
    }
  }
}

// Writes a line to standard error without waiting, or queues it (or the rest of it).
void toStderr(const std::string& line) {
  errQueue& q = errQ();
  bool start = false;
  {
    std::lock_guard<std::mutex> guard(q.mu);
    if (q.broken) return;
    if (!q.draining && q.queued.empty()) {
      size_t wrote = 0;
      if (tryWrite(q, line, wrote)) {
        q.broken = true;
        return;
      }
      if (wrote == line.size()) return;
      // The rest of a line that went out in part always follows, so that lines stay whole.
      q.queued.append(line, wrote);
    } else if (q.dropped > 0 || q.queued.size() + line.size() > q.bound) {
      q.dropped++;
    } else {
      q.queued += line;
    }
    if (!q.draining && !q.queued.empty()) start = q.draining = true;
  }
  if (!start) return;
  // Without a thread the lines stay queued, and the next line tries again.
  if (defaultPool().run(drain)) {
    std::lock_guard<std::mutex> guard(q.mu);
    q.draining = false;
  }
}

}  // namespace

void markProcessStart() { (void)startTime; }

std::chrono::steady_clock::time_point processStart() { return startTime; }

int64_t sinceStartMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime).count();
}

void setLogFile(int fd) { logFd.store(fd); }

void logWithoutWaiting(size_t bound) {
  errQueue& q = errQ();
  struct stat st;
  bool stream = ::fstat(2, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  // Only a pipe or a socket is made not to wait: a terminal's open file is shared with the shell.
  if (stream) {
    int flags = ::fcntl(2, F_GETFL);
    if (flags >= 0) (void)::fcntl(2, F_SETFL, flags | O_NONBLOCK);
  }
  std::lock_guard<std::mutex> guard(q.mu);
  q.socket = stream && S_ISSOCK(st.st_mode);
  q.bound = bound;
  q.on.store(true);
}

bool flushLog(std::chrono::steady_clock::duration limit) {
  errQueue& q = errQ();
  std::unique_lock<std::mutex> lock(q.mu);
  return q.drained.wait_for(lock, limit, [&] { return !q.draining && (q.queued.empty() || q.broken); });
}

void logLine(std::string_view message) {
  std::string line = stamped(message);
  if (errQ().on.load(std::memory_order_acquire)) {
    toStderr(line);
  } else {
    writeAll(2, line);
  }
  int fd = logFd.load();
  if (fd >= 0) writeAll(fd, line);
}

}  // namespace tovra
