// The one log function and the process start time: every line is "[tovra-mcp +Nms] " and the
// message, written whole to standard error and, in server mode, to the log file. Standard
// error can be handed to a sink that never holds a caller (the server's, in run/log_queue.h).
#pragma once

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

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

// Writes one whole line with a single write per destination, built in a buffer of this thread's;
// never fails towards its caller.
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

namespace detail {
// A piece of a joined line: at most how many bytes it writes, and writing them. A literal's
// length is known where the line is joined, so that its bytes are copied without a library call.
inline size_t pieceMost(std::string_view s) { return s.size(); }
template <size_t N>
size_t pieceMost(const char (&)[N]) {
  return N - 1;
}
inline size_t pieceMost(bool) { return 5; }
template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
size_t pieceMost(T) {
  return 20;
}
inline char* putPiece(char* out, std::string_view s) {
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}
template <size_t N>
char* putPiece(char* out, const char (&s)[N]) {
  std::memcpy(out, s, N - 1);
  return out + N - 1;
}
inline char* putPiece(char* out, bool b) {
  if (b) {
    std::memcpy(out, "true", 4);
    return out + 4;
  }
  std::memcpy(out, "false", 5);
  return out + 5;
}
template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
char* putPiece(char* out, T v) {
  return std::to_chars(out, out + 20, v).ptr;
}
}  // namespace detail

// The pieces one after another, texts as they are, numbers in decimal and truth values as "true"
// or "false" (as %v writes them), without reading a format: for a line logged on every call,
// where reading one costs more than the rest of the line. Joined on the stack when it is short.
template <typename... A>
void logJoin(const A&... pieces) {
  const size_t most = (detail::pieceMost(pieces) + ...);
  if (most <= 256) {
    char buf[256];
    char* out = buf;
    ((out = detail::putPiece(out, pieces)), ...);
    logLine(std::string_view(buf, static_cast<size_t>(out - buf)));
  } else {
    std::string buf(most, '\0');
    char* out = buf.data();
    ((out = detail::putPiece(out, pieces)), ...);
    logLine(std::string_view(buf.data(), static_cast<size_t>(out - buf.data())));
  }
}

// Logs the exception being handled (call it inside a catch block) as "what: its text", where
// nothing may be let out: a thread's or task's end, a scope's end. Never throws; a line that
// memory no longer allows is left out.
void logCaught(std::string_view what) noexcept;

}  // namespace tovra
