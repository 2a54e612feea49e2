#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os/process_os.h"

namespace tovra::detail {

Error makePipe(int fds[2]) {
  // No pipe2 here; a spawn that runs in between still cannot leak these ends, because every
  // spawn closes all descriptors that its file actions do not name.
  if (pipe(fds) != 0) return Error::sys(errno, "pipe");
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      int err = errno;
      close(fds[0]);
      close(fds[1]);
      return Error::sys(err, "fcntl");
    }
  }
  return {};
}

Error keepOnlyStandardStreams(posix_spawn_file_actions_t* actions, short& flags,
                              const bool inherited[3]) {
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd = 0; fd < 3; ++fd) {
    if (!inherited[fd]) continue;
    int rc = posix_spawn_file_actions_addinherit_np(actions, fd);
    if (rc != 0) return Error::sys(rc, "posix_spawn_file_actions_addinherit_np");
  }
  return {};
}

bool awaitExitable(pid_t) { return false; }

}  // namespace tovra::detail
