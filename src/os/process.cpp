/*
 * Starts child processes with posix_spawn, signals and reaps them, and reads lines from a
 * descriptor. startProcess checks the setup, builds the environment, arguments and pipes, records
 * the child's streams as spawn actions, and hands back a childProcess that holds the router's pipe
 * ends. wait, signal and kill meet in the child's State, whose mutex guards the reaped flag: once
 * it is set, signals are refused. A child is reaped only through wait; destroying a childProcess
 * neither kills it nor waits for it.
 */
#include "os/process.h"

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
#include "base/format.h"
#include "os/process_os.h"
#include "os/programs.h"
#include "os/thread.h"

extern char** environ;

namespace tovra {

constinit const Error::constant errProcessDone("process already finished");
constinit const Error::constant errLineTooLong("line too long");

// ---- descriptors

ownedFd& ownedFd::operator=(ownedFd&& other) noexcept {
  // Ownership moves: `other` is left at -1, so it closes nothing later, and the descriptor held
  // here before is closed.
  if (this != &other) reset(other.release());
  return *this;
}

int ownedFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void ownedFd::reset(int fd) {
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

std::string exitStatus::text() const {
  // A failed wait comes first, because code and signal then say nothing about the child.
  if (waitErr) return waitErr.text();
  if (signal != 0) {
    std::string t = "signal: " + signalName(signal);
    if (coreDumped) t += " (core dumped)";
    return t;
  }
  return format("exit status %d", code);
}

Error exitStatus::err() const {
  if (waitErr) return waitErr;
  if (success()) return {};
  return Error(text());
}

namespace {

exitStatus statusFromRaw(int raw) {
  exitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
#ifdef WCOREDUMP
    s.coreDumped = WCOREDUMP(raw);
#endif
  } else {
    s.waitErr = Error(format("wait: unexpected status %d", raw));
  }
  return s;
}

// Reaps the child; gives the raw status or the errno of the failure (as a negative number).
int reap(pid_t pid, int flags, int& raw) {
  for (;;) {
    pid_t got = ::waitpid(pid, &raw, flags);
    if (got >= 0) return got;
    if (errno != EINTR) return -errno;
  }
}

}  // namespace

// ---- processes

struct childProcess::State {
  pid_t pid = -1;
  bool detached = false;
  std::mutex mu;
  std::condition_variable reapedCv;
  bool waiting = false;  // a thread is in wait()
  // Set once, under mu, when the child was reaped or the reaping failed; status is final from then
  // on.
  bool reaped = false;
  exitStatus status;
};

childProcess::childProcess() = default;
childProcess::childProcess(childProcess&&) noexcept = default;
childProcess& childProcess::operator=(childProcess&&) noexcept = default;
childProcess::~childProcess() = default;

int childProcess::pid() const { return state_ ? state_->pid : -1; }
bool childProcess::detached() const { return state_ && state_->detached; }

// The first caller does the waiting; others sleep until it has stored the status, so the child is
// reaped once and the callers get the same result. The long wait runs with the lock free, so that
// signal and kill can still act on a running child.
exitStatus childProcess::wait() {
  if (!state_) {
    exitStatus none;
    none.waitErr = Error("wait: no process was started");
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
  if (detail::awaitExitable(s.pid)) {
    lock.lock();
    // Exitable now, so this does not block; reaping under the lock keeps `signal` and `kill`
    // from reaching a reused process id.
    got = reap(s.pid, WNOHANG, raw);
    lock.unlock();
  }
  // got is 0 when awaitExitable gave false or the reap under the lock found nothing to collect; a
  // blocking waitpid, with the lock free, then does the work.
  if (got == 0) got = reap(s.pid, 0, raw);
  lock.lock();
  s.status = got > 0 ? statusFromRaw(raw) : exitStatus{};
  // reap negates errno, so a got of -ECHILD turns back into the system error ECHILD. The child
  // still counts as reaped below, so that sleeping callers wake.
  if (got <= 0) s.status.waitErr = Error::sys(-got, "wait", std::to_string(s.pid));
  s.reaped = true;
  s.waiting = false;
  exitStatus result = s.status;
  lock.unlock();
  s.reapedCv.notify_all();
  return result;
}

Error childProcess::signal(int sig) {
  if (!state_) return errProcessDone;
  std::lock_guard<std::mutex> guard(state_->mu);
  // A child that has ended keeps its process id until it is reaped, so the id is used only while
  // this flag is unset.
  if (state_->reaped) return errProcessDone;
  if (::kill(state_->pid, sig) != 0) return Error::sys(errno, "kill", std::to_string(state_->pid));
  return {};
}

Error childProcess::kill() {
  if (!state_) return errProcessDone;
  std::lock_guard<std::mutex> guard(state_->mu);
  if (state_->reaped) return errProcessDone;
  // A detached process leads its own group (it is not reaped yet, so the group id is still
  // its own): kill all of the group, so that its children go too.
  if (state_->detached && ::kill(-state_->pid, SIGKILL) == 0) return {};
  // Reached when the child is not detached or the group could not be signalled; this call reaches
  // the child alone.
  if (::kill(state_->pid, SIGKILL) != 0) return Error::sys(errno, "kill", std::to_string(state_->pid));
  return {};
}

// ---- starting

namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Moves a descriptor above the standard streams, so that setting up one stream in the child
// can never clobber the pipe end meant for another.
Error liftAboveStreams(int& fd) {
  if (fd > 2) return {};
  // Takes the lowest free number from 3 up and keeps the copy close-on-exec. When it fails, fd is
  // unchanged and still closed by its owner.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error::sys(errno, "fcntl");
  ::close(fd);
  fd = moved;
  return {};
}

Error buildEnv(const processSetup& setup, std::vector<std::string>& env) {
  for (const std::string& entry : setup.env) {
    // An entry needs a name and a "=": "A=" passes and sets an empty value, while "A" and "=x" are
    // refused. front() is reached only when a "=" was found, so the entry is not empty there.
    if (entry.find('=') == std::string::npos || entry.front() == '=' || hasNul(entry)) {
      return Error(format("exec %s: malformed environment entry %q", setup.program, entry));
    }
  }
  if (!setup.replaceEnv) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const std::string& entry : setup.env) {
    std::string_view key(entry.data(), entry.find('=') + 1);  // "NAME=" with its "="
    // With the "=" in the key, "PATH=/x" replaces an inherited "PATH=/bin" but leaves "PATHEXT=y"
    // alone. Removing before adding also means that of two entries for one name in the setup, the
    // later wins.
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(key); });
    env.push_back(entry);
  }
  return {};
}

