#include "os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <charconv>

#include "base/fault.h"
#include "base/format.h"
#include "base/utf8.h"
#include "os/files_os.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // systems without it set SO_NOSIGPIPE on sockets, and the router ignores SIGPIPE
#endif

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

// ---- shell patterns

// Decodes one UTF-8 character at s[i] into r; invalid bytes count as one character each.
size_t decodeChar(std::string_view s, size_t i, uint32_t& r) {
  size_t len;
  int32_t v = utf8::decode(s, i, len);
  r = v < 0 ? static_cast<unsigned char>(s[i]) : static_cast<uint32_t>(v);
  return len;
}

// Reads one class member (a character, or "\" and a character) at p[i]; false when malformed.
bool classMember(std::string_view p, size_t& i, uint32_t& r) {
  if (p[i] == '\\') {
    i++;
    if (i >= p.size()) return false;
  }
  i += decodeChar(p, i, r);
  return true;
}

// Matches the class that starts at p[i] ("[") against the character c; i moves past the "]".
// Gives false for a malformed class. "]" first in the class is a member, as is "-" first or last.
bool matchClass(std::string_view p, size_t& i, uint32_t c, bool& matched) {
  i++;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    i++;
  }
  matched = false;
  for (bool first = true;; first = false) {
    if (i >= p.size()) return false;
    if (p[i] == ']' && !first) {
      i++;
      break;
    }
    uint32_t lo;
    if (!classMember(p, i, lo)) return false;
    uint32_t hi = lo;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      i++;
      if (!classMember(p, i, hi) || hi < lo) return false;
    }
    if (lo <= c && c <= hi) matched = true;
  }
  if (c == '/') matched = false;  // a "/" is matched only by a "/" written in the pattern
  else if (negate) matched = !matched;
  return true;
}

bool validPattern(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      uint32_t r;
      i += 1 + decodeChar(p, i + 1, r);
    } else if (p[i] == '[') {
      bool matched;
      if (!matchClass(p, i, 0, matched)) return false;
    } else {
      i++;
    }
  }
  return true;
}

// Matches a valid pattern against the whole name. Stars remember only the latest star: since no
// wildcard crosses a "/", each "/" of the name pairs with one written in the pattern, and within
// such a part the latest star is the only one worth moving.
bool matchValid(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0;
  size_t starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        starP = ++pi;
        starS = si;
        continue;
      }
      uint32_t c;
      size_t clen = decodeChar(s, si, c);
      bool ok = false;
      size_t next = pi;
      if (pc == '?') {
        ok = c != '/';
        next = pi + 1;
      } else if (pc == '[') {
        matchClass(p, next, c, ok);
      } else {
        size_t lit = pc == '\\' ? pi + 1 : pi;
        uint32_t want;
        size_t llen = decodeChar(p, lit, want);
        next = lit + llen;
        ok = p.substr(lit, llen) == s.substr(si, clen);
      }
      if (ok) {
        pi = next;
        si += clen;
        continue;
      }
    }
    // Mismatch: let the latest star take one more character, unless that is a "/".
    if (starP == std::string_view::npos || s[starS] == '/') return false;
    uint32_t c;
    starS += decodeChar(s, starS, c);
    pi = starP;
    si = starS;
  }
  while (pi < p.size() && p[pi] == '*') pi++;
  return pi == p.size();
}

bool hasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

std::string unescape(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i] == '\\' && i + 1 < p.size()) i++;
    out += p[i];
  }
  return out;
}

void globWalk(const std::vector<std::string_view>& parts, size_t k, const std::string& prefix,
              std::vector<std::string>& out) {
  if (k == parts.size()) {
    if (exists(prefix)) out.push_back(prefix);
    return;
  }
  auto join = [&](std::string_view name) { return k == 0 ? str(name) : prefix + "/" + str(name); };
  std::string_view part = parts[k];
  if (!hasMeta(part)) {
    globWalk(parts, k + 1, join(unescape(part)), out);
    return;
  }
  std::string folder = k == 0 ? "." : prefix.empty() ? "/" : prefix;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (matchValid(part, name)) names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) globWalk(parts, k + 1, join(name), out);
}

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

int openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int syncToDisk(int fd) {
  int err = detail::fullSync(fd);
  if (err == 0) return 0;
  // File systems that cannot flush the drive's cache (network shares, some FUSE mounts) refuse
  // with an error of their own choosing; a real write fault shows again in fsync's answer.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int writeFull(int fd, std::string_view data) { return writePartsToFile(fd, &data, 1); }

namespace {

// Writes the parts with as few calls as the kernel allows; without `wait`, a socket is only
// written as far as it takes bytes now.
int sendParts(int fd, const std::string_view* parts, size_t count, bool wait, bool socket, size_t& wrote) {
  constexpr size_t maxParts = 16;
  wrote = 0;
  if (fault::now(fault::kind::write)) return EIO;
  size_t next = 0;  // the first part not yet taken into a batch
  while (next < count) {
    iovec iov[maxParts];
    size_t n = 0;
    for (; next < count && n < maxParts; next++) {
      if (parts[next].empty()) continue;
      iov[n].iov_base = const_cast<char*>(parts[next].data());
      iov[n].iov_len = parts[next].size();
      n++;
    }
    size_t first = 0;
    while (first < n) {
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(n - first);
      ssize_t got = socket ? ::sendmsg(fd, &msg, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT))
                           : ::writev(fd, iov + first, static_cast<int>(n - first));
      if (got < 0) {
        if (errno == EINTR) continue;
        if (socket && errno == ENOTSOCK) {
          socket = false;
          continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!wait) return 0;
          // A descriptor that does not wait: the writer that is to wait does so here.
          pollfd p{fd, POLLOUT, 0};
          if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return errno;
      }
      auto left = static_cast<size_t>(got);
      wrote += left;
      while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < n) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
  }
  return 0;
}

}  // namespace

int writeParts(int fd, const std::string_view* parts, size_t count) {
  size_t wrote;
  return sendParts(fd, parts, count, true, true, wrote);
}

int writePartsToFile(int fd, const std::string_view* parts, size_t count) {
  size_t wrote;
  return sendParts(fd, parts, count, true, false, wrote);
}

int tryWriteParts(int fd, const std::string_view* parts, size_t count, size_t& wrote) {
  return sendParts(fd, parts, count, false, true, wrote);
}

int tryWritePartsToFile(int fd, const std::string_view* parts, size_t count, size_t& wrote) {
  return sendParts(fd, parts, count, false, false, wrote);
}

bool isSocket(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

namespace {

// Reads the open file p to its end, or until it has given more than `limit` bytes (then `over`
// is set and out emptied), and closes it. A read error empties out.
Error readToEnd(int fd, const std::string& p, size_t limit, std::string& out, bool& over) {
  over = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      out.clear();
      return Error::sys(err, "read", p);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      over = true;
      out.clear();
      break;
    }
  }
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
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  bool over;
  return readToEnd(fd, p, std::numeric_limits<size_t>::max() - 1, out, over);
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
  out.reserve(std::min<size_t>(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), maxBytes) + 1);
  bool over;
  if (Error err = readToEnd(fd, p, maxBytes, out, over)) return err;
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

bool matchPattern(std::string_view pattern, std::string_view name) {
  return validPattern(pattern) && matchValid(pattern, name);
}

std::vector<std::string> glob(std::string_view pattern) {
  std::vector<std::string> out;
  if (!validPattern(pattern)) return out;
  if (!hasMeta(pattern)) {
    if (exists(pattern)) out.emplace_back(pattern);
    return out;
  }
  // Each element is matched on its own, so each must be a whole pattern by itself: "[a/b]" is
  // cut into "[a" and "b]", which are not, and match nothing.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = pattern.find('/', start);
    parts.push_back(pattern.substr(start, slash - start));
    if (!validPattern(parts.back())) return out;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  globWalk(parts, 0, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return str(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> kept;
  size_t ups = 0;  // leading ".." kept in a relative path
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.size() > ups) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
        ups++;
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); i++) {
    if (i) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  return any ? cleanPath(joined) : std::string();
}

std::string passwdHome(std::string_view passwd, uid_t uid) {
  while (!passwd.empty()) {
    size_t nl = passwd.find('\n');
    std::string_view line = passwd.substr(0, nl);
    passwd.remove_prefix(nl == std::string_view::npos ? passwd.size() : nl + 1);
    // name:password:uid:gid:gecos:home:shell
    std::string_view field[7];
    size_t n = 0;
    for (; n < 7; n++) {
      size_t colon = line.find(':');
      field[n] = line.substr(0, colon);
      if (colon == std::string_view::npos) break;
      line.remove_prefix(colon + 1);
    }
    if (n < 5) continue;  // no home field
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(field[2].data(), field[2].data() + field[2].size(), id);
    if (ec != std::errc() || end != field[2].data() + field[2].size() || field[2].empty()) continue;
    if (id == static_cast<uint64_t>(uid)) return str(field[5]);
  }
  return {};
}

Error homeDir(std::string& out) {
  const char* env = std::getenv("HOME");
  if (env && *env) {
    out = env;
    return {};
  }
  if (detail::accountHome(::getuid(), out) && !out.empty()) return {};
  out.clear();
  return Error(format("cannot find the home folder: HOME is not set and user %d has no home in its passwd entry",
                      static_cast<int64_t>(::getuid())));
}

Error realPath(std::string_view path, std::string& out) {
  std::string p = str(path);
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return Error::sys(errno, "realpath", p);
  out = resolved;
  std::free(resolved);
  return {};
}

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
  std::string n = str(name);
  int err = 0;
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n, err)) {
      out = n;
      return {};
    }
    return Error::sys(err, "exec", n);
  }
  if (!n.empty()) {
    std::string search = str(searchPath);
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
