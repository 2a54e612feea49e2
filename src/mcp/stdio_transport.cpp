#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "base/error.h"
#include "base/part_list.h"
#include "os/fd_write.h"
#include "run/batch.h"
#include "run/outbox.h"

namespace tovra {

namespace {

constexpr size_t minRead = size_t{64} << 10;    // the first read of a message
constexpr size_t maxRead = size_t{1} << 20;     // reads of a long line

// The read loop's bytes: raw room that reads fill without its being cleared first. It grows by
// reallocation, which moves a large block's pages rather than copying its bytes where the system
// can, and only as far as a line needs; after a long line it starts again small.
class readBuffer {
 public:
  explicit readBuffer(size_t capacity) { restart(capacity, {}); }
  ~readBuffer() { std::free(data_); }
  readBuffer(const readBuffer&) = delete;
  readBuffer& operator=(const readBuffer&) = delete;

  char* data() { return data_; }
  size_t capacity() const { return capacity_; }
  // Whether it grew since it last started again.
  bool grown() const { return capacity_ > initial_; }
  // Room for at least `size` bytes, the bytes held so far kept; it at least doubles, so that
  // a line costs a few reallocations whatever its length.
  void reserve(size_t size) {
    if (size <= capacity_) return;
    size_t capacity = std::max(size, capacity_ * 2);
    void* p = std::realloc(data_, capacity);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
  }
  // Hands the room over (to be freed with std::free); the buffer holds nothing until it starts
  // again.
  char* release() {
    capacity_ = initial_ = 0;
    return std::exchange(data_, nullptr);
  }
  // New room of `capacity` bytes (more if `keep` needs it) that starts with `keep`, which may
  // lie in the old room; the old room is given back.
  void restart(size_t capacity, std::string_view keep) {
    size_t size = std::max(capacity, keep.size());
    char* p = static_cast<char*>(std::malloc(size));
    if (!p) throw std::bad_alloc();
    if (!keep.empty()) std::memcpy(p, keep.data(), keep.size());
    std::free(data_);
    data_ = p;
    capacity_ = initial_ = size;
  }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t initial_ = 0;
};

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// The AI app's pipe holds 64 KiB by default, so a long line crosses it in many small turns, each
// a wake-up on both sides. Once a line is long, the pipe grows to 1 MiB (what any process may
// ask for); not before, because a pipe's size counts against its user's limit on all pipes.
// Not a pipe, or a system without the call: nothing changes.
bool widenPipe(int fd) {
#ifdef F_SETPIPE_SZ
  (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
  (void)fd;
#endif
  return true;
}

// Whether the descriptor is a pipe or a socket, which then no longer waits for its reader. A
// terminal or a file is left as it is: a terminal's open file is shared with the shell.
bool makeNotWait(int fd, bool& socket) {
  struct stat st;
  socket = false;
  if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
  socket = S_ISSOCK(st.st_mode);
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

struct stdioTransport::progress {
  std::atomic<uint64_t> sent{0}, out{0};
  std::atomic<bool> failed{false}, watched{false};
  std::mutex mu;
  std::condition_variable changed;

  void wrote(size_t n) {
    out.fetch_add(n);
    wake();
  }
  void wake() {
    if (!watched.load()) return;
    std::lock_guard<std::mutex> guard(mu);
    changed.notify_all();
  }
};

stdioTransport::stdioTransport(int outFd) : progress_(std::make_shared<progress>()) {
  bool socket;
  makeNotWait(outFd, socket);
  out_ = outbox::make(
      [outFd, socket, p = progress_](const std::string_view* parts, size_t count, size_t& wrote) -> Error {
        int err = socket ? tryWriteParts(outFd, parts, count, wrote) : tryWritePartsToFile(outFd, parts, count, wrote);
        if (err) return Error::sys(err, "write", "standard output");
        p->wrote(wrote);
        return {};
      },
      [outFd, socket, p = progress_](std::string_view bytes) -> Error {
        int err = socket ? writeParts(outFd, &bytes, 1) : writePartsToFile(outFd, &bytes, 1);
        if (err) return Error::sys(err, "write", "standard output");
        p->wrote(bytes.size());
        return {};
      },
      [p = progress_](const Error&) {
        p->failed = true;
        p->wake();
      });
}

stdioTransport::~stdioTransport() = default;

void stdioTransport::send(const std::string_view* parts, size_t count, std::string* own) {
  partList line(count + 1);
  size_t n = 0, size = 1;
  for (size_t i = 0; i < count; i++) {
    line[n++] = parts[i];
    size += parts[i].size();
  }
  line[n++] = "\n";
  progress_->sent.fetch_add(size);
  // A failed write means the AI app has gone; the read loop ends at the end of its input.
  if (out_->send(line.data(), n, nullptr, own)) {
    progress_->failed = true;
    progress_->wake();
  }
}

bool stdioTransport::failed() const { return progress_->failed.load(); }

bool stdioTransport::flush(std::chrono::steady_clock::duration limit) {
  progress& p = *progress_;
  p.watched = true;
  std::unique_lock<std::mutex> lock(p.mu);
  return p.changed.wait_for(lock, limit, [&] { return p.failed.load() || p.out.load() >= p.sent.load(); });
}

std::string stdioTransport::readLines(int inFd, const lineFn& onLine) {
  // Bytes are read straight into a buffer that is never cleared first, and each line is copied
  // out of it once, into the buffer that then owns it. Unread bytes lie in [begin, filled); the
  // search for a line break goes on from `scanned`, so every byte is searched once however many
  // reads a line takes.
  readBuffer buf(minRead);
  size_t begin = 0, filled = 0, scanned = 0;
  bool widened = false;
  auto handle = [&](size_t end) {
    std::string_view bytes(buf.data() + begin, end - begin);
    begin = end;
    if (blank(bytes)) return;
    sharedLine line;
    // A long line keeps the room it was read into rather than being copied out of it; a line
    // that lies in room grown for a longer one is copied, so that it holds no more than it needs.
    const bool adopt = buf.grown() && bytes.size() >= buf.capacity() / 4;
    char* room = adopt ? buf.release() : nullptr;
    line = adopt ? adoptLine(room, bytes) : copyLine(bytes);
    // A long line's room goes before the line is handled.
    if (adopt || buf.grown()) {
      const char* rest = adopt ? room + begin : buf.data() + begin;
      buf.restart(minRead, {rest, filled - begin});
      filled -= begin;
      scanned -= begin;
      begin = 0;
    }
    onLine(std::move(line));
  };
  for (;;) {
    {
      // What the lines of one read send (answers, requests to the engine) goes out together.
      batch::scope gather;
      while (const void* nl = memchr(buf.data() + scanned, '\n', filled - scanned)) {
        scanned = static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
        handle(scanned);
      }
      scanned = filled;
    }
    if (begin == filled) {
      begin = scanned = filled = 0;
      // What a long line left behind is all handled: the room goes back to its first size.
      if (buf.capacity() > minRead) buf.restart(minRead, {});
    } else if (begin > 0) {
      // Only a partial line is left, begun in the last read: it moves to the front, where the
      // next read continues it.
      std::memmove(buf.data(), buf.data() + begin, filled - begin);
      filled -= begin;
      scanned = filled;
      begin = 0;
    }
    // Reads grow with the line being read, so that a short message costs little and a long one
    // few system calls.
    size_t want = std::clamp(filled, minRead, maxRead);
    if (want == maxRead && !widened) widened = widenPipe(inFd);
    buf.reserve(filled + want);
    ssize_t n = ::read(inFd, buf.data() + filled, buf.capacity() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard input shares its open file with standard output (one socket for both), which
      // was made not to wait: the reader waits here instead.
      pollfd p{inFd, POLLIN, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    if (n > 0) {
      filled += static_cast<size_t>(n);
      continue;
    }
    std::string why = n == 0 ? "EOF" : Error::sys(errno, "read", "/dev/stdin").text();
    // A last line without a line break still counts.
    if (filled > begin) handle(filled);
    return why;
  }
}

}  // namespace tovra
