// The one log function and the process start time: every line is "[tovra-mcp +Nms] " and the
// message, written whole to standard error and, in server mode, to the log file. In server mode
// standard error never holds a caller: lines it does not take at once wait in a bounded queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/format.h"

namespace tovra {

// Notes the process start time; the first call wins. Called first thing in main.
void markProcessStart();
std::chrono::steady_clock::time_point processStart();
// Whole milliseconds since the process started, rounded towards zero.
int64_t sinceStartMs();

// Adds a file that every later line is also written to (an open descriptor; -1 for none).
void setLogFile(int fd);

// From now on no line waits for standard error's reader (server mode: an AI app that never
// reads it must not stop a call). A line goes out at once when standard error takes it; else
// it waits in a queue of at most `bound` bytes that a pool thread writes out. Lines past the
// bound are dropped and counted (and so is every line after them until the queue has drained);
// then one line says how many were dropped.
void logWithoutWaiting(size_t bound = size_t{256} << 10);
// Waits until the queued lines are out, or `limit` has passed (false then): before the end.
bool flushLog(std::chrono::steady_clock::duration limit);

// Writes one whole line with a single write per destination; never fails towards its caller.
void logLine(std::string_view message);

template <typename... A>
void logf(std::string_view fmt, const A&... args) {
  logLine(format(fmt, args...));
}

}  // namespace tovra
