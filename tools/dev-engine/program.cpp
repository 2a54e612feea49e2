// The tovra-dev-engine program: its command line (the Java runtime's, or its own), the start-up
// status line, and serving until it is stopped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "dev-engine/dev_engine.h"
#include "dev-engine/internal.h"
#include "engine/launch.h"
#include "os/atomic_write.h"
#include "os/files.h"
#include "os/paths.h"

namespace tovra::dev {

namespace {

// Goes to standard output when help was asked for and to standard error after a bad command line,
// so a process reading the status line does not get it mixed in on an error.
constexpr std::string_view usageText =
    "usage: tovra-dev-engine [--home DIR]\n"
    "       tovra-dev-engine [JVM options] -cp JAR com.tovra.sidecar.Sidecar --home DIR [--require-signed] [options]\n"
    "       tovra-dev-engine control [--home DIR] JSON\n"
    "\n"
    "A stand-in for tovra's engine service. It serves the engine's protocol on a Unix domain socket,\n"
    "writes sidecar.json in its home (default: the router's engine home, TOVRA_SIDECAR_HOME or\n"
    "~/.tovra/sidecar) and prints one status line. \"control\" merges JSON's members into the home's\n"
    "control.json, which changes how a running engine double answers. See dev_engine.h for the settings.\n";

// One write may take only part of the text, so the rest is sent in further rounds, and a write
// interrupted by a signal is repeated. Any other failure drops the remainder silently. With
// SIGPIPE ignored by runProgram, a closed reader ends up here instead of killing the process.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Written straight to descriptor 1 without stdio buffering, so the line is out as soon as this
// returns, even if the process later leaves through _exit.
void statusLine(const json::Value& members) { writeAll(1, json::encode(members) + "\n"); }

// A non-empty err means that parsing stopped early and the other fields are incomplete. An empty
// mainClass marks the program's own short command line.
struct launchArgs {
  std::vector<std::string> all, jvmOptions, engineOptions;
  std::string classPath, mainClass, home;
  bool requireSigned = false;
  bool help = false;
  std::string err;
};

// Handles both command lines in one pass: the first loop splits off the Java part if the main
// class is present, and the second reads what remains. Without the main class, i stays 0 and every
// argument is read as the engine's.
launchArgs parseLaunch(const std::vector<std::string>& args) {
  launchArgs la;
  la.all = args;
  size_t i = 0;
  // With the engine's main class in the list, everything before it belongs to the Java runtime.
  for (size_t k = 0; k < args.size(); k++) {
    if (args[k] != sidecarMainClass) continue;
    for (size_t j = 0; j < k; j++) {
      // The class path's value must also stand before the main class. For "-Xmx1g -cp a.jar" in
      // front of it, the option -Xmx1g is kept as a Java option and a.jar becomes the class path.
      // When the flag is repeated, the last one wins.
      if ((args[j] == "-cp" || args[j] == "-classpath" || args[j] == "--class-path") && j + 1 < k) {
        la.classPath = args[++j];
      } else {
        la.jvmOptions.push_back(args[j]);
      }
    }
    la.mainClass = args[k];
    // Continues just after the main class; the break means only its first occurrence divides the
    // list.
    i = k + 1;
    break;
  }
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--home" || a == "-home") {
      if (i + 1 >= args.size()) {
        la.err = "--home needs a folder";
        return la;
      }
      la.home = args[++i];
    } else if (a.rfind("--home=", 0) == 0) {
      // Seven is the length of "--home=", so what follows is the folder.
      la.home = a.substr(7);
    } else if (a == "--require-signed") {
      la.requireSigned = true;
    } else if (a == "--help" || a == "-h" || a == "-help") {
      la.help = true;
    } else if (la.mainClass.empty() && !a.empty() && a[0] != '-') {
      // A stray word is refused only on the short command line. After a main class it is kept
      // among the engine options.
      la.err = format("unexpected argument %q", a);
      return la;
    } else {
      // Options this program does not know are kept for the launch record and do not stop the
      // start.
      la.engineOptions.push_back(a);
    }
  }
  return la;
}

json::Value stringList(const std::vector<std::string>& list) {
  json::Value out = json::Value::array();
  for (const auto& s : list) out.push(s);
  return out;
}

