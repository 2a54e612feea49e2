#include "engine/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fault.h"
#include "os/fd_write.h"
#include "run/batch.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // systems without it set SO_NOSIGPIPE on the socket instead
#endif

namespace tovra {

// The fixed errors are never destroyed: detached reading tasks may still hold errors that wrap
// them while the process ends.
constinit const Error::constant errEOF("EOF");
constinit const Error::constant errUnexpectedEOF("unexpected EOF");
constinit const Error::constant errLongLine("line too long");

fdStream::fdStream(int fd) : fd_(fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

fdStream::~fdStream() {
  if (fd_ >= 0) ::close(fd_);
}

Error fdStream::read(char* buf, size_t size, size_t& got) {
  got = 0;
  if (fault::now(fault::kind::read)) return Error::sys(EIO, "read");
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n > 0) {
      got = static_cast<size_t>(n);
      return {};
    }
    if (n == 0) return errEOF;
    if (errno == EINTR) continue;
    return Error::sys(errno, "read");
  }
}

Error byteStream::writeParts(const std::string_view* parts, size_t count) {
  std::string joined;
  for (size_t i = 0; i < count; i++) joined += parts[i];
  return write(joined);
}

Error byteStream::tryWriteParts(const std::string_view* parts, size_t count, size_t& wrote) {
  wrote = 0;
  if (Error err = writeParts(parts, count)) return err;
  for (size_t i = 0; i < count; i++) wrote += parts[i].size();
  return {};
}

Error fdStream::tryWriteParts(const std::string_view* parts, size_t count, size_t& wrote) {
  if (int err = tovra::tryWriteParts(fd_, parts, count, wrote)) return Error::sys(err, "write");
  return {};
}

Error fdStream::writeParts(const std::string_view* parts, size_t count) {
  if (int err = tovra::writeParts(fd_, parts, count)) return Error::sys(err, "write");
  return {};
}

Error fdStream::write(std::string_view data) {
  if (fault::now(fault::kind::write)) return Error::sys(EIO, "write");
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::sys(errno, "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Shutting the socket down (rather than closing the descriptor) wakes a reader blocked on
// another thread and keeps the descriptor number from being reused while that thread holds it.
void fdStream::close() { ::shutdown(fd_, SHUT_RDWR); }

bufReader::bufReader(byteStream& in, size_t bufferSize)
    : in_(in), buf_(new char[bufferSize]), cap_(bufferSize) {}

Error bufReader::fill() {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == cap_ && start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  size_t got = 0;
  // Whatever this thread gathered to send goes out before it waits for more to read.
  batch::flushNow();
  Error err = in_.read(buf_.get() + end_, cap_ - end_, got);
  end_ += got;
  return err;
}

Error bufReader::readLine(std::string& line, size_t maxLine) {
  line.clear();
  for (;;) {
    if (start_ < end_) {
      const char* begin = buf_.get() + start_;
      const void* lf = std::memchr(begin, '\n', end_ - start_);
      size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - begin) + 1 : end_ - start_;
      if (line.size() + take > maxLine) {
        // Keep the over-long line out of memory: drop what was gathered.
        line.clear();
        return errLongLine;
      }
      line.append(begin, take);
      start_ += take;
      if (lf) return {};
    }
    if (Error err = fill()) {
      if (start_ < end_) continue;  // data that came with the error is used first
      return err;
    }
  }
}

Error bufReader::readLine(std::string_view& line, size_t maxLine) {
  if (start_ < end_) {
    const char* begin = buf_.get() + start_;
    if (const void* lf = std::memchr(begin, '\n', end_ - start_)) {
      size_t take = static_cast<size_t>(static_cast<const char*>(lf) - begin) + 1;
      if (take <= maxLine) {
        start_ += take;
        line = std::string_view(begin, take);
        return {};
      }
    }
  }
  Error err = readLine(line_, maxLine);
  line = line_;
  return err;
}

Error bufReader::readFull(size_t n, std::string& out) {
  out.clear();
  out.reserve(std::min(n, size_t{1} << 20));  // a length is a claim until the bytes come
  while (out.size() < n) {
    if (start_ < end_) {
      size_t take = std::min(n - out.size(), end_ - start_);
      out.append(buf_.get() + start_, take);
      start_ += take;
      continue;
    }
    if (Error err = fill()) {
      if (start_ < end_) continue;
      if (err.is(errEOF)) return out.empty() ? errEOF : errUnexpectedEOF;
      return err;
    }
  }
  return {};
}

}  // namespace tovra
