// A cgroup of the pids controller that a test moves a process into, to cap how many threads and
// processes it may have: the way to run a program short of threads that holds for root too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tovra::e2e {

class pidsCgroup {
 public:
  // A new, empty cgroup without a limit; none (with the reason in `why`) where the machine has
  // no pids controller that this process may add a cgroup to.
  static std::unique_ptr<pidsCgroup> make(std::string& why);
  // Moves what is still in it back to where it was made, and removes it.
  ~pidsCgroup();
  pidsCgroup(const pidsCgroup&) = delete;
  pidsCgroup& operator=(const pidsCgroup&) = delete;

  // Moves the process, with all its threads, into the cgroup. Its children from then on are in
  // it too.
  bool add(int pid);
  // At most `n` threads, of all its processes together, from now on.
  bool setMax(int64_t n);
  // The threads in it now.
  int64_t current();
  // How often a new thread or process was refused for the limit.
  int64_t refused();

 private:
  pidsCgroup(std::string parent, std::string dir) : parent_(std::move(parent)), dir_(std::move(dir)) {}
  std::string parent_, dir_;
};

}  // namespace tovra::e2e
