// macOS: the running program's file, as the dynamic loader reports it; the account's home from
// the directory service; the full flush.
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "os/files.h"
#include "os/files_os.h"

namespace tovra {

namespace detail {

int fullSync(int fd) {
  while (::fcntl(fd, F_FULLFSYNC) == -1) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool accountHome(uid_t uid, std::string& out) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  int err;
  while ((err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (err != 0 || !found || !found->pw_dir) return false;
  out = found->pw_dir;
  return true;
}

}  // namespace detail

Error executablePath(std::string& out) {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // gives the size it needs
  std::string buf(size + 1, '\0');
  size = static_cast<uint32_t>(buf.size());
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Error("cannot find executable path");
  buf.resize(std::strlen(buf.c_str()));
  if (buf.empty()) return Error("cannot find executable path");
  out = std::move(buf);
  return {};
}

}  // namespace tovra
