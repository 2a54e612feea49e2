// Programs the benchmark starts: standard input and output on non-blocking pipes, standard error
// appended to the run's log; and what the system tells of a process's memory and threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "conduit.h"

namespace bench {

// From /proc/PID/status, in KiB; -1 where the system does not tell.
struct procStatus {
  long peakKb = -1;  // VmHWM, the resident high-water mark
  long rssKb = -1;   // VmRSS
  long threads = -1;
};
procStatus statusOf(int pid);

// The CPU time a process has used, in seconds, its ended threads' included (/proc/PID/stat: the
// kernel counts it in ticks, so only a sum over many calls is worth reading).
struct cpuTime {
  double user = 0, system = 0;
};
cpuTime cpuOf(int pid);

class child {
 public:
  // `env` entries are "NAME=value"; "NAME=" removes NAME from this program's environment. A
  // program name without "/" is looked up on the search path.
  child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& errPath);
  ~child();  // kills and reaps it unless it was finished
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  int pid() const { return pid_; }
  conduit& io() { return *io_; }
  // Ends its input and waits for its exit; gives the exit code, or -1.
  int finish();
  // Sends a signal and waits for its exit.
  void stop(int signal);

 private:
  int pid_ = -1;
  bool reaped_ = false;
  std::unique_ptr<conduit> io_;
};

// Ends the program with a message (after the run's own clean-up, set by whoever owns it).
[[noreturn]] void fail(const std::string& what);
void setFailHook(void (*hook)());

}  // namespace bench
