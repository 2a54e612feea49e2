/*
 * Starts child processes with posix_spawn, waits for them, collects their output within a time
 * limit and splits a descriptor's bytes into lines. `startProcess` checks the setup, makes the
 * pipes and hands a `Process` over only once the spawn has succeeded. `wait`, `signal` and `kill`
 * share a state under one mutex, so that no signal goes out after the child was recorded as
 * reaped. `runCollect` builds on these: it polls the output pipes until they end, the deadline
 * passes or the token ends, then reaps the child. `LineReader` works on its own, on a plain
 * descriptor.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "base/fault.h"
#include "base/files.h"
#include "base/format.h"
#include "base/process_os.h"
#include "base/thread.h"

extern char** environ;

namespace tovra {

const Error errProcessDone = fixedError("process already finished");
const Error errTimeLimit = fixedError("the time limit passed");
const Error errLineTooLong = fixedError("line too long");

// ---- descriptors

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int OwnedFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Closes the descriptor held so far; passing that same number again would leave a closed one in
// place.
void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---- end status

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGSYS: return "bad system call";
    default: return format("signal %d", sig);
  }
}

std::string ExitStatus::text() const {
  // A failed wait comes first, because the code and signal mean nothing then. Otherwise a code of
  // 3 gives "exit status 3", and a crash may give "signal: segmentation fault (core dumped)".
  if (WaitErr) return WaitErr.text();
  if (Signal != 0) {
    std::string t = "signal: " + signalName(Signal);
    if (CoreDumped) t += " (core dumped)";
    return t;
  }
  return format("exit status %d", Code);
}

Error ExitStatus::err() const {
  if (WaitErr) return WaitErr;
  if (success()) return {};
  return Error(text());
}

namespace {

// On Linux a raw 768 is exit code 3, and 139 is signal 11 with the core flag (128 + 11).
ExitStatus statusFromRaw(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.Code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.Signal = WTERMSIG(raw);
#ifdef WCOREDUMP
    s.CoreDumped = WCOREDUMP(raw);
#endif
  } else {
    s.WaitErr = Error(format("wait: unexpected status %d", raw));
  }
  return s;
}

// Reaps the child; gives the raw status or the errno of the failure (as a negative number).
int reap(pid_t pid, int flags, int& raw) {
  for (;;) {
    pid_t got = ::waitpid(pid, &raw, flags);
    // The process id when the child was reaped, or 0 when WNOHANG was given and it still runs.
    if (got >= 0) return got;
    if (errno != EINTR) return -errno;
  }
}

}  // namespace

// ---- processes

struct Process::State {
  pid_t pid = -1;
  bool detached = false;
  // Guards `waiting`, `reaped` and `status`; `pid` and `detached` are set before the process is
  // handed out and are read without it.
  std::mutex mu;
  std::condition_variable reapedCv;
  bool waiting = false;  // a thread is in wait()
  // Once this is true the id may belong to another process, so no signal may be sent to it.
  bool reaped = false;
  ExitStatus status;
};

Process::Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

int Process::pid() const { return state_ ? state_->pid : -1; }
bool Process::detached() const { return state_ && state_->detached; }

// The first caller waits for the child and reaps it; callers that arrive meanwhile sleep on the
// condition variable, and later ones get the stored status at once. So the child is reaped once,
// however many threads ask.
ExitStatus Process::wait() {
  if (!state_) {
    ExitStatus none;
    none.WaitErr = Error("wait: no process was started");
    return none;
  }
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.waiting) s.reapedCv.wait(lock, [&] { return s.reaped; });
  if (s.reaped) return s.status;
  s.waiting = true;
  lock.unlock();

  int raw = 0;
  int got = 0;
  // Waits without the lock, so that `signal` and `kill` can still reach the running child; holding
  // it here would make a kill wait for the very end it is meant to cause.
  if (detail::awaitExitable(s.pid)) {
    lock.lock();
    // Exitable now, so this does not block; reaping under the lock keeps `signal` and `kill`
    // from reaching a reused process id.
    got = reap(s.pid, WNOHANG, raw);
    lock.unlock();
  }
  if (got == 0) got = reap(s.pid, 0, raw);
  lock.lock();
  s.status = got > 0 ? statusFromRaw(raw) : ExitStatus{};
  if (got <= 0) s.status.WaitErr = Error::sys(-got, "wait", std::to_string(s.pid));
  // Set after a failed wait too, or the other waiters would sleep for ever.
  s.reaped = true;
  s.waiting = false;
  ExitStatus result = s.status;
  lock.unlock();
  s.reapedCv.notify_all();
  return result;
}

Error Process::signal(int sig) {
  if (!state_) return errProcessDone;
  std::lock_guard<std::mutex> guard(state_->mu);
  if (state_->reaped) return errProcessDone;
  if (::kill(state_->pid, sig) != 0) return Error::sys(errno, "kill", std::to_string(state_->pid));
  return {};
}

Error Process::kill() {
  if (!state_) return errProcessDone;
  std::lock_guard<std::mutex> guard(state_->mu);
  if (state_->reaped) return errProcessDone;
  // A detached process leads its own group (it is not reaped yet, so the group id is still
  // its own): kill all of the group, so that its children go too.
  if (state_->detached && ::kill(-state_->pid, SIGKILL) == 0) return {};
  if (::kill(state_->pid, SIGKILL) != 0) return Error::sys(errno, "kill", std::to_string(state_->pid));
  return {};
}

// ---- starting

namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Moves a descriptor above the standard streams, so that setting up one stream in the child
// can never clobber the pipe end meant for another.
Error liftAboveStreams(int& fd) {
  // Pipes get such low numbers when the router itself runs with a standard stream closed.
  if (fd > 2) return {};
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error::sys(errno, "fcntl");
  ::close(fd);
  fd = moved;
  return {};
}

Error buildEnv(const ProcessSetup& setup, std::vector<std::string>& env) {
  for (const std::string& entry : setup.Env) {
    // An empty entry has no '=' and stops at the first test, so `front` is not called on empty
    // text.
    if (entry.find('=') == std::string::npos || entry.front() == '=' || hasNul(entry)) {
      return Error(format("exec %s: malformed environment entry %q", setup.Program, entry));
    }
  }
  if (!setup.ReplaceEnv) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const std::string& entry : setup.Env) {
    // The '=' in the key keeps "PATH=" from matching "PATHEXT=x". Inherited values of the same
    // name go, and so do earlier entries of the setup: "A=1" then "A=2" leaves "A=2".
    std::string_view key(entry.data(), entry.find('=') + 1);  // "NAME=" with its "="
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(key); });
    env.push_back(entry);
  }
  return {};
}

// The child's side of the streams; closes what it opened when it fails.
struct Pipes {
  // In each pair 0 is the read end and 1 the write end; -1 means not open or handed on.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~Pipes() {
    for (int* p : {in, out, err}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) ::close(p[i]);
      }
    }
  }
  Error open(int fds[2]) {
    if (Error e = detail::makePipe(fds)) return e;
    if (Error e = liftAboveStreams(fds[0])) return e;
    return liftAboveStreams(fds[1]);
  }
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Destroying an object whose init did not succeed is undefined, so each flag is set after its
  // init.
  bool actionsMade = false, attrMade = false;
  ~SpawnSetup() {
    if (actionsMade) posix_spawn_file_actions_destroy(&actions);
    if (attrMade) posix_spawnattr_destroy(&attr);
  }
};

Error streamAction(posix_spawn_file_actions_t* actions, StreamMode mode, int target, int pipeEnd) {
  int rc = 0;
  switch (mode) {
    case StreamMode::inherit:
      return {};
    case StreamMode::null:
      rc = posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case StreamMode::pipe:
      rc = posix_spawn_file_actions_adddup2(actions, pipeEnd, target);
      break;
    case StreamMode::merge:
      rc = posix_spawn_file_actions_adddup2(actions, 1, target);
      break;
  }
  if (rc != 0) return Error::sys(rc, "posix_spawn_file_actions");
  return {};
}

}  // namespace

// `out` is set only on success; an early return leaves it as it was, and the destructors of
// `pipes` and `spawn` free what was made so far.
Error startProcess(const ProcessSetup& setup, Process& out) {
  if (setup.Program.empty()) return Error("exec: no program given");
  if (fault::now(fault::kind::spawn)) return Error::sys(EAGAIN, "fork/exec", setup.Program);
  if (hasNul(setup.Program) || hasNul(setup.Dir)) {
    return Error(format("exec %q: a NUL byte in the program or folder", setup.Program));
  }
  for (const std::string& a : setup.Args) {
    if (hasNul(a)) return Error(format("exec %s: argument %q holds a NUL byte", setup.Program, a));
  }
  if (setup.Stdin == StreamMode::merge || setup.Stdout == StreamMode::merge) {
    return Error(format("exec %s: only standard error can be merged", setup.Program));
  }

  std::string path;
  if (setup.Program.find('/') == std::string::npos) {
    if (Error e = lookPath(setup.Program, path)) return e;
  } else {
    path = setup.Program;
  }
  // Checked here so that a bad folder is reported under its own name; from posix_spawn the error
  // would come back as a failed exec of the program.
  if (!setup.Dir.empty()) {
    struct stat st;
    if (::stat(setup.Dir.c_str(), &st) != 0) return Error::sys(errno, "chdir", setup.Dir);
    if (!S_ISDIR(st.st_mode)) return Error::sys(ENOTDIR, "chdir", setup.Dir);
  }

  std::vector<std::string> env;
  if (Error e = buildEnv(setup, env)) return e;
  // Pointers are taken only once `env` is complete: a growing vector moves its strings, and the
  // text of short ones moves with them. `args` below is handled the same way.
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args;
  args.reserve(setup.Args.size() + 1);
  args.push_back(setup.Program);
  args.insert(args.end(), setup.Args.begin(), setup.Args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Pipes pipes;
  if (setup.Stdin == StreamMode::pipe) {
    if (Error e = pipes.open(pipes.in)) return e;
  }
  if (setup.Stdout == StreamMode::pipe) {
    if (Error e = pipes.open(pipes.out)) return e;
  }
  if (setup.Stderr == StreamMode::pipe) {
    if (Error e = pipes.open(pipes.err)) return e;
  }

  SpawnSetup spawn;
  int rc = posix_spawn_file_actions_init(&spawn.actions);
  if (rc != 0) return Error::sys(rc, "posix_spawn_file_actions_init");
  spawn.actionsMade = true;
  rc = posix_spawnattr_init(&spawn.attr);
  if (rc != 0) return Error::sys(rc, "posix_spawnattr_init");
  spawn.attrMade = true;

  // Standard output before standard error, which may be merged into it.
  if (Error e = streamAction(&spawn.actions, setup.Stdin, 0, pipes.in[0])) return e;
  if (Error e = streamAction(&spawn.actions, setup.Stdout, 1, pipes.out[1])) return e;
  if (Error e = streamAction(&spawn.actions, setup.Stderr, 2, pipes.err[1])) return e;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  const bool inherited[3] = {setup.Stdin == StreamMode::inherit, setup.Stdout == StreamMode::inherit,
                             setup.Stderr == StreamMode::inherit};
  if (Error e = detail::keepOnlyStandardStreams(&spawn.actions, flags, inherited)) return e;
  if (!setup.Dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&spawn.actions, setup.Dir.c_str());
    if (rc != 0) return Error::sys(rc, "posix_spawn_file_actions_addchdir_np");
  }

  // The child starts with no blocked signals and every signal at its default action: a signal
  // that the router ignores (such as SIGPIPE) would otherwise stay ignored in the child.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  // A new session also makes the child leader of a group with its own id, which `kill` relies on
  // to reach its children.
  if (setup.Detached) flags |= POSIX_SPAWN_SETSID;
  rc = posix_spawnattr_setflags(&spawn.attr, flags);
  if (rc != 0) return Error::sys(rc, "posix_spawnattr_setflags");

  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data());
  if (rc != 0) return Error::sys(rc, "exec", path);

  Process p;
  p.state_ = std::make_unique<Process::State>();
  p.state_->pid = pid;
  p.state_->detached = setup.Detached;
  // The router keeps its ends; the child's ends close here with `pipes`.
  if (setup.Stdin == StreamMode::pipe) p.stdin_.reset(std::exchange(pipes.in[1], -1));
  // The -1 keeps `pipes` from closing the end just handed over. If the router kept out[1] open,
  // its reads of the output would never see the end.
  if (setup.Stdout == StreamMode::pipe) p.stdout_.reset(std::exchange(pipes.out[0], -1));
  if (setup.Stderr == StreamMode::pipe) p.stderr_.reset(std::exchange(pipes.err[0], -1));
  out = std::move(p);
  return {};
}

Error setNice(int pid, int value) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), value) != 0) {
    return Error::sys(errno, "setpriority", std::to_string(pid));
  }
  return {};
}

// ---- run and collect

namespace {

std::string spanText(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // 1500 ms gives "1500ms" and 2000 ms "2s"; less than a millisecond is cut to "0s".
  if (ms % 1000 == 0) return format("%ds", ms / 1000);
  return format("%dms", ms);
}

}  // namespace

Collected runCollect(ProcessSetup setup, std::optional<Clock::duration> timeout, const CancelToken& stop) {
  Collected got;
  setup.Stdout = StreamMode::pipe;
  Process p;
  if (Error e = startProcess(setup, p)) {
    got.Err = e;
    got.Status.WaitErr = e;
    return got;
  }
  p.closeStdin();

  std::optional<Clock::time_point> deadline;
  if (timeout) {
    Clock::time_point now = Clock::now();
    // A limit of zero or less is already over on the first turn of the loop, which then ends
    // without reading, and the program is killed.
    if (*timeout <= Clock::duration::zero()) {
      deadline = now;
    } else {
      // Adding a huge timeout to the present could overflow, so it is capped at the last time the
      // clock can hold.
      deadline = *timeout > Clock::time_point::max() - now ? Clock::time_point::max() : now + *timeout;
    }
  }

  struct Source {
    OwnedFd fd;
    std::string* into;
  } sources[2] = {{p.takeStdout(), &got.Stdout}, {p.takeStderr(), &got.Stderr}};
  // A token that can end wakes the loop through a pipe of its own.
  OwnedFd stopRead, stopWrite;
  CancelRegistration stopping;
  if (!stop.same(CancelToken())) {
    int fds[2];
    if (::pipe(fds) == 0) {
      stopRead.reset(fds[0]);
      stopWrite.reset(fds[1]);
      (void)::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
      (void)::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
      stopping = stop.onDone([fd = fds[1]] {
        ssize_t w = ::write(fd, "x", 1);
        (void)w;
      });
    }
  }
  bool stopped = false;
  Error readErr;
  char buf[65536];
  for (;;) {
    pollfd pfds[3];
    Source* which[3];
    nfds_t n = 0;
    for (Source& s : sources) {
      if (!s.fd) continue;
      pfds[n] = {s.fd.get(), POLLIN, 0};
      which[n++] = &s;
    }
    // Tested before the stop pipe is added, since that pipe alone would keep the loop going after
    // both outputs closed.
    if (n == 0) break;
    if (stopRead) {
      pfds[n] = {stopRead.get(), POLLIN, 0};
      which[n++] = nullptr;
    }
    int waitMs = -1;
    if (deadline) {
      // Rounded up: 0.3 ms left becomes a wait of 1 ms, where rounding down would end the run
      // early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        got.TimedOut = true;
        break;
      }
      waitMs = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    int ready = ::poll(pfds, n, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      readErr = Error::sys(errno, "poll");
      break;
    }
    if (stopRead && pfds[n - 1].revents != 0) {
      stopped = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (pfds[i].revents == 0 || which[i] == nullptr) continue;
      // Read on any event, not just POLLIN: a hang-up or error then shows as the end of data or as
      // errno.
      ssize_t r = ::read(pfds[i].fd, buf, sizeof buf);
      if (r > 0) {
        which[i]->into->append(buf, static_cast<size_t>(r));
      } else if (r == 0) {
        which[i]->fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        // The other stream is still read to its end; the first error is kept, and the child is
        // killed after the loop.
        if (!readErr) readErr = Error::sys(errno, "read output of", setup.Program);
        which[i]->fd.reset();
      }
    }
  }

  stopping.stop();  // the write end goes with this frame
  if (!got.TimedOut && !readErr && !stopped && deadline) {
    // The output has ended, but the program may run on (it closed its streams, say): its end
    // is waited for within the same limit.
    OneSlot<ExitStatus> ended;
    Thread waiter;
    readErr = Thread::start([&] { ended.put(p.wait()); }, waiter);
    if (readErr) {
      p.kill();  // its end could not be waited for within the limit
    } else {
      auto [tok, cancel] = withDeadline(*deadline);
      ExitStatus status;
      if (ended.wait(tok, status)) {
        got.TimedOut = true;
        p.kill();
      }
      // The waiter uses `ended` and `p` of this frame, so it must be done before they go; after a
      // kill the child's end lets it return.
      waiter.join();
    }
  } else if (got.TimedOut || readErr || stopped) {
    p.kill();
    // A grandchild may hold the pipes open; nothing more is read.
    for (Source& s : sources) s.fd.reset();
  }
  got.Status = p.wait();
  // A killed child's status reads "signal: killed", so the reason for the kill is reported ahead
  // of it. `timeout` has a value whenever `TimedOut` is set, as that takes a deadline.
  if (got.TimedOut) {
    got.Err = Error::withCause(
        errTimeLimit, format("%s did not end within %s and was killed", setup.Program, spanText(*timeout)));
  } else if (readErr) {
    got.Err = readErr;
  } else if (stopped) {
    got.Err = stop.err();
  } else {
    got.Err = got.Status.err();
  }
  return got;
}

// ---- lines

bool LineReader::next(std::string& line) {
  // The end, a read error and an overlong line are all final: each later call gives false, and
  // `err_` tells them apart.
  if (stopped_) return false;
  for (;;) {
    // `scanned_` counts from `start_` the bytes known to hold no newline, so a long line arriving
    // in pieces is not searched again from its beginning.
    size_t nl = buf_.find('\n', start_ + scanned_);
    if (nl != std::string::npos || (eof_ && buf_.size() > start_)) {
      size_t end = nl != std::string::npos ? nl : buf_.size();
      if (end > start_ && buf_[end - 1] == '\r') --end;
      if (end - start_ > max_) break;
      line.assign(buf_, start_, end - start_);
      start_ = nl != std::string::npos ? nl + 1 : buf_.size();
      scanned_ = 0;
      return true;
    }
    if (eof_) {
      stopped_ = true;
      return false;
    }
    // With a limit of 5, a pending "hello\r" (6 bytes) may still become a valid line, but 7
    // pending bytes cannot.
    scanned_ = buf_.size() - start_;
    // Past the limit even if a "\r\n" came next: no need to read the rest of it.
    if (scanned_ > max_ + 1) break;
    // Drop what was handed out before reading more.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
      // Waiting until half the buffer is used up means that an erase moves at most about as many
      // bytes as it drops, so many short lines do not each shift the rest.
      buf_.erase(0, start_);
      start_ = 0;
    }
    char chunk[65536];
    ssize_t r = ::read(fd_, chunk, sizeof chunk);
    if (r > 0) {
      buf_.append(chunk, static_cast<size_t>(r));
    } else if (r == 0) {
      eof_ = true;
    } else if (errno != EINTR) {
      err_ = Error::sys(errno, "read");
      stopped_ = true;
      return false;
    }
  }
  err_ = errLineTooLong;
  stopped_ = true;
  return false;
}

}  // namespace tovra
