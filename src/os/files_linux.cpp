// Linux: the running program's file, from /proc/self/exe; the account's home from the passwd
// file. fsync alone reaches the medium here.
#include <unistd.h>

#include <cerrno>

#include "os/files.h"
#include "os/files_os.h"

namespace tovra {

namespace detail {

int fullSync(int) { return ENOTSUP; }

bool accountHome(uid_t uid, std::string& out) {
  // glibc would answer through the system's account modules, loaded at run time, which the
  // statically linked program cannot do safely: the local passwd file is what it reads.
  std::string passwd;
  if (readFile("/etc/passwd", passwd)) return false;
  out = passwdHome(passwd, uid);
  return !out.empty();
}

}  // namespace detail

Error executablePath(std::string& out) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::sys(errno, "readlink", "/proc/self/exe");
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