// The child's side of the streams; closes what it opened when it fails.
struct Pipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // -1 marks an end that was never opened or has been handed over, so each return from
  // startProcess closes just what is left.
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

// The flags record which init calls succeeded, since destroying an object that was never
// initialised is undefined.
struct spawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsMade = false, attrMade = false;
  ~spawnSetup() {
    if (actionsMade) posix_spawn_file_actions_destroy(&actions);
    if (attrMade) posix_spawnattr_destroy(&attr);
  }
};

Error streamAction(posix_spawn_file_actions_t* actions, streamMode mode, int target, int pipeEnd) {
  int rc = 0;
  switch (mode) {
    case streamMode::inherit:
      return {};
    case streamMode::null:
      rc = posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case streamMode::pipe:
      // liftAboveStreams keeps pipeEnd above 2, so it differs from target and dup2 makes a real
      // copy, one without close-on-exec that stays open across the exec.
      rc = posix_spawn_file_actions_adddup2(actions, pipeEnd, target);
      break;
    case streamMode::merge:
      // Descriptor 1 is by then what standard output's own action made it, so merging follows a
      // pipe or /dev/null too.
      rc = posix_spawn_file_actions_adddup2(actions, 1, target);
      break;
  }
  if (rc != 0) return Error::sys(rc, "posix_spawn_file_actions");
  return {};
}

}  // namespace

