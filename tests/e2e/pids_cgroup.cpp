/*
 * Finds a mounted hierarchy with the kernel's pids controller, makes a directory there as a new
 * cgroup, and drives it through plain reads and writes of its control files. The parent found at
 * creation is kept, because the destructor moves leftover processes back there before it removes
 * the directory. A failed read shows up as empty text, a failed write as false.
 */
#include "pids_cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tovra::e2e {

namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A cgroup file takes each value in one write of its own.
bool writeText(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool hasWord(const std::string& list, const std::string& word, char sep) {
  std::stringstream in(list);
  for (std::string w; std::getline(in, w, sep);) {
    // Only the last word of a line read from a control file keeps its newline: "cpu io pids\n"
    // split at spaces ends in "pids\n".
    if (w == word || w == word + "\n") return true;
  }
  return false;
}

// Where a cgroup of the pids controller can be made: the mount point of its hierarchy (cgroup
// v1), or of the unified hierarchy when that offers the controller (v2, enabled for children).
std::string pidsRoot(std::string& why) {
  std::ifstream mounts("/proc/self/mounts");
  std::string unified;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream words(line);
    std::string device, dir, type, options;
    words >> device >> dir >> type >> options;
    // A v1 mount wins even if a cgroup2 line came earlier; the unified hierarchy is considered
    // only after the whole table is read.
    if (type == "cgroup" && hasWord(options, "pids", ',')) return dir;
    if (type == "cgroup2") unified = dir;
  }
  if (!unified.empty() && hasWord(readText(unified + "/cgroup.controllers"), "pids", ' ')) {
    if (hasWord(readText(unified + "/cgroup.subtree_control"), "pids", ' ') ||
        writeText(unified + "/cgroup.subtree_control", "+pids")) {
      return unified;
    }
    why = "the pids controller cannot be enabled in " + unified;
    return "";
  }
  why = "no cgroup file system with the pids controller is mounted";
  return "";
}

}  // namespace

std::unique_ptr<pidsCgroup> pidsCgroup::make(std::string& why) {
  std::string root = pidsRoot(why);
  if (root.empty()) return nullptr;
  static std::atomic<int> made{0};
  // The process id keeps parallel test runs apart, the counter the cgroups of one run: process 812
  // makes tovra-test-812-0, then tovra-test-812-1.
  std::string dir = root + "/tovra-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  if (::mkdir(dir.c_str(), 0755) != 0) {
    why = "cannot make a cgroup in " + root + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<pidsCgroup>(new pidsCgroup(root, dir));
}

pidsCgroup::~pidsCgroup() {
  std::istringstream left(readText(dir_ + "/cgroup.procs"));
  // One pid per write; rmdir fails while a process is still inside.
  for (std::string pid; left >> pid;) writeText(parent_ + "/cgroup.procs", pid);
  ::rmdir(dir_.c_str());
}

bool pidsCgroup::add(int pid) { return writeText(dir_ + "/cgroup.procs", std::to_string(pid)); }

bool pidsCgroup::setMax(int64_t n) { return writeText(dir_ + "/pids.max", std::to_string(n)); }

int64_t pidsCgroup::current() {
  std::string text = readText(dir_ + "/pids.current");
  // stoll stops at the trailing newline; an unreadable file counts as 0.
  return text.empty() ? 0 : std::stoll(text);
}

int64_t pidsCgroup::refused() {
  std::istringstream events(readText(dir_ + "/pids.events"));
  // Lines are pairs of key and count, so "max 3" gives 3.
  for (std::string key, value; events >> key >> value;) {
    if (key == "max") return std::stoll(value);
  }
  return 0;
}

}  // namespace tovra::e2e
