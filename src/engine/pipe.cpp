/*
 * Opens a client stream to a Unix domain socket within a time limit. The path is checked before a
 * descriptor exists; the connect then runs non-blocking, so that one deadline bounds both retries
 * and polling. The caller's stream is set only after every step succeeded and stays null on
 * failure.
 */
#include "engine/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "base/fault.h"

namespace tovra {

// One byte is kept for the terminating NUL: a 108-byte `sun_path` allows 107.
size_t maxSocketPath() { return sizeof(sockaddr_un::sun_path) - 1; }

Error dialPipe(std::string_view path, steadyClock::duration timeout, std::shared_ptr<byteStream>& out) {
  out.reset();
  steadyClock::time_point deadline = steadyClock::now() + timeout;
  // An embedded NUL would cut the path short, or, in front, name a Linux abstract socket.
  if (path.empty() || path.size() > maxSocketPath() || path.find('\0') != std::string_view::npos) {
    return Error::sys(EINVAL, "dial unix", path);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  if (fault::now(fault::kind::connect)) return Error::sys(ECONNREFUSED, "dial unix", path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return Error::sys(errno, "dial unix", path);
  // Taking `err` by value saves errno before close() can change it.
  auto failWith = [&](int err) {
    ::close(fd);
    return Error::sys(err, "dial unix", path);
  };
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return failWith(errno);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return failWith(errno);

  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // The listener's backlog is full: try again until the time is up.
      if (steadyClock::now() >= deadline) return failWith(ETIMEDOUT);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (err != EINPROGRESS) return failWith(err);
    for (;;) {
      // Rounds down: 0.9 ms left counts as 0 and times out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
      if (left <= 0) return failWith(ETIMEDOUT);
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failWith(errno);
      if (n == 0) continue;
      // Writability also signals a failed connect; SO_ERROR tells which.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return failWith(errno);
      if (soerr != 0) return failWith(soerr);
      break;
    }
    break;
  }
  // Restores the original flags, so the stream gets a blocking descriptor.
  if (::fcntl(fd, F_SETFL, flags) != 0) return failWith(errno);
  out = std::make_shared<fdStream>(fd);
  return {};
}

}  // namespace tovra
