#include "os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "base/format.h"
#include "os/fd_write.h"

namespace tovra {

namespace {

std::string str(std::string_view s) { return std::string(s); }


fileTime fromTimespec(const struct timespec& ts) {
  return fileTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

fileTime statModTime(const struct stat& st) {
#ifdef __APPLE__
  return fromTimespec(st.st_mtimespec);
#else
  return fromTimespec(st.st_mtim);
#endif
}

fileTime statChangeTime(const struct stat& st) {
#ifdef __APPLE__
  return fromTimespec(st.st_ctimespec);
#else
  return fromTimespec(st.st_ctim);
#endif
}

struct timespec toTimespec(fileTime t) {
  auto ns = t.time_since_epoch().count();
  auto sec = ns / 1000000000;
  auto rem = ns % 1000000000;
  if (rem < 0) rem += 1000000000, sec -= 1;
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem);
  return ts;
}

}  // namespace

int openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

// Reads the open file p to its end, or until it has given more than `limit` bytes (then `over`
// is set and out emptied), and closes it. A read error empties out. The bytes go straight into
// out's own room, sized by `expect` (the file's size when known) and doubled when it fills: a
// buffer on the stack would be one more page to touch for every small file, and a copy besides.
Error readToEnd(int fd, const std::string& p, size_t limit, size_t expect, std::string& out, bool& over) {
  over = false;
  out.clear();
  // One byte more than expected, so that the read that finds the end needs no more room.
  size_t room = std::min(expect > 0 ? expect : 4095, limit) + 1;
  size_t got = 0;
  for (;;) {
    if (got == room) room = room > limit / 2 ? limit + 1 : room * 2;
    out.resize(room);
    ssize_t n = ::read(fd, out.data() + got, room - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      out.clear();
      return Error::sys(err, "read", p);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > limit) {
      over = true;
      got = 0;
      break;
    }
  }
  out.resize(got);
  ::close(fd);
  return {};
}

}  // namespace

Error readFile(std::string_view path, std::string& out) {
  std::string p = str(path);
  out.clear();
  int fd = openFile(p, O_RDONLY);
  if (fd < 0) return Error::sys(errno, "open", p);
  struct stat st;
  size_t expect = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  bool over;
  return readToEnd(fd, p, std::numeric_limits<size_t>::max() - 1, expect, out, over);
}

const Error& errNotRegularFile() {
  static const Error err = fixedError("not a regular file");
  return err;
}

const Error& errFileTooLarge() {
  static const Error err = fixedError("file too large");
  return err;
}

Error readRegularFile(std::string_view path, size_t maxBytes, std::string& out) {
  std::string p = str(path);
  out.clear();
  auto notRegular = [&] { return Error::withCause(errNotRegularFile(), p + ": not a regular file"); };
  auto tooLarge = [&] { return Error::withCause(errFileTooLarge(), format("%s: more than %d bytes", p, maxBytes)); };
  // Looked at before the open, so that no device is opened at all; a failure here is left to
  // the open, which reports it in its usual words.
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return notRegular();
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  }
  int fd = openFile(p, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::sys(errno, "open", p);
  // The path may lead elsewhere by now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return notRegular();
  }
  bool over;
  if (Error err = readToEnd(fd, p, maxBytes, static_cast<size_t>(std::max<off_t>(st.st_size, 0)), out, over)) {
    return err;
  }
  return over ? tooLarge() : Error();
}

Error writeFile(std::string_view path, std::string_view data, mode_t mode) {
  std::string p = str(path);
  int fd = openFile(p, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return Error::sys(errno, "open", p);
  if (int err = writeFull(fd, data)) {
    ::close(fd);
    return Error::sys(err, "write", p);
  }
  if (::close(fd) != 0 && errno != EINTR) return Error::sys(errno, "close", p);
  return {};
}

Error mkdirAll(std::string_view path, mode_t mode) {
  std::string p = str(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::sys(ENOTDIR, "mkdir", p);
  }
  size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') end--;
  size_t start = end;
  while (start > 0 && p[start - 1] != '/') start--;
  if (start > 1) {
    if (Error err = mkdirAll(std::string_view(p).substr(0, start - 1), mode)) return err;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in between.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::sys(err, "mkdir", p);
  }
  return {};
}

bool exists(std::string_view path) {
  struct stat st;
  return ::lstat(str(path).c_str(), &st) == 0;
}

bool isDir(std::string_view path) {
  struct stat st;
  return ::stat(str(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error fileMode(std::string_view path, mode_t& mode) {
  std::string p = str(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Error::sys(errno, "stat", p);
  mode = st.st_mode & 0777;
  return {};
}

Error modTime(std::string_view path, fileTime& out) {
  std::string p = str(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Error::sys(errno, "stat", p);
  out = statModTime(st);
  return {};
}

Error stampOf(std::string_view path, fileStamp& out) {
  std::string p = str(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Error::sys(errno, "stat", p);
  out = {st.st_dev, st.st_ino, st.st_size, statModTime(st), statChangeTime(st)};
  return {};
}

Error setFileTimes(std::string_view path, fileTime access, fileTime modification) {
  std::string p = str(path);
  struct timespec ts[2] = {toTimespec(access), toTimespec(modification)};
  if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) return Error::sys(errno, "utimes", p);
  return {};
}

Error removeFile(std::string_view path) {
  std::string p = str(path);
  if (::unlink(p.c_str()) != 0) return Error::sys(errno, "remove", p);
  return {};
}

Error renameFile(std::string_view from, std::string_view to) {
  std::string f = str(from), t = str(to);
  if (::rename(f.c_str(), t.c_str()) != 0) return Error::sys(errno, "rename", f + " " + t);
  return {};
}

}  // namespace tovra
