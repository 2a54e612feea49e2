#include "os/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "os/fd_write.h"
#include "os/files.h"
#include "os/paths.h"

namespace tovra {

namespace {

// The folder part of a path for naming a sibling: "" for a bare name, else through the last "/".
std::string siblingPrefix(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Temporary files are named "." + base name + ".tovra-" + 16 lower-case hex digits: a name that
// no user or other program gives a file, so that the sweep below never takes one of theirs.
constexpr std::string_view temporaryMark = ".tovra-";
constexpr size_t temporaryDigits = 16;

std::string temporaryStem(const std::string& path) {
  // Appended rather than joined with "+": g++ 12 at -O3 misjudges a literal put in front.
  std::string stem(1, '.');
  stem.append(baseName(path)).append(temporaryMark);
  return stem;
}

std::string randomDigits() {
  static constexpr char hex[] = "0123456789abcdef";
  std::random_device rd;
  std::string digits;
  while (digits.size() < temporaryDigits) {
    for (uint32_t v = rd(), k = 0; k < 8; k++, v >>= 4) digits += hex[v & 15];
  }
  return digits;
}

// True for a name that this writer gives its temporary files for the file whose stem is given.
bool temporaryName(std::string_view name, std::string_view stem) {
  if (name.size() != stem.size() + temporaryDigits || name.substr(0, stem.size()) != stem) return false;
  for (char c : name.substr(stem.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes the temporary files that killed writes of the same file left beside it: regular files
// named as this writer names them, last changed more than a minute ago. No write takes that
// long, so a write in progress, of this router or another, keeps its file. Sweeping only tidies
// up: what cannot be read or removed stays, and the write goes on.
void sweepTemporaries(const std::string& path) {
  const std::string folder = siblingPrefix(path).empty() ? "." : siblingPrefix(path);
  const std::string stem = temporaryStem(path);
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

// The permission bits for a file that was meant to belong to `meant` with `mode` but belongs to
// `got`: with another group, the group bits would reach that group's members, and the members of
// the group meant would now count as others, so the group bits go and others keep only what the
// group meant had as well. Another owner alone changes nobody's access but the two owners'.
mode_t narrowedMode(mode_t mode, const fileOwner& meant, const fileOwner& got) {
  if (got.gid == meant.gid) return mode;
  const mode_t groupHad = (mode >> 3) & 07;
  return (mode & ~mode_t{077}) | (mode & groupHad);
}

// Gives the open file the owner and group meant, as far as the writer may (a user can give a
// file a group of their own, only root another owner); gives who it belongs to then.
fileOwner giveOwner(int fd, const fileOwner& meant) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return meant;
  if (st.st_uid == meant.uid && st.st_gid == meant.gid) return meant;
  if (::fchown(fd, meant.uid, meant.gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), meant.gid);
  if (::fstat(fd, &st) != 0) return meant;
  return {st.st_uid, st.st_gid};
}

// A temporary file beside path, holding data, flushed and closed, with `mode`, given to `owner`
// when one is meant (with the mode narrowed where it cannot be, see narrowedMode). Gives its
// name and who it belongs to. The data reaches the disk before the file is renamed into place,
// so that a crash of the machine cannot leave an empty file under the file's name.
Error writeTemp(const std::string& path, std::string_view data, mode_t mode, const std::optional<fileOwner>& owner,
                std::string& tmp, fileOwner& got) {
  sweepTemporaries(path);
  const std::string stem = siblingPrefix(path) + temporaryStem(path);
  int fd = -1;
  for (int tries = 0; fd < 0; tries++) {
    tmp = stem + randomDigits();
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
  got = {::geteuid(), ::getegid()};
  if (owner) {
    got = giveOwner(fd, *owner);
    mode = narrowedMode(mode, *owner, got);
  }
  // Until the bits are set the file has 0600, which gives no one access that they would not.
  if (::fchmod(fd, mode) != 0) return fail(Error::sys(errno, "chmod", tmp));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && errno != EINTR) return fail(Error::sys(errno, "close", tmp));
  return {};
}

// "0640" for the permission bits 0640.
std::string permissionText(mode_t mode) {
  std::string text = "0";
  for (int shift = 6; shift >= 0; shift -= 3) text += static_cast<char>('0' + ((mode >> shift) & 07));
  return text;
}

// Makes the rename that put path in place durable; the file is already in place, so a failure
// here is not one the caller could act on.
void syncFolderOf(const std::string& path) {
  const std::string folder = siblingPrefix(path).empty() ? "." : siblingPrefix(path);
  int dfd = openFile(folder, O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    (void)syncToDisk(dfd);
    ::close(dfd);
  }
}

}  // namespace

Error writeFileAtomic(std::string_view path, std::string_view data, const atomicWrite& how) {
  std::string target(path);
  struct stat st;
  // A file kept elsewhere and linked into place (as dotfile managers do) is replaced where it
  // really lives; renaming over the link would cut it off.
  if (how.followLinks && ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string resolved;
    if (!realPath(target, resolved)) target = resolved;
  }
  mode_t mode = how.mode & 07777;
  std::optional<fileOwner> owner;
  const bool existed = ::stat(target.c_str(), &st) == 0;
  // Renaming over a device, a FIFO or a socket that a link leads to would take it away from
  // everyone on the machine (as root, /dev/null itself).
  if (how.onlyRegular && existed && !S_ISREG(st.st_mode)) {
    return Error(format("%s is not a regular file, and tovra replaces only regular files.", target));
  }
  if (existed && how.keepMode) mode = st.st_mode & 0777;
  // Rewritten by root (an installer step, sudo) a user's file must stay its user's, and rewritten
  // by its user it must not pass to the user's own group. A new file is given to the owner of its
  // folder, for the same reason.
  if (how.keepOwner) owner = existed ? fileOwner{st.st_uid, st.st_gid} : ownerOf(dirName(target));

  std::string tmp;
  fileOwner got{};
  if (Error err = writeTemp(target, data, mode, owner, tmp, got)) return err;
  if (how.stillCurrent) {
    if (Error err = how.stillCurrent()) {
      ::unlink(tmp.c_str());
      return err;
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error err = Error::sys(errno, "rename", tmp + " " + target);
    ::unlink(tmp.c_str());
    return err;
  }
  if (existed && owner && how.ownerNote && (got.uid != owner->uid || got.gid != owner->gid)) {
    *how.ownerNote = format("%s belonged to user %d and group %d, which tovra could not keep: it now belongs to user "
                            "%d and group %d, with permissions %s, so that nobody gains access to it.",
                            target, owner->uid, owner->gid, got.uid, got.gid,
                            permissionText(narrowedMode(mode, *owner, got)));
  }
  syncFolderOf(target);
  return {};
}

std::optional<fileOwner> ownerOf(std::string_view path) {
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  return fileOwner{st.st_uid, st.st_gid};
}

Error makeFolders(std::string_view path, mode_t mode) {
  // The folders missing now, deepest first, and who owns the one they will be made in.
  std::vector<std::string> missing;
  std::string at = cleanPath(path);
  std::optional<fileOwner> owner;
  for (;;) {
    owner = ownerOf(at);
    if (owner || at == "/" || at == ".") break;
    missing.push_back(at);
    at = dirName(at);
  }
  if (Error err = mkdirAll(path, mode)) return err;
  if (!owner) return {};
  // Only root can give a folder away; for anyone else the folder is theirs already.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    (void)::fchownat(AT_FDCWD, it->c_str(), owner->uid, owner->gid, AT_SYMLINK_NOFOLLOW);
  }
  return {};
}

Error writeNewFile(std::string_view path, std::string_view data, unsigned mode, bool& existed,
                   const std::optional<fileOwner>& owner) {
  existed = false;
  std::string target(path);
  std::string tmp;
  fileOwner got{};
  if (Error err = writeTemp(target, data, static_cast<mode_t>(mode & 0777), owner, tmp, got)) return err;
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
