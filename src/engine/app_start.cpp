#include "engine/app_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "base/number.h"
#include "base/stamp.h"
#include "base/text.h"
#include "os/atomic_write.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/thread.h"

namespace tovra {

namespace {

constexpr auto startWindow = std::chrono::seconds(120);

std::vector<std::string> fieldsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string ownPid() { return std::to_string(static_cast<int64_t>(getpid())); }

}  // namespace

bool processAlive(int64_t pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool claimEnded(std::string_view path) {
  std::string text;
  if (readFile(path, text)) return false;
  auto f = fieldsOf(text);
  int64_t pid = 0;
  if (f.size() >= 3) {
    if (!parseInt64(f[2], pid) || pid <= 0) return false;
    return !processAlive(pid);
  }
  if (f.empty()) return false;
  if (!parseInt64(f[0], pid) || pid <= 0 || pid == getpid()) return false;
  return !processAlive(pid);
}

namespace {

// Writes this router's claim into a file that did not exist; false when it exists already.
bool createClaim(const std::string& path, wallTime now, bool& failedOtherwise) {
  failedOtherwise = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    failedOtherwise = errno != EEXIST;
    return false;
  }
  std::string line = format("%d %s\n", static_cast<int64_t>(getpid()), utcStamp(now));
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
  auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
  setFileTimes(path, at, at);
  return true;
}

// Whether the claim at `path` is stale at `now`: old, or its process gone. A claim whose time
// cannot be read is not (nor is a missing one).
bool claimStale(const std::string& path, wallTime now) {
  fileTime mod;
  if (modTime(path, mod)) return false;
  return now - mod >= startWindow || claimEnded(path);
}

// Held while one router takes a stale claim over: a lock on the claim folder itself, which the
// system lets go when the router ends, however it ends. Without it two routers that both saw
// the stale claim could each remove what they took for it, the second removing the first one's
// fresh claim, and both start the app.
class takeOverLock {
 public:
  explicit takeOverLock(const std::string& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~takeOverLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
  }
  takeOverLock(const takeOverLock&) = delete;
  takeOverLock& operator=(const takeOverLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Removes the claim at `path` when it is still the stale one: it is first moved to a name of
// this router's own, so that it is checked after it can no longer change, and put back when it
// turns out to be a fresh claim that replaced the stale one in between.
bool removeStale(const std::string& folder, const std::string& path, wallTime now) {
  struct stat before;
  if (::stat(path.c_str(), &before) != 0) return errno == ENOENT;
  if (!claimStale(path, now)) return false;
  std::string aside = joinPath(folder, format(".%d.stale", static_cast<int64_t>(getpid())));
  if (::rename(path.c_str(), aside.c_str()) != 0) return errno == ENOENT;
  struct stat moved;
  if (::stat(aside.c_str(), &moved) == 0 && (moved.st_dev != before.st_dev || moved.st_ino != before.st_ino)) {
    // Not the file that was found stale: it goes back unless another claim took its place.
    if (::link(aside.c_str(), path.c_str()) != 0) logf("a claim in %s was replaced while it was taken over", folder);
    ::unlink(aside.c_str());
    return false;
  }
  ::unlink(aside.c_str());
  return true;
}

}  // namespace

bool claimStart(std::string_view folder, std::string_view id, wallTime now) {
  if (mkdirAll(folder, 0700)) return true;
  std::string dir(folder);
  std::string path = joinPath(folder, id);
  for (int attempt = 0; attempt < 2; attempt++) {
    bool failed;
    if (createClaim(path, now, failed) || failed) return true;
    fileTime mod;
    if (modTime(path, mod)) continue;  // gone in between
    if (now - mod < startWindow && !claimEnded(path)) return false;
    // Taking the stale claim over: one router at a time, and each looks again once it holds
    // the lock, as the router before it may have taken the claim over already.
    takeOverLock lock(dir);
    if (!lock.held() || !removeStale(dir, path, now)) return false;
    if (createClaim(path, now, failed) || failed) return true;
    return false;  // another router made a claim meanwhile, without a take-over
  }
  return false;
}

void recordStart(std::string_view folder, std::string_view id, int64_t pid) {
  std::string path = joinPath(folder, id);
  std::string text;
  if (readFile(path, text)) return;
  auto f = fieldsOf(text);
  if (f.size() < 2 || f[0] != ownPid()) return;
  fileTime mod;
  bool haveMod = !modTime(path, mod);
  if (writeFileAtomic(path, format("%s %s %d\n", f[0], f[1], pid), 0600)) return;
  if (haveMod) setFileTimes(path, mod, mod);
}

bool releaseStart(std::string_view folder, std::string_view id, int64_t pid) {
  std::string path = joinPath(folder, id);
  std::string text;
  if (readFile(path, text)) return false;
  auto f = fieldsOf(text);
  if (f.size() <= 1 || f[0] != ownPid()) return false;
  if (pid == 0) {
    if (f.size() >= 3) return false;
  } else if (f.size() < 3 || f[2] != std::to_string(pid)) {
    return false;
  }
  return !removeFile(path);
}

appStarter::appStarter(std::string folder) : folder_(std::move(folder)), state_(std::make_shared<state>()) {}

std::pair<bool, std::string> appStarter::startApp(const manifestOwner& owner) {
  if (!owner.Launch || owner.Launch->Command.empty()) return {false, owner.Name + " is not installed."};
  const std::string& id = owner.ID;
  std::unique_lock lock(state_->mu);
  auto now = std::chrono::steady_clock::now();
  if (auto it = state_->starts.find(id); it != state_->starts.end() && now - it->second < startWindow) {
    return {true, ""};
  }
  if (!claimStart(folder_, id, std::chrono::system_clock::now())) {
    logf("%s is being started by another router; waiting for it", owner.Name);
    return {true, ""};
  }
  processSetup setup;
  setup.program = owner.Launch->Command;
  setup.args = owner.Launch->Args;
  setup.detached = true;
  auto proc = std::make_shared<childProcess>();
  if (Error err = startProcess(setup, *proc)) {
    releaseStart(folder_, id, 0);
    return {false, format("Could not start %s: %v", owner.Name, err)};
  }
  int64_t pid = proc->pid();
  recordStart(folder_, id, pid);
  auto started = std::chrono::steady_clock::now();
  state_->starts[id] = started;
  logf("started %s (pid %d): %s %s", owner.Name, pid, owner.Launch->Command, joinWords(owner.Launch->Args));
  Error watched = startDetachedThread([st = state_, folder = folder_, id, name = owner.Name, pid, started, proc] {
    nameThisThread("app watcher");
    Error end = proc->wait().err();
    std::lock_guard guard(st->mu);
    if (auto it = st->starts.find(id); it != st->starts.end() && it->second == started) st->starts.erase(it);
    if (releaseStart(folder, id, pid) && std::chrono::steady_clock::now() - started < startWindow) {
      logf("%s (pid %d) ended before its start was over (%v); the next call starts it again", name, pid, end);
    }
  });
  // Unwatched, the app still starts; its claim then lasts until it ends or the claim runs out.
  if (watched) logf("%s (pid %d) is not watched: %v", owner.Name, pid, watched);
  return {true, ""};
}

}  // namespace tovra
