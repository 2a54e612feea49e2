#include "os/programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"

namespace tovra {

namespace {

bool isExecutableFile(const std::string& path, int& err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    err = EACCES;
    return false;
  }
  return true;
}

}  // namespace

const Error& errNotInPath() {
  static const Error err = fixedError("executable file not found in $PATH");
  return err;
}

Error lookPath(std::string_view name, std::string& out) {
  const char* env = std::getenv("PATH");
  // What the system's own program lookup uses without a PATH.
  return lookPathIn(name, env ? std::string_view(env) : std::string_view("/usr/bin:/bin"), out);
}

Error lookPathIn(std::string_view name, std::string_view searchPath, std::string& out) {
  std::string n = std::string(name);
  int err = 0;
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n, err)) {
      out = n;
      return {};
    }
    return Error::sys(err, "exec", n);
  }
  if (!n.empty()) {
    std::string search = std::string(searchPath);
    for (size_t start = 0; start <= search.size();) {
      size_t colon = search.find(':', start);
      if (colon == std::string::npos) colon = search.size();
      std::string dir = search.substr(start, colon - start);
      start = colon + 1;
      // Relative entries (an empty one means the working folder) are passed over: the router runs
      // in whatever folder its AI app chose, and a program found there is not the user's program.
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = dir + "/" + n;
      if (isExecutableFile(candidate, err)) {
        out = candidate;
        return {};
      }
    }
  }
  return Error::withCause(errNotInPath(), format("exec: %q: %s", n, errNotInPath().text()));
}

}  // namespace tovra
