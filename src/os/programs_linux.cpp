// Linux: the running program's file, from /proc/self/exe.
#include <unistd.h>

#include <cerrno>

#include "os/programs.h"

namespace tovra {

// Reads the link into a buffer that doubles until the target fits; `out` changes only on success.
Error executablePath(std::string& out) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::sys(errno, "readlink", "/proc/self/exe");
    // readlink truncates silently, so a completely filled buffer (256 of 256 bytes) counts as cut
    // short and is retried with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  if (buf.empty()) return Error("cannot find executable path");
  out = std::move(buf);
  return {};
}

}  // namespace tovra
