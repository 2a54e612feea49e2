/*
 * Moves bytes over two non-blocking descriptors, or one socket used both ways. Sending queues
 * shared strings and writes what fits at once; pump polls, writes the rest and reads into one
 * growing buffer, from which takeLine and takeFrame cut messages as views. Such a view must be
 * used before the next pump or flush, since reading may move or reallocate the buffer. After pump
 * returns false, complete messages already read can still be taken.
 */
#include "conduit.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The free space guaranteed before each read.
constexpr size_t readRoom = 256 * 1024;

}  // namespace

conduit::conduit(int in, int out) : in_(in), out_(out), buf_(readRoom) {
  nonBlocking(in_);
  if (out_ != in_) nonBlocking(out_);
}

conduit::~conduit() {
  closeOutput();
  if (in_ >= 0) ::close(in_);
}

void conduit::send(std::string bytes) { send(std::make_shared<const std::string>(std::move(bytes))); }

void conduit::send(std::shared_ptr<const std::string> bytes) {
  if (out_ < 0 || bytes->empty()) return;
  queue_.push_back({std::move(bytes), 0});
  // With earlier pieces still waiting, the descriptor was full, so pump continues once it is
  // writable.
  if (queue_.size() == 1) writeSome();  // at once, as a client writes a request
}

// Drops whatever is still queued, so call flush first if it must arrive. A shared socket is only
// shut down for writing: reading goes on, and the destructor closes it once.
void conduit::closeOutput() {
  queue_.clear();
  if (out_ < 0) return;
  if (out_ == in_) ::shutdown(out_, SHUT_WR);
  else ::close(out_);
  out_ = -1;
}

void conduit::writeSome() {
  while (!queue_.empty() && out_ >= 0) {
    iovec parts[64];
    int n = 0;
    // Gathers up to 64 pieces into one system call; the first may be partly written already, hence
    // the offset by done.
    for (auto it = queue_.begin(); it != queue_.end() && n < 64; ++it, ++n) {
      parts[n].iov_base = const_cast<char*>(it->bytes->data() + it->done);
      parts[n].iov_len = it->bytes->size() - it->done;
    }
    ssize_t wrote = ::writev(out_, parts, n);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ended_ = true;  // the other end is gone
        queue_.clear();
      }
      return;
    }
    // Settles the written count against the queue. With pieces of 100 and 50 bytes and 120
    // written, the first is popped and the second keeps done = 20.
    auto left = static_cast<size_t>(wrote);
    while (left > 0) {
      piece& p = queue_.front();
      size_t rest = p.bytes->size() - p.done;
      if (left < rest) {
        p.done += left;
        break;
      }
      left -= rest;
      queue_.pop_front();
    }
  }
}

// Reads until the descriptor would block, so one wakeup drains all that has arrived.
void conduit::readSome() {
  for (;;) {
    if (buf_.size() - end_ < readRoom) {
      // Taken bytes at the front are reclaimed before the buffer grows. scanned_ needs no change,
      // as it counts from the start of the held bytes.
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (buf_.size() - end_ < readRoom) buf_.resize(std::max(buf_.size() * 2, end_ + readRoom));
    }
    ssize_t got = ::read(in_, buf_.data() + end_, buf_.size() - end_);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended_ = true;
    return;
  }
}

// Waits at most ms for one round of events. A timeout or an interrupted poll still returns true;
// false means the connection has ended.
bool conduit::pump(int ms) {
  if (ended_) return false;
  pollfd fds[2];
  int n = 0;
  short inEvents = POLLIN;
  if (out_ >= 0 && !queue_.empty()) {
    // A shared socket gets one entry asking for both events.
    if (out_ == in_) inEvents |= POLLOUT;
    else fds[n++] = {out_, POLLOUT, 0};
  }
  fds[n++] = {in_, inEvents, 0};
  int ready = ::poll(fds, n, ms);
  if (ready < 0 && errno != EINTR) {
    ended_ = true;
    return false;
  }
  for (int i = 0; i < n && ready > 0; i++) {
    if (fds[i].revents & POLLOUT) writeSome();
    // A hangup also leads to a read, which collects the remaining bytes before it meets the end.
    if (fds[i].fd == in_ && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) readSome();
  }
  return !ended_;
}

bool conduit::flush(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!queue_.empty()) {
    // The remaining time is recomputed each round, so incoming data can't stretch the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return false;
  }
  return true;
}

void conduit::consume(size_t n) {
  begin_ += n;
  scanned_ = 0;
  // Rewinding an empty buffer saves a later memmove. The bytes themselves stay put, so a view just
  // cut remains readable.
  if (begin_ == end_) begin_ = end_ = 0;
}

bool conduit::takeLine(std::string_view& line) {
  std::string_view h = held();
  const void* nl = std::memchr(h.data() + scanned_, '\n', h.size() - scanned_);
  if (!nl) {
    // Remembers that these bytes hold no newline, so a long line arriving in parts isn't searched
    // from its start each time.
    scanned_ = h.size();
    return false;
  }
  size_t len = static_cast<size_t>(static_cast<const char*>(nl) - h.data());
  line = h.substr(0, len);
  consume(len + 1);
  return true;
}

// Returns false with bad unset while the header block or body is incomplete. Without a usable
// length it sets bad and consumes nothing.
bool conduit::takeFrame(std::string_view& body, bool& bad) {
  bad = false;
  std::string_view h = held();
  size_t end = h.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  long long length = -1;
  for (size_t at = 0; at < end;) {
    size_t eol = h.find("\r\n", at);
    std::string_view header = h.substr(at, eol - at);
    size_t colon = header.find(':');
    // The comparison covers only colon characters, so a header named "Content" would match without
    // the test for the full 14.
    if (colon != std::string_view::npos && strncasecmp(header.data(), "content-length", colon) == 0 && colon == 14) {
      length = std::strtoll(std::string(header.substr(colon + 1)).c_str(), nullptr, 10);
    }
    at = eol + 2;
  }
  if (length < 0) {
    bad = true;
    return false;
  }
  if (h.size() - end - 4 < static_cast<size_t>(length)) return false;
  body = h.substr(end + 4, static_cast<size_t>(length));
  consume(end + 4 + static_cast<size_t>(length));
  return true;
}

}  // namespace bench
