/*
 * Spawns a program with its standard streams on three pipes and collects what it writes in two
 * buffers, outBuf_ and errBuf_. The methods that wait for output poll both pipes together while
 * readsErr_ is on, so a child that logs a lot does not block on a full error pipe while a reply is
 * awaited. readReply rests on readMessage, and that on readLine, which cuts outBuf_ into lines.
 * runProgram shows the order for a whole run: send, close the input, read the output to its end,
 * then wait.
 */
#include "support/router_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tovra::testing {

namespace {

using steadyClock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as no limit.
int remainingMs(steadyClock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  for (const auto& x : extra) {
    std::string name = x.substr(0, x.find('='));
    // The comparison includes the sign, so "PATH=x" replaces PATH and leaves PATHS alone. "PATH="
    // is 5 characters, not more than 4 + 1, so the old entry goes and no new one is added.
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (x.size() > name.size() + 1) env.push_back(x);
  }
  return env;
}

}  // namespace

routerProcess::routerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             const std::string& program) {
  int inPipe[2], outPipe[2], errPipe[2];
  // O_CLOEXEC keeps this process's pipe ends out of the child, which would otherwise hold its own
  // input open and never see it end. The copies made by dup2 on 0, 1 and 2 lose the flag and stay
  // open.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<std::string> argvS{program};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envS = mergedEnv(env);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends must be closed here, or out_ and err_ would never report the end of the
  // stream.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  // Writing to a child that has ended now fails in send instead of killing the test process. The
  // setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
}

routerProcess::~routerProcess() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

void routerProcess::send(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(in_, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void routerProcess::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void routerProcess::drainErr(int timeoutMs) {
  if (err_ < 0 || !readsErr_) return;
  pollfd p{err_, POLLIN, 0};
  // Only the first poll waits; after a read the timeout is 0, so the loop takes what is already
  // there and returns.
  while (poll(&p, 1, timeoutMs) > 0) {
    char buf[65536];
    ssize_t n = read(err_, buf, sizeof buf);
    if (n <= 0) {
      close(err_);
      err_ = -1;
      return;
    }
    errBuf_.append(buf, static_cast<size_t>(n));
    timeoutMs = 0;
  }
}

void routerProcess::readOut() {
  char buf[65536];
  ssize_t r = read(out_, buf, sizeof buf);
  if (r <= 0) outEnded_ = true;
  else outBuf_.append(buf, static_cast<size_t>(r));
}

std::optional<std::string> routerProcess::readLine(std::chrono::milliseconds wait) {
  auto until = steadyClock::now() + wait;
  for (;;) {
    // The buffer is searched before outEnded_ is checked, so lines that came before the end are
    // still given. A last piece without a line break stays in outBuf_ for restOfOutput.
    size_t nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    if (outEnded_) return std::nullopt;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = poll(fds, err_ >= 0 && readsErr_ ? 2 : 1, remainingMs(until));
    if (n <= 0) return std::nullopt;
    if (err_ >= 0 && fds[1].revents) drainErr(0);
    if (fds[0].revents) readOut();
  }
}

bool routerProcess::awaitOutput(std::chrono::milliseconds wait) {
  auto until = steadyClock::now() + wait;
  for (;;) {
    if (outBuf_.find('\n') != std::string::npos) return true;
    if (outEnded_) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, err_ >= 0 && readsErr_ ? 2 : 1, remainingMs(until)) <= 0) return false;
    if (err_ >= 0 && fds[1].revents) {
      // The size is compared because poll also reports a closed error pipe, which brings no new
      // text.
      size_t had = errBuf_.size();
      drainErr(0);
      if (errBuf_.size() > had) return true;
    }
    if (fds[0].revents) readOut();
  }
}

json::Value routerProcess::readMessage(std::chrono::milliseconds wait) {
  auto line = readLine(wait);
  json::Value v;
  if (!line || json::parse(*line, v)) return json::Value();
  return v;
}

json::Value routerProcess::readReply(const std::string& id, std::chrono::milliseconds wait) {
  // One deadline covers all the messages read, however many are skipped.
  auto until = steadyClock::now() + wait;
  for (;;) {
    json::Value v = readMessage(std::chrono::milliseconds(remainingMs(until)));
    if (v.isNull()) return v;
    const json::Value* got = v.get("id");
    // Raw JSON text is compared, so a string id has to be passed with its quotes, as request also
    // needs.
    if (got && got->raw() == id) return v;
    skipped.push_back(std::move(v));
  }
}

json::Value routerProcess::request(const std::string& id, const std::string& method, const std::string& params) {
  send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}");
  return readReply(id);
}

int routerProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  auto until = steadyClock::now() + limit;
  for (;;) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      drainErr(100);
      return *status_;
    }
    if (steadyClock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      // Storing -1 makes later calls return at once and keeps the destructor from signalling a pid
      // that is already reaped.
      status_ = -1;
      return -1;
    }
    drainErr(10);
  }
}

// The limit starts anew for each line; it does not bound the whole call.
std::string routerProcess::restOfOutput(std::chrono::milliseconds limit) {
  std::string all;
  while (auto line = readLine(limit)) all += *line + "\n";
  all += outBuf_;
  outBuf_.clear();
  return all;
}

std::string routerProcess::errText() {
  drainErr(0);
  return errBuf_;
}

bool routerProcess::waitForLog(const std::string& fragment, std::chrono::milliseconds limit) {
  auto until = steadyClock::now() + limit;
  for (;;) {
    if (errBuf_.find(fragment) != std::string::npos) return true;
    if (err_ < 0 || steadyClock::now() >= until) return false;
    drainErr(std::min(remainingMs(until), 50));
  }
}

routerRunResult runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& input, const std::string& program) {
  routerProcess p(args, env, program);
  // send adds a line break itself, so one at the end of the input is taken off first.
  if (!input.empty()) p.send(input.back() == '\n' ? input.substr(0, input.size() - 1) : input);
  p.closeInput();
  routerRunResult r;
  // Read before wait, which does not empty standard output: a child blocked on a full pipe would
  // not end, and wait would kill it.
  r.out = p.restOfOutput();
  r.code = p.wait();
  r.err = p.errText();
  return r;
}

}  // namespace tovra::testing
