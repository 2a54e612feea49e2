// Starting programs (arguments, environment, working folder, standard streams, own session),
// waiting, end statuses, killing, run-and-collect with a time limit, reading output by lines.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovra {

// What one of a child's standard streams is connected to.
enum class streamMode {
  null,     // the null device (the default: a child never writes into the router's streams)
  inherit,  // the router's own stream
  pipe,     // a pipe whose other end the router gets
  merge,    // standard error only: wherever standard output goes
};

// How to start a program.
struct processSetup {
  // The program: a path (absolute, or relative to `dir` when that is set), or a name without "/"
  // that is looked up on the router's own search path (`lookPath` in os/programs.h). It is also
  // the child's argv[0], as given.
  std::string program;
  // The arguments after argv[0].
  std::vector<std::string> args;
  // "NAME=value" entries. Added to the router's own environment (an entry replaces a variable
  // of the same name), or the whole environment when `replaceEnv` is set.
  std::vector<std::string> env;
  bool replaceEnv = false;
  // The child's working folder; empty for the router's.
  std::string dir;
  streamMode stdinMode = streamMode::null;
  streamMode stdoutMode = streamMode::null;
  streamMode stderrMode = streamMode::null;
  // A process session (and process group) of its own, so that the program outlives the router
  // and no signal meant for the router's group reaches it.
  bool detached = false;
};

// A file descriptor with one owner; closed when the owner goes.
class ownedFd {
 public:
  ownedFd() = default;
  explicit ownedFd(int fd) : fd_(fd) {}
  ownedFd(ownedFd&& other) noexcept : fd_(other.release()) {}
  ownedFd& operator=(ownedFd&& other) noexcept;
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ~ownedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How a process ended.
struct exitStatus {
  int code = -1;           // the exit code when it exited, else -1
  int signal = 0;          // the signal that ended it, else 0
  bool coreDumped = false;
  Error waitErr;           // waiting itself failed; the status is then unknown

  bool success() const { return code == 0 && !waitErr; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string text() const;
  // None when it ended with status 0 (so "%v" gives "<nil>"); else an error with `text()`,
  // or the waiting error.
  Error err() const;
};

// The name of a signal as end statuses print it ("killed", "terminated"; "signal 42" else).
std::string signalName(int sig);

// Given to `kill` and `signal` once the process has been waited for.
extern const Error::constant errProcessDone;  // "process already finished"

// A started process. Move-only; `wait`, `kill` and `signal` may be called from several threads
// at once. Someone must `wait` for every started process, or it stays a zombie while the router
// lives; dropping the object neither waits nor kills.
class childProcess {
 public:
  childProcess();
  childProcess(childProcess&&) noexcept;
  childProcess& operator=(childProcess&&) noexcept;
  ~childProcess();

  int pid() const;
  bool detached() const;

  // The router's ends of piped streams; -1 for a stream that is not piped (or taken).
  int stdinFd() const { return stdin_.get(); }
  int stdoutFd() const { return stdout_.get(); }
  int stderrFd() const { return stderr_.get(); }
  // Hands a pipe end over, for example to a reading thread.
  ownedFd takeStdin() { return std::move(stdin_); }
  ownedFd takeStdout() { return std::move(stdout_); }
  ownedFd takeStderr() { return std::move(stderr_); }
  // Closes the child's standard input, so that it reads the end of its input.
  void closeStdin() { stdin_.reset(); }

  // Waits until the process has ended and reaps it; later calls give the same status.
  exitStatus wait();
  // Sends a signal to the process alone.
  Error signal(int sig);
  // Kills the process (SIGKILL), and its whole process group when it was started detached.
  Error kill();

 private:
  friend Error startProcess(const processSetup& setup, childProcess& out);
  struct State;
  std::unique_ptr<State> state_;
  ownedFd stdin_, stdout_, stderr_;
};

// Starts the program. Nothing of the router's but the three standard streams (as the setup says)
// reaches the child: every other descriptor stays behind. Errors: a program not found on the
// search path (wrapping errNotInPath()), a working folder that is not there, a malformed
// environment entry, and the system's refusal to run the program ("exec PATH: No such file or
// directory").
Error startProcess(const processSetup& setup, childProcess& out);

// Sets a process's nice value (its scheduling priority).
Error setNice(int pid, int value);

// The error of a `lineReader` that met a line longer than its limit.
extern const Error::constant errLineTooLong;  // "line too long"

// Reads a descriptor (which it does not own) line by line.
class lineReader {
 public:
  explicit lineReader(int fd, size_t maxLine = 1 << 20) : fd_(fd), max_(maxLine) {}

  // Gives the next line without its "\n" (and without one "\r" before it); a last line without
  // "\n" counts too. False at the end of the input, on a read error, or at a line of more than
  // `maxLine` bytes; `err` then says which (none at the end). Every later call gives false.
  bool next(std::string& line);
  const Error& err() const { return err_; }

 private:
  int fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;    // where the unread part of buf_ begins
  size_t scanned_ = 0;  // bytes after start_ known to hold no "\n"
  bool eof_ = false;
  bool stopped_ = false;
  Error err_;
};

}  // namespace tovra
