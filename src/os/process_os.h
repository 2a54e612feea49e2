// What starting and reaping processes needs of the operating system beyond POSIX; implemented
// in process_linux.cpp and process_darwin.cpp. Only process.cpp includes it.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include "base/error.h"

namespace tovra::detail {

// A pipe; both ends close on exec.
Error makePipe(int fds[2]);

// Makes the child keep no descriptor but its three standard streams, with the means this system
// offers. `inherited[i]` tells whether stream i is the router's own (no file action names it).
// `flags` are the spawn attribute flags, which this may extend.
Error keepOnlyStandardStreams(posix_spawn_file_actions_t* actions, short& flags,
                              const bool inherited[3]);

// Blocks until the child can be reaped, without reaping it, and gives true; gives false at once
// where the system cannot do that (the caller then reaps with a blocking wait).
bool awaitExitable(pid_t pid);

}  // namespace tovra::detail