// Records how the process was started as launch.json in the home, replacing the record of an
// earlier start. runProgram reports a failure here and carries on.
Error writeLaunchRecord(const std::string& home, const launchArgs& la) {
  const char* threads = std::getenv("TOVRA_ENGINE_THREADS");
  json::Value rec = json::Value::map();
  rec.set("args", stringList(la.all))
      .set("classPath", la.classPath)
      .set("engineOptions", stringList(la.engineOptions))
      .set("jvmOptions", stringList(la.jvmOptions))
      .set("mainClass", la.mainClass)
      .set("pid", static_cast<long long>(::getpid()))
      .set("requireSigned", la.requireSigned)
      .set("threads", threads ? std::string(threads) : std::string());
  return writeFileAtomic(joinPath(home, "launch.json"), json::encode(rec, json::indented(false)) + "\n", 0600);
}

// Returns 2 for a bad command line or text that is not a JSON object, 1 when the control file
// could not be updated, and 0 on success. It needs no running engine, as it only changes the file
// in the home.
int controlCommand(const std::vector<std::string>& args) {
  std::string home, text;
  for (size_t i = 0; i < args.size(); i++) {
    if ((args[i] == "--home" || args[i] == "-home") && i + 1 < args.size()) {
      home = args[++i];
    } else if (text.empty()) {
      text = args[i];
    } else {
      writeAll(2, "tovra-dev-engine control: one JSON object only\n");
      return 2;
    }
  }
  if (home.empty()) home = sidecarHome();
  json::Value members;
  if (Error err = json::parse(text, members); err || !members.isObject()) {
    writeAll(2, format("tovra-dev-engine control: the members must be a JSON object (%s)\n",
                       err ? err.text() : std::string("not an object")));
    return 2;
  }
  if (Error err = updateControl(home, members)) {
    writeAll(2, format("tovra-dev-engine control: %v\n", err));
    return 1;
  }
  return 0;
}

// Carries signals from the handler to pause. Both ends are -1 until runProgram opens the pipe, so
// the handlers must not be installed earlier.
int signalPipe[2] = {-1, -1};

// Does nothing but a write, which is allowed in a signal handler, and restores errno so that the
// interrupted code still sees its own error. The byte is never read back, so once a signal has
// come each later poll in pause reports it at once.
void onSignal(int) {
  int saved = errno;
  (void)!::write(signalPipe[1], "s", 1);
  errno = saved;
}

// Lets runProgram tell a full wait from an early end, and a signal from a vanished home, since
// only a signal leads to removal of the descriptor.
enum class ended { no, signal, homeGone };

// Waits up to `ms` (forever when negative) for SIGTERM or SIGINT, or for the home folder to go.
ended pause(const std::string& home, int64_t ms) {
  steadyClock::time_point until = steadyClock::now() + std::chrono::milliseconds(std::max<int64_t>(ms, 0));
  for (;;) {
    // Limits each poll to half a second so that the loss of the home folder is noticed about that
    // soon, even during an endless wait.
    int step = 500;
    if (ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steadyClock::now()).count();
      // Checked before polling, so a wait of 0 returns at once without looking at the pipe or the
      // folder.
      if (left <= 0) return ended::no;
      // A wait of 1200 ms is split into polls of 500, 500 and about 200.
      step = static_cast<int>(std::min<int64_t>(left, step));
    }
    pollfd p{signalPipe[0], POLLIN, 0};
    int n = ::poll(&p, 1, step);
    // A poll that fails for a reason other than an interruption also ends the wait, which keeps
    // the loop from spinning on a lasting error. After an interruption the next round finds the
    // handler's byte.
    if (n > 0 || (n < 0 && errno != EINTR)) return ended::signal;
    if (!isDir(home)) return ended::homeGone;
  }
}

}  // namespace

