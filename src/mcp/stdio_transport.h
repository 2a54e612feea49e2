// The MCP transport on the standard streams, apart from what the messages mean: standard input
// cut into lines, each handed on in a buffer of its own; whole lines out on standard output,
// where the AI app's back-pressure holds only the writer, never whoever sends a message.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mcp/input_line.h"

namespace tovra {

class outbox;

class stdioTransport {
 public:
  // Lines go out to `outFd`; a pipe or a socket there is made not to wait for its reader.
  explicit stdioTransport(int outFd);
  ~stdioTransport();
  stdioTransport(const stdioTransport&) = delete;
  stdioTransport& operator=(const stdioTransport&) = delete;

  // Sends the parts and a line break as one line, never interleaved with another. The sender
  // never waits: what the reader does not take at once goes out, in order, from a pool thread.
  // `own`, when given, is the string behind one of the parts, which may be taken (moved) rather
  // than copied when the line has to wait. A failed write is dropped: the reader has gone.
  void send(const std::string_view* parts, size_t count, std::string* own = nullptr);
  // Waits until every line sent so far is out (or the writes failed); false when `limit`
  // passed first. Before the process ends.
  bool flush(std::chrono::steady_clock::duration limit);
  // True once a write failed: nothing more reaches the reader.
  bool failed() const;

  // The read loop: hands every line of `inFd` that holds more than blanks to `onLine`, in
  // order, on this thread; a last line without a line break counts too. Returns at the end of
  // the input with why: "EOF", or the read error's text.
  using lineFn = std::function<void(sharedLine line)>;
  static std::string readLines(int inFd, const lineFn& onLine);

 private:
  // Bytes handed to the outbox and bytes that went out, for `flush`.
  struct progress;
  std::shared_ptr<progress> progress_;
  std::shared_ptr<outbox> out_;
};

}  // namespace tovra
