// macOS: the account's home from the directory service.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "os/home_os.h"

namespace tovra::detail {

bool accountHome(uid_t uid, std::string& out) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  int err;
  // ERANGE means the entry does not fit: the buffer doubles until it does or the size reaches 1
  // MiB, so from 16384 bytes it grows at most six times.
  while ((err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (err != 0 || !found || !found->pw_dir) return false;
  // pw_dir points into buf, so the text is copied before buf goes.
  out = found->pw_dir;
  return true;
}

}  // namespace tovra::detail
