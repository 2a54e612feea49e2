// Linux reads the process chain from /proc; executables carry no publisher's signature here.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "consent/agent.h"
#include "os/files.h"

namespace tovra {

namespace {

// A running program whose file was replaced or removed reads as "PATH (deleted)"; the caller
// is still the program installed at PATH.
constexpr std::string_view deletedMark = " (deleted)";

}  // namespace

Error processInfo(int pid, int& parent, std::string& program) {
  std::string dir = "/proc/" + std::to_string(pid);
  std::string stat;
  if (Error err = readFile(dir + "/stat", stat)) return err;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so read after the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return Error("unreadable " + dir + "/stat");
  std::string rest = stat.substr(close + 1);
  char state = 0;
  long long ppid = -1;
  if (std::sscanf(rest.c_str(), " %c %lld", &state, &ppid) != 2 || ppid < 0 || ppid > INT_MAX) {
    return Error("unreadable " + dir + "/stat");
  }

  std::string exe = dir + "/exe";
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(exe.c_str(), target.data(), target.size());
  if (n < 0) return Error::sys(errno, "readlink", exe);
  target.resize(static_cast<size_t>(n));
  if (target.size() > deletedMark.size() &&
      target.compare(target.size() - deletedMark.size(), deletedMark.size(), deletedMark) == 0) {
    target.resize(target.size() - deletedMark.size());
  }
  parent = static_cast<int>(ppid);
  program = std::move(target);
  return {};
}

Error processArgs(int pid, std::vector<std::string>& words) {
  std::string cmdline;
  if (Error err = readFile("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) return err;
  // The words exactly as the program received them, each ended by a NUL.
  words.clear();
  size_t start = 0;
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    words.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return {};
}

std::string publisherOf(std::string_view) { return {}; }

}  // namespace tovra
