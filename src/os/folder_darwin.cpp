// The Mac: the C library's directory stream.
#include <dirent.h>

#include <cerrno>

#include "os/folder.h"

namespace tovra {

Error folderNames(std::string_view folder, std::vector<std::string>& names) {
  names.clear();
  std::string path(folder);
  DIR* d = ::opendir(path.c_str());
  if (!d) return Error::sys(errno, "open", path);
  for (;;) {
    // readdir gives null both at the end of the folder and on failure, and leaves errno alone at
    // the end; zeroing errno before each call tells the two apart.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    names.clear();
    return Error::sys(err, "read", path);
  }
  return {};
}

}  // namespace tovra
