#include "os/fd_write.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "base/fault.h"
#include "os/files_os.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // systems without it set SO_NOSIGPIPE on sockets, and the router ignores SIGPIPE
#endif

namespace tovra {

namespace {

// Writes the parts with as few calls as the kernel allows; without `wait`, a socket is only
// written as far as it takes bytes now.
int sendParts(int fd, const std::string_view* parts, size_t count, bool wait, bool socket, size_t& wrote) {
  constexpr size_t maxParts = 16;
  wrote = 0;
  if (fault::now(fault::kind::write)) return EIO;
  size_t next = 0;  // the first part not yet taken into a batch
  while (next < count) {
    iovec iov[maxParts];
    size_t n = 0;
    for (; next < count && n < maxParts; next++) {
      if (parts[next].empty()) continue;
      iov[n].iov_base = const_cast<char*>(parts[next].data());
      iov[n].iov_len = parts[next].size();
      n++;
    }
    size_t first = 0;
    while (first < n) {
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(n - first);
      ssize_t got = socket ? ::sendmsg(fd, &msg, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT))
                           : ::writev(fd, iov + first, static_cast<int>(n - first));
      if (got < 0) {
        if (errno == EINTR) continue;
        if (socket && errno == ENOTSOCK) {
          socket = false;
          continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!wait) return 0;
          // A descriptor that does not wait: the writer that is to wait does so here.
          pollfd p{fd, POLLOUT, 0};
          if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return errno;
      }
      auto left = static_cast<size_t>(got);
      wrote += left;
      while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < n) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
  }
  return 0;
}

}  // namespace

int syncToDisk(int fd) {
  int err = detail::fullSync(fd);
  if (err == 0) return 0;
  // File systems that cannot flush the drive's cache (network shares, some FUSE mounts) refuse
  // with an error of their own choosing; a real write fault shows again in fsync's answer.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int writeFull(int fd, std::string_view data) { return writePartsToFile(fd, &data, 1); }

int writeParts(int fd, const std::string_view* parts, size_t count) {
  size_t wrote;
  return sendParts(fd, parts, count, true, true, wrote);
}

int writePartsToFile(int fd, const std::string_view* parts, size_t count) {
  size_t wrote;
  return sendParts(fd, parts, count, true, false, wrote);
}

int tryWriteParts(int fd, const std::string_view* parts, size_t count, size_t& wrote) {
  return sendParts(fd, parts, count, false, true, wrote);
}

int tryWritePartsToFile(int fd, const std::string_view* parts, size_t count, size_t& wrote) {
  return sendParts(fd, parts, count, false, false, wrote);
}

bool isSocket(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace tovra