// The setup is checked before any pipe is opened, and `out` is assigned only once the child
// exists, so a failure leaves it as it was; the destructors of `pipes` and `spawn` clean up on the
// early returns.
Error startProcess(const processSetup& setup, childProcess& out) {
  if (setup.program.empty()) return Error("exec: no program given");
  if (fault::now(fault::kind::spawn)) return Error::sys(EAGAIN, "fork/exec", setup.program);
  // The system takes C strings, which a NUL byte would cut short, giving the child another path or
  // argument than the one asked for.
  if (hasNul(setup.program) || hasNul(setup.dir)) {
    return Error(format("exec %q: a NUL byte in the program or folder", setup.program));
  }
  for (const std::string& a : setup.args) {
    if (hasNul(a)) return Error(format("exec %s: argument %q holds a NUL byte", setup.program, a));
  }
  if (setup.stdinMode == streamMode::merge || setup.stdoutMode == streamMode::merge) {
    return Error(format("exec %s: only standard error can be merged", setup.program));
  }

  std::string path;
  if (setup.program.find('/') == std::string::npos) {
    if (Error e = lookPath(setup.program, path)) return e;
  } else {
    path = setup.program;
  }
  if (!setup.dir.empty()) {
    // posix_spawn reports one error number without telling whether the folder or the program
    // caused it; checking here lets the error name the folder.
    struct stat st;
    if (::stat(setup.dir.c_str(), &st) != 0) return Error::sys(errno, "chdir", setup.dir);
    if (!S_ISDIR(st.st_mode)) return Error::sys(ENOTDIR, "chdir", setup.dir);
  }

  std::vector<std::string> env;
  if (Error e = buildEnv(setup, env)) return e;
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  // These pointers lead into the strings of env, which must not change or grow until posix_spawn
  // has returned.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args;
  args.reserve(setup.args.size() + 1);
  args.push_back(setup.program);
  args.insert(args.end(), setup.args.begin(), setup.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Pipes pipes;
  if (setup.stdinMode == streamMode::pipe) {
    if (Error e = pipes.open(pipes.in)) return e;
  }
  if (setup.stdoutMode == streamMode::pipe) {
    if (Error e = pipes.open(pipes.out)) return e;
  }
  if (setup.stderrMode == streamMode::pipe) {
    if (Error e = pipes.open(pipes.err)) return e;
  }

  spawnSetup spawn;
  // The posix_spawn functions return the error number instead of setting errno, hence rc in the
  // errors.
  int rc = posix_spawn_file_actions_init(&spawn.actions);
  if (rc != 0) return Error::sys(rc, "posix_spawn_file_actions_init");
  spawn.actionsMade = true;
  rc = posix_spawnattr_init(&spawn.attr);
  if (rc != 0) return Error::sys(rc, "posix_spawnattr_init");
  spawn.attrMade = true;

  // Standard output before standard error, which may be merged into it.
  if (Error e = streamAction(&spawn.actions, setup.stdinMode, 0, pipes.in[0])) return e;
  if (Error e = streamAction(&spawn.actions, setup.stdoutMode, 1, pipes.out[1])) return e;
  if (Error e = streamAction(&spawn.actions, setup.stderrMode, 2, pipes.err[1])) return e;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  const bool inherited[3] = {setup.stdinMode == streamMode::inherit, setup.stdoutMode == streamMode::inherit,
                             setup.stderrMode == streamMode::inherit};
  if (Error e = detail::keepOnlyStandardStreams(&spawn.actions, flags, inherited)) return e;
  if (!setup.dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&spawn.actions, setup.dir.c_str());
    if (rc != 0) return Error::sys(rc, "posix_spawn_file_actions_addchdir_np");
  }

  // The child starts with no blocked signals and every signal at its default action: a signal
  // that the router ignores (such as SIGPIPE) would otherwise stay ignored in the child.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  // A new session makes the child the leader of a process group whose id is its own pid, which is
  // what kill needs to reach the whole group.
  if (setup.detached) flags |= POSIX_SPAWN_SETSID;
  rc = posix_spawnattr_setflags(&spawn.attr, flags);
  if (rc != 0) return Error::sys(rc, "posix_spawnattr_setflags");

  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data());
  if (rc != 0) return Error::sys(rc, "exec", path);

  childProcess p;
  p.state_ = std::make_unique<childProcess::State>();
  p.state_->pid = pid;
  p.state_->detached = setup.detached;
  // The router keeps its ends; the child's ends close here with `pipes`.
  if (setup.stdinMode == streamMode::pipe) p.stdin_.reset(std::exchange(pipes.in[1], -1));
  // exchange leaves -1 behind, so `pipes` does not close the end handed over. It does close
  // out[1]: while the router held that write end, reading from out[0] would never come to an end.
  if (setup.stdoutMode == streamMode::pipe) p.stdout_.reset(std::exchange(pipes.out[0], -1));
  if (setup.stderrMode == streamMode::pipe) p.stderr_.reset(std::exchange(pipes.err[0], -1));
  out = std::move(p);
  return {};
}

Error setNice(int pid, int value) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), value) != 0) {
    return Error::sys(errno, "setpriority", std::to_string(pid));
  }
  return {};
}

// ---- lines

bool lineReader::next(std::string& line) {
  if (stopped_) return false;
  for (;;) {
    // start_ is the first byte not handed out yet, and scanned_ counts the bytes after it known to
    // hold no newline, so a long line that arrives in many chunks is not searched from its start
    // each time.
    size_t nl = buf_.find('\n', start_ + scanned_);
    // At the end of the input, text without a closing newline still counts as a line.
    if (nl != std::string::npos || (eof_ && buf_.size() > start_)) {
      size_t end = nl != std::string::npos ? nl : buf_.size();
      // The "\r" goes before the limit is checked: with max_ at 3, "abc\r\n" still passes.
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
    // Counted from start_, so it stays right when the erase below shifts the text.
    scanned_ = buf_.size() - start_;
    // Past the limit even if a "\r\n" came next: no need to read the rest of it.
    if (scanned_ > max_ + 1) break;
    // Drop what was handed out before reading more.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
      // Waiting until about half the buffer is used up keeps the copying small: each erase moves
      // roughly as many bytes as it drops, or fewer.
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
  // Both breaks lead here: a line over the limit ends the reader for good, as stopped_ makes later
  // calls give false.
  err_ = errLineTooLong;
  stopped_ = true;
  return false;
}

}  // namespace tovra
