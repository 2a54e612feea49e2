#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "os/process_os.h"

namespace tovra::detail {

Error makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::sys(errno, "pipe");
  return {};
}

Error keepOnlyStandardStreams(posix_spawn_file_actions_t* actions, short&, const bool[3]) {
  // Descriptors opened without close-on-exec (by a library, say) are closed in the child too.
  int rc = posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (rc != 0) return Error::sys(rc, "posix_spawn_file_actions_addclosefrom_np");
  return {};
}

bool awaitExitable(pid_t pid) {
  siginfo_t info;
  // Waiting without reaping keeps the process id from being reused while a kill may still be
  // sent to it; the reaping then happens under the process's lock.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  return true;
}

}  // namespace tovra::detail
