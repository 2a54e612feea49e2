// Linux: the account's home from the passwd file.
#include "os/files.h"
#include "os/home.h"
#include "os/home_os.h"

namespace tovra::detail {

bool accountHome(uid_t uid, std::string& out) {
  // glibc would answer through the system's account modules, loaded at run time, which the
  // statically linked program cannot do safely: the local passwd file is what it reads.
  std::string passwd;
  if (readFile("/etc/passwd", passwd)) return false;
  out = passwdHome(passwd, uid);
  return !out.empty();
}

}  // namespace tovra::detail
