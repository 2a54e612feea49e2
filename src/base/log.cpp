#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <string>

namespace tovra {

namespace {
// Initialised during static initialisation, so lines logged before main still count from start.
const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
std::atomic<int> logFd{-1};
std::atomic<stderrSink> errSink{nullptr};

void writeAll(int fd, const std::string& s) {
  // One write call; a short write is not retried so that lines never interleave.
  ssize_t n = ::write(fd, s.data(), s.size());
  (void)n;
}

}  // namespace

namespace {

// "[tovra-mcp +%dms] ", written without reading a format.
void stampTo(std::string& line) {
  static constexpr std::string_view head = "[tovra-mcp +", tail = "ms] ";
  char buf[head.size() + 24 + tail.size()];
  std::memcpy(buf, head.data(), head.size());
  char* end = std::to_chars(buf + head.size(), buf + head.size() + 24, sinceStartMs()).ptr;
  std::memcpy(end, tail.data(), tail.size());
  line.append(buf, static_cast<size_t>(end + tail.size() - buf));
}

void writeLine(const std::string& line) {
  stderrSink sink = errSink.load(std::memory_order_acquire);
  if (sink) {
    sink(line);
  } else {
    writeAll(2, line);
  }
  int fd = logFd.load();
  if (fd >= 0) writeAll(fd, line);
}

}  // namespace

std::string stamped(std::string_view message) {
  std::string line;
  stampTo(line);
  line += message;
  line += '\n';
  return line;
}

void markProcessStart() { (void)startTime; }

std::chrono::steady_clock::time_point processStart() { return startTime; }

int64_t sinceStartMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime).count();
}

void setLogFile(int fd) { logFd.store(fd); }

void setStderrSink(stderrSink sink) { errSink.store(sink, std::memory_order_release); }

namespace {

// Writes the line that `fill` appends after the stamp, in a buffer of this thread's.
template <typename F>
void logBuilt(F&& fill) {
  thread_local std::string buffer;
  thread_local bool busy = false;
  // A line logged while this thread writes one (from inside a sink) gets a buffer of its own.
  std::string own;
  struct claim {
    bool mine;
    explicit claim(bool free) : mine(free) { busy = true; }
    ~claim() {
      if (mine) busy = false;
    }
  } held(!busy);
  std::string& line = held.mine ? buffer : own;
  line.clear();
  stampTo(line);
  fill(line);
  line += '\n';
  writeLine(line);
  // A rare long line does not stay with the thread.
  if (line.capacity() > 4096) std::string().swap(line);
}

}  // namespace

void logLine(std::string_view message) {
  logBuilt([&](std::string& line) { line += message; });
}

void logFormatted(std::string_view fmt, const formatArg* args, size_t count) {
  logBuilt([&](std::string& line) { vformatTo(line, fmt, args, count); });
}

void logCaught(std::string_view what) noexcept {
  Error why = caughtError();
  try {
    logf("%s: %v", what, why);
  } catch (...) {
    // Nothing is left to log with; the caller goes on.
  }
}

}  // namespace tovra
