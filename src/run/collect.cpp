/*
 * Starts a program, gathers its output through a poll loop, then reaps it and picks one error for
 * the result. The loop ends when both streams have closed, the deadline passes, the token's
 * callback writes to a private pipe, or poll fails. Those early ends kill the process before the
 * final wait. When the streams close first and a limit was given, a helper thread waits for the
 * exit so that the same deadline still applies.
 */
#include "run/collect.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "base/format.h"
#include "os/thread.h"

namespace tovra {

constinit const Error::constant errTimeLimit("the time limit passed");

namespace {

// Whole seconds print as seconds, the rest as milliseconds: 2000 ms gives "2s", 1500 ms gives
// "1500ms".
std::string spanText(steadyClock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return format("%ds", ms / 1000);
  return format("%dms", ms);
}

}  // namespace

collected runCollect(processSetup setup, std::optional<steadyClock::duration> timeout, const cancelToken& stop) {
  collected got;
  setup.stdoutMode = streamMode::pipe;
  childProcess p;
  if (Error e = startProcess(setup, p)) {
    got.err = e;
    got.status.waitErr = e;
    return got;
  }
  p.closeStdin();

  std::optional<steadyClock::time_point> deadline;
  if (timeout) {
    steadyClock::time_point now = steadyClock::now();
    if (*timeout <= steadyClock::duration::zero()) {
      deadline = now;
    } else {
      // Compared before adding, since `now + *timeout` would overflow for a huge span.
      deadline = *timeout > steadyClock::time_point::max() - now ? steadyClock::time_point::max() : now + *timeout;
    }
  }

  struct Source {
    ownedFd fd;
    std::string* into;
  } sources[2] = {{p.takeStdout(), &got.stdoutText}, {p.takeStderr(), &got.stderrText}};
  // A token that can end wakes the loop through a pipe of its own.
  ownedFd stopRead, stopWrite;
  // Declared after the pipe ends, so it is destroyed before them and the callback cannot write to
  // a closed descriptor.
  cancelRegistration stopping;
  if (!stop.same(cancelToken())) {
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
    // Tested before the stop pipe is added; otherwise `n` would never reach 0.
    if (n == 0) break;
    if (stopRead) {
      pfds[n] = {stopRead.get(), POLLIN, 0};
      which[n++] = nullptr;
    }
    int waitMs = -1;
    if (deadline) {
      // Rounded up: 0.3 ms left polls for 1 ms instead of counting as passed.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steadyClock::now()).count();
      if (left <= 0) {
        got.timedOut = true;
        break;
      }
      waitMs = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    int ready = ::poll(pfds, n, waitMs);
    if (ready < 0) {
      // The next round works out the remaining time afresh, so interruptions do not stretch the
      // limit.
      if (errno == EINTR) continue;
      readErr = Error::sys(errno, "poll");
      break;
    }
    // The stop pipe, when present, is the last entry.
    if (stopRead && pfds[n - 1].revents != 0) {
      stopped = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (pfds[i].revents == 0 || which[i] == nullptr) continue;
      ssize_t r = ::read(pfds[i].fd, buf, sizeof buf);
      if (r > 0) {
        which[i]->into->append(buf, static_cast<size_t>(r));
      } else if (r == 0) {
        which[i]->fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        if (!readErr) readErr = Error::sys(errno, "read output of", setup.program);
        which[i]->fd.reset();
      }
    }
  }

  stopping.stop();  // the write end goes with this frame
  if (!got.timedOut && !readErr && !stopped && deadline) {
    // The output has ended, but the program may run on (it closed its streams, say): its end
    // is waited for within the same limit.
    oneSlot<exitStatus> ended;
    joinableThread waiter;
    // The thread uses `ended` and `p` by reference, so it must be joined before this block ends.
    readErr = joinableThread::start([&] { ended.put(p.wait()); }, waiter);
    if (readErr) {
      p.kill();  // its end could not be waited for within the limit
    } else {
      auto [tok, cancel] = withDeadline(*deadline);
      exitStatus status;
      if (ended.wait(tok, status)) {
        got.timedOut = true;
        // Killing comes before the join, which would otherwise last as long as the program.
        p.kill();
      }
      waiter.join();
    }
  } else if (got.timedOut || readErr || stopped) {
    p.kill();
    // A grandchild may hold the pipes open; nothing more is read.
    for (Source& s : sources) s.fd.reset();
  }
  got.status = p.wait();
  // The causes that led to a kill come first, as the exit status would only reflect the kill.
  if (got.timedOut) {
    got.err = Error::withCause(
        errTimeLimit, format("%s did not end within %s and was killed", setup.program, spanText(*timeout)));
  } else if (readErr) {
    got.err = readErr;
  } else if (stopped) {
    got.err = stop.err();
  } else {
    got.err = got.status.err();
  }
  return got;
}

}  // namespace tovra
