// Linux: the entries are read with getdents64 into a buffer of a few KiB.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>

#include "os/files.h"
#include "os/folder.h"

namespace tovra {

Error folderNames(std::string_view folder, std::vector<std::string>& names) {
  names.clear();
  std::string path(folder);
  int fd = openFile(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Error::sys(errno, "open", path);
  constexpr size_t room = 4096;
  std::unique_ptr<char[]> buf(new char[room]);
  for (;;) {
    ssize_t n = ::getdents64(fd, buf.get(), room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      // Names from earlier buffers are dropped, so a failed read does not leave a partial list.
      names.clear();
      return Error::sys(err, "read", path);
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf.get() + at);
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      // Records differ in length with their names, so the step is the length the record states;
      // the kernel writes whole records only, so `at` ends exactly on n.
      at += e->d_reclen;
    }
  }
  ::close(fd);
  return {};
}

}  // namespace tovra