// The order matters to the process that started it: launch record, configured output, delay, then
// at most one status line, and serving until pause reports an end. The settings can divert it
// before the engine is created.
int runProgram(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  if (!args.empty() && args[0] == "control") return controlCommand({args.begin() + 1, args.end()});

  launchArgs la = parseLaunch(args);
  if (la.help) {
    writeAll(1, usageText);
    return 0;
  }
  if (!la.err.empty()) {
    writeAll(2, format("tovra-dev-engine: %s\n%s", la.err, usageText));
    return 2;
  }

  ::signal(SIGPIPE, SIG_IGN);
  // Must succeed before the handlers below are installed, because they write to this pipe.
  if (::pipe(signalPipe) != 0) return 1;
  ::fcntl(signalPipe[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(signalPipe[1], F_SETFD, FD_CLOEXEC);
  ::signal(SIGTERM, onSignal);
  ::signal(SIGINT, onSignal);

  std::string home = la.home.empty() ? sidecarHome() : la.home;
  if (Error err = mkdirAll(home, 0700)) {
    writeAll(2, format("tovra-dev-engine: %v\n", err));
    return 1;
  }
  std::string real;
  // The resolved path is used from here on; if it cannot be resolved, the path as given is kept.
  if (!realPath(home, real)) home = real;
  if (Error err = writeLaunchRecord(home, la)) writeAll(2, format("tovra-dev-engine: %v\n", err));

  // Read once from a temporary store, so later control changes do not affect the delays and status
  // chosen in this function.
  json::Value settings = settingsStore(home).current();
  if (const json::Value* out = member(settings, "output"); out && out->isArray()) {
    // Printed before the status line, so a reader can be tested with other output in front of it.
    // Items that are not strings appear as their JSON text.
    for (const auto& line : out->items()) writeAll(1, (line.isString() ? line.str() : line.raw()) + "\n");
  }
  // Ending during this delay gives exit code 0 and no status line.
  if (pause(home, intOf(settings, "statusDelayMs")) != ended::no) return 0;

  std::string status = textOf(settings, "status", "ready");
  // Leaves without any status line, with the configured exit code or 1.
  if (status == "exit") return static_cast<int>(intOf(settings, "exitCode", 1));
  if (status == "refused") {
    json::Value line = json::Value::map();
    line.set("_sidecar", "refused").set("reason", textOf(settings, "reason"));
    statusLine(line);
    return 1;
  }
  if (status == "silent") {
    // The process stays alive but never reports or serves, until a signal comes or its home goes.
    pause(home, -1);
    return 0;
  }

  // Any status not handled above and different from "running" takes the ordinary ready path.
  bool deferred = status == "running";
  devEngine engine(home);
  // _exit leaves at once with code 3: no destructors run and the clean-up at the end of this
  // function is skipped, so the descriptor and socket stay behind as after a crash.
  engine.setExitHook([] { ::_exit(3); });
  if (Error err = engine.start(deferred)) {
    json::Value line = json::Value::map();
    // Another engine already serving counts as success for the starter: the line says "running"
    // and the exit code is 0. Other start errors are reported as a refusal with their text.
    if (err.is(errAlreadyServing)) {
      line.set("_sidecar", "running");
      statusLine(line);
      return 0;
    }
    line.set("_sidecar", "refused").set("reason", err.text());
    statusLine(line);
    return 1;
  }
  json::Value line = json::Value::map();
  if (deferred) {
    line.set("_sidecar", "running");
    statusLine(line);
    // The "running" line goes out first and the descriptor follows after the delay. If the wait is
    // cut short by a signal, no descriptor is written, and the pause below returns at once because
    // the byte is still in the pipe.
    if (pause(home, intOf(settings, "descriptorDelayMs")) == ended::no) {
      if (Error err = engine.writeDescriptor()) writeAll(2, format("tovra-dev-engine: %v\n", err));
    }
  } else {
    line.set("_sidecar", "ready").set("pipe", engine.pipe());
    statusLine(line);
  }

  bool signalled = pause(home, -1) == ended::signal;
  // Serving stops before the descriptor and socket are removed.
  engine.stop();
  if (signalled) {
    // A clean end takes the descriptor along, when it is still this engine's.
    std::string text, pipe = engine.pipe();
    json::Value d;
    if (!readFile(joinPath(home, "sidecar.json"), text) && !json::parse(text, d) && textOf(d, "pipe") == pipe) {
      (void)removeFile(joinPath(home, "sidecar.json"));
    }
  }
  ::unlink(engine.pipe().c_str());
  return 0;
}

}  // namespace tovra::dev
