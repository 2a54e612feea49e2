/*
 * Starts programs with pipes on their standard input and output, reads their memory, threads and
 * CPU time from /proc, and ends this program on a failure. A child is reaped by finish or stop;
 * after that its pid must not be signalled, as the system may give it to another process. The
 * /proc readings therefore have to be taken before the child is reaped.
 */
#include "proc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

extern char** environ;

namespace bench {

namespace {

void (*failHook)() = nullptr;

std::vector<std::string> mergedEnv(const std::vector<std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; e++) {
    std::string s = *e;
    size_t eq = s.find('=');
    if (eq != std::string::npos) vars[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (const auto& s : env) {
    size_t eq = s.find('=');
    // An entry with nothing after the `=` removes the variable: `HOME=` leaves HOME unset instead
    // of empty.
    if (eq + 1 == s.size()) vars.erase(s.substr(0, eq));
    else vars[s.substr(0, eq)] = s.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

void setFailHook(void (*hook)()) { failHook = hook; }

void fail(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "bench_router: %s\n", what.c_str());
  if (failHook) failHook();
  // No destructors run here, so children still alive are not stopped by theirs; the hook is the
  // last chance to act before the exit.
  std::_Exit(1);
}

procStatus statusOf(int pid) {
  procStatus st;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    long* into = line.rfind("VmHWM:", 0) == 0     ? &st.peakKb
                 : line.rfind("VmRSS:", 0) == 0   ? &st.rssKb
                 : line.rfind("Threads:", 0) == 0 ? &st.threads
                                                  : nullptr;
    // strtol skips the blanks after the colon and stops at the unit: `VmHWM:    5120 kB` gives
    // 5120.
    if (into) *into = std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return st;
}

cpuTime cpuOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program's name, in parentheses, may hold spaces; the fields after it are fixed: state is
  // the 3rd, utime the 14th and stime the 15th.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return {};
  std::istringstream fields(stat.substr(at + 2));
  std::string skip;
  // Eleven fields, the 3rd to the 13th, are read past, which leaves utime next.
  for (int k = 3; k < 14; k++) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  // The times are in clock ticks: at 100 a second, 250 ticks are 2.5 s.
  double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {user / tick, system / tick};
}

child::child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& errPath) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) fail(std::string("pipe: ") + std::strerror(errno));
  // Without this the child would inherit the writing end of its own input and would not see it end
  // when this side closes.
  for (int fd : {in[1], out[0]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = mergedEnv(env);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addclose(&fa, in[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data())
               : ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns its error number and does not report it through errno.
  if (rc != 0) fail("start " + program + ": " + std::strerror(rc));
  io_ = std::make_unique<conduit>(out[0], in[1]);
}

child::~child() {
  if (!reaped_) stop(SIGKILL);
}

// Closing the input is what tells the program to end, and there is no time limit on the wait. A
// program killed by a signal gives -1.
int child::finish() {
  io_->closeOutput();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void child::stop(int signal) {
  if (reaped_) return;
  ::kill(pid_, signal);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace bench
