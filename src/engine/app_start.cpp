#include "engine/app_start.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/process.h"
#include "base/stamp.h"

namespace tovra {

namespace {

constexpr auto startWindow = std::chrono::seconds(120);

std::vector<std::string> fieldsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool readNumber(std::string_view s, int64_t& out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

std::string ownPid() { return std::to_string(static_cast<int64_t>(getpid())); }

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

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
    if (!readNumber(f[2], pid) || pid <= 0) return false;
    return !processAlive(pid);
  }
  if (f.empty()) return false;
  if (!readNumber(f[0], pid) || pid <= 0 || pid == getpid()) return false;
  return !processAlive(pid);
}

bool claimStart(std::string_view folder, std::string_view id, wallTime now) {
  if (mkdirAll(folder, 0700)) return true;
  std::string path = joinPath(folder, id);
  for (int attempt = 0; attempt < 2; attempt++) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string line = format("%d %s\n", static_cast<int64_t>(getpid()), utcStamp(now));
      ssize_t n = ::write(fd, line.data(), line.size());
      (void)n;
      ::close(fd);
      auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
      setFileTimes(path, at, at);
      return true;
    }
    if (errno != EEXIST) return true;
    fileTime mod;
    bool haveMod = !modTime(path, mod);
    if (haveMod && now - mod < startWindow && !claimEnded(path)) return false;
    if (haveMod) removeFile(path);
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
  ProcessSetup setup;
  setup.Program = owner.Launch->Command;
  setup.Args = owner.Launch->Args;
  setup.Detached = true;
  auto proc = std::make_shared<Process>();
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
