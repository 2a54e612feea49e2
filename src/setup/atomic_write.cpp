#include "setup/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>

#include "base/files.h"

namespace tovra {

namespace {

// The folder part of a path for naming a sibling: "" for a bare name, else through the last "/".
std::string siblingPrefix(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// True for a name that this writer gives its temporary files for the file whose base name
// gives `stem` ("." + base name + "."): the stem, then the decimal digits of a 32-bit number.
bool temporaryName(std::string_view name, std::string_view stem) {
  if (name.size() <= stem.size() || name.size() > stem.size() + 10 || name.substr(0, stem.size()) != stem) return false;
  for (char c : name.substr(stem.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Removes the temporary files that killed writes of the same file left beside it: regular files
// named as this writer names them, last changed more than a minute ago. No write takes that
// long, so a write in progress, of this router or another, keeps its file. Sweeping only tidies
// up: what cannot be read or removed stays, and the write goes on.
void sweepTemporaries(const std::string& path) {
  const std::string folder = siblingPrefix(path).empty() ? "." : siblingPrefix(path);
  // Appended rather than joined with "+": g++ 12 at -O3 misjudges a literal put in front.
  std::string stem(1, '.');
  stem.append(baseName(path)).append(1, '.');
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const time_t stale = ::time(nullptr) - 60;
  while (const struct dirent* entry = ::readdir(dir)) {
    if (!temporaryName(entry->d_name, stem)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_mtime < stale) ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// A temporary file beside path, holding data, flushed and closed, with `mode`. Gives its name.
// The data reaches the disk before the file is renamed into place, so that a crash of the
// machine cannot leave an empty file under the settings file's name; the rename itself is not
// waited for, since losing it only leaves the old file.
Error writeTemp(const std::string& path, std::string_view data, mode_t mode, std::string& tmp) {
  sweepTemporaries(path);
  std::random_device rd;
  const std::string stem = siblingPrefix(path) + "." + baseName(path) + ".";
  int fd = -1;
  for (int tries = 0; fd < 0; tries++) {
    tmp = stem + std::to_string(static_cast<uint32_t>(rd()));
    fd = openFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && (errno != EEXIST || tries >= 1000)) return Error::sys(errno, "open", tmp);
  }
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (int err = writeFull(fd, data)) return fail(Error::sys(err, "write", tmp));
  if (int err = syncToDisk(fd)) return fail(Error::sys(err, "sync", tmp));
  // The permission bits are a courtesy: the data is what must not be lost.
  (void)::fchmod(fd, mode);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && errno != EINTR) return fail(Error::sys(errno, "close", tmp));
  return {};
}

}  // namespace

Error writeAtomic(std::string_view path, std::string_view data) { return writeAtomic(path, data, nullptr); }

Error writeAtomic(std::string_view path, std::string_view data, const std::function<Error()>& stillCurrent) {
  std::string target(path);
  struct stat st;
  // A settings file kept elsewhere and linked into place (as dotfile managers do) is replaced
  // where it really lives; renaming over the link would cut it off.
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string resolved;
    if (!realPath(target, resolved)) target = resolved;
  }
  mode_t mode = 0600;
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 0777;

  std::string tmp;
  if (Error err = writeTemp(target, data, mode, tmp)) return err;
  if (stillCurrent) {
    if (Error err = stillCurrent()) {
      ::unlink(tmp.c_str());
      return err;
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error err = Error::sys(errno, "rename", tmp + " " + target);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

Error writeNewFile(std::string_view path, std::string_view data, unsigned mode, bool& existed) {
  existed = false;
  std::string target(path);
  std::string tmp;
  if (Error err = writeTemp(target, data, static_cast<mode_t>(mode & 0777), tmp)) return err;
  // link() never replaces what is there, so an existing file is safe even from a racing writer.
  if (::link(tmp.c_str(), target.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return {};
  }
  int err = errno;
  if (err == EEXIST) {
    ::unlink(tmp.c_str());
    existed = true;
    return {};
  }
  // File systems without hard links: a rename, after checking that the place is still free.
  if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS) {
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
      ::unlink(tmp.c_str());
      existed = true;
      return {};
    }
    if (::rename(tmp.c_str(), target.c_str()) == 0) return {};
    err = errno;
  }
  ::unlink(tmp.c_str());
  return Error::sys(err, "link", tmp + " " + target);
}

}  // namespace tovra
