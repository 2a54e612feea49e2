// The one log function and the process start time: every line is "[tovra-mcp +Nms] " and the
// message, written whole to standard error and, in server mode, to the log file. Standard
// error can be handed to a sink that never holds a caller (the server's, in run/log_queue.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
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

// Where lines for standard error go instead of a plain write (see run/log_queue.h); null for
// the plain write. The sink gets the whole stamped line and must never wait for the reader.
using stderrSink = void (*)(const std::string& line);
void setStderrSink(stderrSink sink);

// The line as it is written: the stamp, the message and a newline.
std::string stamped(std::string_view message);

// Writes one whole line with a single write per destination; never fails towards its caller.
void logLine(std::string_view message);

// Formats the message straight into the line, in a buffer of this thread's: a log line costs
// no allocation once the thread has logged a line as long.
void logFormatted(std::string_view fmt, const formatArg* args, size_t count);

template <typename... A>
void logf(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    logFormatted(fmt, nullptr, 0);
  } else {
    const formatArg list[] = {formatArg(args)...};
    logFormatted(fmt, list, sizeof...(A));
  }
}

// The pieces one after another, each in its default form (as %v writes it), without reading a
// format: for a line logged on every call, where reading one costs more than the rest of the line.
void logJoined(const formatArg* pieces, size_t count);

template <typename... A>
void logJoin(const A&... pieces) {
  const formatArg list[] = {formatArg(pieces)...};
  logJoined(list, sizeof...(A));
}

// Logs the exception being handled (call it inside a catch block) as "what: its text", where
// nothing may be let out: a thread's or task's end, a scope's end. Never throws; a line that
// memory no longer allows is left out.
void logCaught(std::string_view what) noexcept;

}  // namespace tovra
