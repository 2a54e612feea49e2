// The byte stream under an engine connection (a connected socket) and the buffered reader that
// frames are read from, with a bound on the length of one line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovra {

// The error a read gives at the end of the stream, and a short body at an early end.
extern const Error::constant errEOF;            // "EOF"
extern const Error::constant errUnexpectedEOF;  // "unexpected EOF"

// A readable, writable, closable stream of bytes. `close` may be called from any thread while
// another thread is blocked in `read` or `write`: that call then ends (with EOF or an error).
class byteStream {
 public:
  virtual ~byteStream() = default;
  // Reads up to `size` bytes; gives the count read, or errEOF at the end of the stream.
  virtual Error read(char* buf, size_t size, size_t& got) = 0;
  // Writes all of `data`.
  virtual Error write(std::string_view data) = 0;
  // Writes the parts as one run of bytes; streams over a descriptor do it without joining them.
  virtual Error writeParts(const std::string_view* parts, size_t count);
  // Writes what the stream takes now without waiting for its reader; `wrote` gets the count.
  // Streams that cannot tell write everything, waiting as `writeParts` does.
  virtual Error tryWriteParts(const std::string_view* parts, size_t count, size_t& wrote);
  // Ends the stream both ways; later reads give EOF and later writes fail. Safe to repeat.
  virtual void close() = 0;
};

// A stream over a descriptor (a connected socket, or a pipe), which it owns and closes when
// destroyed. Writes never raise SIGPIPE on a socket; a peer that went away gives an error instead.
class fdStream : public byteStream {
 public:
  explicit fdStream(int fd);
  ~fdStream() override;
  fdStream(const fdStream&) = delete;
  fdStream& operator=(const fdStream&) = delete;

  Error read(char* buf, size_t size, size_t& got) override;
  Error write(std::string_view data) override;
  Error writeParts(const std::string_view* parts, size_t count) override;
  Error tryWriteParts(const std::string_view* parts, size_t count, size_t& wrote) override;
  void close() override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Buffered reading over a stream: whole lines up to a bound, and exact byte counts.
class bufReader {
 public:
  bufReader(byteStream& in, size_t bufferSize);

  // Reads up to and including the next LF into `line`. A line that grows past `maxLine` bytes
  // gives errLongLine. The end of the stream gives errEOF (also after a partial line, which is
  // then left in `line`); a read error is given as it came.
  Error readLine(std::string& line, size_t maxLine);
  // The same as a view that stays valid until the next read: into the buffer when the whole line
  // lies there, so that it is not copied, else into a line that the reader keeps.
  Error readLine(std::string_view& line, size_t maxLine);
  // Reads exactly n bytes; the end of the stream before that gives errUnexpectedEOF (errEOF when
  // nothing at all could be read).
  Error readFull(size_t n, std::string& out);
  // What the buffer holds now, read from the stream but not yet taken; `skip` takes the first
  // n bytes of it.
  std::string_view buffered() const { return std::string_view(buf_.get() + start_, end_ - start_); }
  void skip(size_t n) { start_ += std::min(n, end_ - start_); }
  // Reads what the stream has now into the buffer (at least a byte, unless it gives an error).
  Error fill();

 private:
  byteStream& in_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::string line_;  // a line that did not lie whole in the buffer
};

// The error readLine gives for a line over its bound.
extern const Error::constant errLongLine;  // "line too long"

}  // namespace tovra
