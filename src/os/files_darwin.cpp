// macOS: the full flush, through the drive's own cache.
#include <fcntl.h>

#include <cerrno>

#include "os/files_os.h"

namespace tovra::detail {

int fullSync(int fd) {
  while (::fcntl(fd, F_FULLFSYNC) == -1) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace tovra::detail
