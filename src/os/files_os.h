// What files need of the operating system beyond POSIX; implemented in files_linux.cpp and
// files_darwin.cpp.
#pragma once

namespace tovra::detail {

// Flushes the file through the drive's own cache to the medium where the system has a call for
// that (the Mac's F_FULLFSYNC); 0, or the errno of the refusal (ENOTSUP where there is none).
int fullSync(int fd);

}  // namespace tovra::detail
