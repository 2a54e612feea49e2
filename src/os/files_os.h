// What files need of the operating system beyond POSIX; implemented in files_linux.cpp and
// files_darwin.cpp. Only files.cpp includes it.
#pragma once

#include <sys/types.h>

#include <string>

namespace tovra::detail {

// The user's home folder from the system's account database; false when it has none.
bool accountHome(uid_t uid, std::string& out);

// Flushes the file through the drive's own cache to the medium where the system has a call for
// that (the Mac's F_FULLFSYNC); 0, or the errno of the refusal (ENOTSUP where there is none).
int fullSync(int fd);

}  // namespace tovra::detail
