#include "os/process.h"
#include "run/collect.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "os/programs.h"
#include "support/env_scope.h"
#include "support/temp_dir.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using testing::tempDir;

// A guard against a test that would otherwise hang: never reached when things work.
constexpr auto kHang = 60s;

processSetup prog(std::string program, std::vector<std::string> args = {}) {
  processSetup setup;
  setup.program = std::move(program);
  setup.args = std::move(args);
  return setup;
}

processSetup sh(const std::string& script) {
  processSetup setup;
  setup.program = "/bin/sh";
  setup.args = {"-c", script};
  return setup;
}

// Reads the descriptor to its end; false when the end does not come within kHang.
bool readToEnd(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHang).count()));
    if (ready == 0) return false;
    if (ready < 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n > 0) into.append(buf, static_cast<size_t>(n));
  }
}

using testing::envScope;

TEST(RunCollect, EndStatuses) {
  struct testCase {
    std::string script;
    int code, signal;
    std::string text, v;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0", "<nil>"},
      {"exit 3", 3, 0, "exit status 3", "exit status 3"},
      {"exit 255", 255, 0, "exit status 255", "exit status 255"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed", "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated", "signal: terminated"},
      {"kill -USR1 $$", -1, SIGUSR1, "signal: user defined signal 1", "signal: user defined signal 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    collected r = runCollect(sh(c.script));
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_EQ(r.status.signal, c.signal);
    EXPECT_EQ(r.status.text(), c.text);
    EXPECT_EQ(format("%v", r.status.err()), c.v);
    EXPECT_EQ(format("%v", r.err), c.v);
    EXPECT_FALSE(r.timedOut);
  }
  EXPECT_EQ(signalName(SIGSEGV), "segmentation fault");
  EXPECT_EQ(signalName(0), "signal 0");
  exitStatus core;
  core.signal = SIGABRT;
  core.coreDumped = true;
  EXPECT_EQ(core.text(), "signal: aborted (core dumped)");
}

TEST(RunCollect, ArgumentsReachTheProgramAsGiven) {
  collected r = runCollect(prog("/bin/echo", {"a  b", "", "$HOME", "c;d"}));
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.stdoutText, "a  b  $HOME c;d\n");

#ifdef __linux__
  // argv[0] is the program as given: the path, or the bare name that was looked up.
  for (std::string program : {"/bin/sh", "sh"}) {
    processSetup setup = sh("tr '\\0' ' ' < /proc/$$/cmdline");
    setup.program = program;
    r = runCollect(setup);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.stdoutText, program + " -c tr '\\0' ' ' < /proc/$$/cmdline ");
  }
#endif
}

TEST(RunCollect, ReadsBothStreamsWithoutBlocking) {
  // Far more than a pipe holds, standard error first: reading only standard output would
  // leave the program blocked on the other pipe for ever.
  const std::string script =
      "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o; "
      "head -c 300000 /dev/zero | tr '\\0' E >&2";
  processSetup setup = sh(script);
  setup.stderrMode = streamMode::pipe;
  collected r = runCollect(setup, kHang);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.stdoutText, std::string(300000, 'o'));
  EXPECT_EQ(r.stderrText, std::string(300000, 'e') + std::string(300000, 'E'));

  setup.stderrMode = streamMode::merge;
  r = runCollect(setup, kHang);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.stdoutText, std::string(300000, 'e') + std::string(300000, 'o') + std::string(300000, 'E'));
  EXPECT_EQ(r.stderrText, "");

  setup.stderrMode = streamMode::null;
  r = runCollect(setup, kHang);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.stdoutText, std::string(300000, 'o'));
  EXPECT_EQ(r.stderrText, "");
}

TEST(RunCollect, TimeLimitKillsAndSays) {
  processSetup setup = sh("exec sleep 300");
  collected r = runCollect(setup, 50ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.err.is(errTimeLimit));
  EXPECT_EQ(r.err.text(), "/bin/sh did not end within 50ms and was killed");
  EXPECT_EQ(r.status.signal, SIGKILL);

  // A program that closes its output and runs on is still held to the limit; what it wrote
  // before is kept.
  // (The limit leaves a loaded machine time to start the shell and write.)
  setup = sh("echo started; exec >&- 2>&-; exec sleep 300");
  setup.stderrMode = streamMode::pipe;
  r = runCollect(setup, 2s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.err.is(errTimeLimit));
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_EQ(r.stdoutText, "started\n");

  // A grandchild that keeps the pipes open does not hold runCollect past its limit, detached
  // or not.
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached);
    setup = sh("sleep 300 & echo $!; exec sleep 300");
    setup.stderrMode = streamMode::pipe;
    setup.detached = detached;
    r = runCollect(setup, 3s);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.err.text(), "/bin/sh did not end within 3s and was killed");
    // An attached grandchild is not runCollect's to kill; the test does not leave it behind.
    int grandchild = std::atoi(r.stdoutText.c_str());
    if (!detached && grandchild > 0) ::kill(grandchild, SIGKILL);
  }
  // A program that ends in time is not affected by the limit.
  r = runCollect(sh("echo quick"), kHang);
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.stdoutText, "quick\n");
}

TEST(StartProcess, ClearErrors) {
  tempDir dir;
  std::string plain = dir.write("plain", "#!/bin/sh\n", 0644);
  struct testCase {
    processSetup setup;
    std::string text;
    bool notExist;
  } cases[] = {
      {prog("/no/such/program"), "exec /no/such/program: No such file or directory", true},
      {prog("tovra-no-such-program"),
       "exec: \"tovra-no-such-program\": executable file not found in $PATH", false},
      {prog(plain), "exec " + plain + ": Permission denied", false},
      {prog(""), "exec: no program given", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.setup.program);
    childProcess p;
    Error e = startProcess(c.setup, p);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.notExist(), c.notExist);
    EXPECT_EQ(p.pid(), -1);
    EXPECT_EQ(e.is(errNotInPath()), c.setup.program == "tovra-no-such-program");
    // runCollect passes the start error on.
    EXPECT_EQ(runCollect(c.setup).err.text(), c.text);
  }

  processSetup missingDir = sh("pwd");
  missingDir.dir = dir.at("gone");
  childProcess p;
  EXPECT_EQ(startProcess(missingDir, p).text(), "chdir " + dir.at("gone") + ": No such file or directory");

  processSetup badEnv = sh("true");
  badEnv.env = {"NOEQUALS"};
  EXPECT_EQ(startProcess(badEnv, p).text(), "exec /bin/sh: malformed environment entry \"NOEQUALS\"");

  processSetup badMerge = sh("true");
  badMerge.stdoutMode = streamMode::merge;
  EXPECT_EQ(startProcess(badMerge, p).text(), "exec /bin/sh: only standard error can be merged");

  processSetup nul = sh(std::string("echo a\0b", 8));
  EXPECT_FALSE(startProcess(nul, p).ok());
}

TEST(StartProcess, EnvironmentAndFolder) {
  envScope inherited("TOVRA_TEST_INHERITED", "from the router");
  processSetup setup = sh("printf '%s|%s|%s' \"$TOVRA_TEST_X\" \"$TOVRA_TEST_INHERITED\" \"$HOME\"");
  setup.env = {"TOVRA_TEST_X=hello world=1", "HOME=/elsewhere"};
  collected r = runCollect(setup);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.stdoutText, "hello world=1|from the router|/elsewhere");

  // A variable given twice in the extra entries: the later one wins.
  setup.env = {"TOVRA_TEST_X=first", "TOVRA_TEST_X=second"};
  EXPECT_EQ(runCollect(setup).stdoutText, "second|from the router|" + std::string(std::getenv("HOME")));

  processSetup env = prog("/usr/bin/env");
  env.env = {"ONLY=1", "ALSO=two words"};
  env.replaceEnv = true;
  r = runCollect(env);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.stdoutText, "ONLY=1\nALSO=two words\n");

  tempDir dir;
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  processSetup pwd = prog("/bin/pwd", {"-P"});
  pwd.dir = dir.path();
  EXPECT_EQ(runCollect(pwd).stdoutText, std::string(real) + "\n");

  // A relative program path counts from the working folder.
  dir.write("tool", "#!/bin/sh\necho tool ran\n", 0755);
  processSetup tool = prog("./tool");
  tool.dir = dir.path();
  EXPECT_EQ(runCollect(tool).stdoutText, "tool ran\n");
}

TEST(StartProcess, ProgramNamesAreLookedUpOnThePath) {
  tempDir dir;
  dir.write("first/probe", "#!/bin/sh\necho first\n", 0644);  // not executable: passed over
  dir.write("second/probe/x", "");                             // a folder: passed over
  dir.write("third/probe", "#!/bin/sh\necho third \"$0\"\n", 0755);
  dir.write("fourth/probe", "#!/bin/sh\necho fourth\n", 0755);
  envScope env("PATH", dir.at("first") + ":" + dir.at("second") + ":" + dir.at("third") + ":" +
                            dir.at("fourth"));
  collected r = runCollect(prog("probe"));
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.stdoutText, "third " + dir.at("third/probe") + "\n");
}

TEST(StartProcess, PipesAndLines) {
  processSetup setup = prog("/bin/cat");
  setup.stdinMode = streamMode::pipe;
  setup.stdoutMode = streamMode::pipe;
  childProcess p;
  ASSERT_TRUE(startProcess(setup, p).ok());
  ASSERT_GE(p.stdinFd(), 0);
  ASSERT_GE(p.stdoutFd(), 0);
  EXPECT_EQ(p.stderrFd(), -1);
  const std::string input = "one\ntwo\r\n\nlast";
  ASSERT_EQ(::write(p.stdinFd(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  p.closeStdin();
  ownedFd out = p.takeStdout();
  EXPECT_EQ(p.stdoutFd(), -1);
  lineReader lines(out.get());
  std::vector<std::string> got;
  std::string line;
  while (lines.next(line)) got.push_back(line);
  EXPECT_TRUE(lines.err().ok());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "last"}));
  EXPECT_FALSE(lines.next(line));
  EXPECT_TRUE(p.wait().success());
}

TEST(lineReader, LongLines) {
  tempDir dir;
  const size_t max = 100000;  // above the reader's chunk size
  struct testCase {
    const char* name;
    std::string content;
    std::vector<size_t> lengths;  // of the lines given before the reader stops
    bool tooLong;
  } cases[] = {
      {"exactly the limit", std::string(max, 'x') + "\nok\n", {max, 2}, false},
      {"the limit with CR LF", std::string(max, 'x') + "\r\n", {max}, false},
      {"one byte over", "ok\n" + std::string(max + 1, 'x') + "\nnever\n", {2}, true},
      {"over and unended", std::string(3 * max, 'x'), {}, true},
      {"last line unended at the limit", "a\n" + std::string(max, 'x'), {1, max}, false},
      {"nothing", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.write("lines", c.content);
    ownedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    lineReader reader(fd.get(), max);
    std::vector<size_t> lengths;
    std::string line;
    while (reader.next(line)) lengths.push_back(line.size());
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(reader.err().is(errLineTooLong), c.tooLong);
    if (!c.tooLong) {
      EXPECT_TRUE(reader.err().ok());
    }
    EXPECT_FALSE(reader.next(line));
  }
}

TEST(StartProcess, NothingButTheStandardStreamsIsInherited) {
  // A descriptor opened carelessly, without close-on-exec, stays behind all the same.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  collected r = runCollect(
      sh(format("exec 2>/dev/null; if true <&%d; then echo leaked; else echo closed; fi", leaky)));
  ::close(leaky);
  EXPECT_EQ(r.stdoutText, "closed\n");

  // Another child's pipe is not held open by a process started after it: the first child sees
  // the end of its input when the router closes its end, while the second one still runs.
  processSetup catSetup = prog("/bin/cat");
  catSetup.stdinMode = streamMode::pipe;
  catSetup.stdoutMode = streamMode::pipe;
  childProcess cat;
  ASSERT_TRUE(startProcess(catSetup, cat).ok());
  childProcess sleeper;
  ASSERT_TRUE(startProcess(prog("/bin/sleep", {"300"}), sleeper).ok());
  cat.closeStdin();
  std::string out;
  EXPECT_TRUE(readToEnd(cat.stdoutFd(), out));
  EXPECT_TRUE(cat.wait().success());
  EXPECT_TRUE(sleeper.kill().ok());
  EXPECT_EQ(sleeper.wait().signal, SIGKILL);
}

TEST(StartProcess, StandardStreamModes) {
  // Null standard input reads as empty; inherited standard error is not captured.
  processSetup setup = sh("cat; echo to-err >&2; echo done");
  setup.stderrMode = streamMode::null;
  collected r = runCollect(setup);
  EXPECT_EQ(r.stdoutText, "done\n");
  // A piped standard input is closed at once by runCollect.
  setup.stdinMode = streamMode::pipe;
  setup.stderrMode = streamMode::merge;
  r = runCollect(setup, kHang);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.stdoutText, "to-err\ndone\n");
}

TEST(StartProcess, DetachedHasItsOwnSession) {
  processSetup setup = prog("/bin/sleep", {"300"});
  childProcess attached, detached;
  ASSERT_TRUE(startProcess(setup, attached).ok());
  setup.detached = true;
  ASSERT_TRUE(startProcess(setup, detached).ok());
  EXPECT_EQ(::getsid(attached.pid()), ::getsid(0));
  EXPECT_EQ(::getsid(detached.pid()), detached.pid());
  EXPECT_EQ(::getpgid(detached.pid()), detached.pid());
  EXPECT_TRUE(detached.detached());
  EXPECT_TRUE(attached.kill().ok());
  EXPECT_TRUE(detached.kill().ok());
  EXPECT_EQ(attached.wait().text(), "signal: killed");
  EXPECT_EQ(detached.wait().text(), "signal: killed");
}

TEST(childProcess, KillReachesADetachedProcessGroup) {
  // The shell and its background child both hold standard output; the output ends only when
  // both are gone, so its end shows that the kill reached the whole group.
  processSetup setup = sh("sleep 300 & echo $!; wait");
  setup.stdoutMode = streamMode::pipe;
  setup.detached = true;
  childProcess p;
  ASSERT_TRUE(startProcess(setup, p).ok());
  lineReader reader(p.stdoutFd());
  std::string grandchild;
  ASSERT_TRUE(reader.next(grandchild));
  EXPECT_TRUE(p.kill().ok());
  std::string rest;
  EXPECT_TRUE(readToEnd(p.stdoutFd(), rest));
  EXPECT_EQ(p.wait().signal, SIGKILL);
}

TEST(childProcess, WaitSignalAndKill) {
  childProcess p;
  ASSERT_TRUE(startProcess(prog("/bin/sleep", {"300"}), p).ok());
  EXPECT_GT(p.pid(), 0);
  // Two threads wait at once; both see the one status.
  exitStatus other;
  std::thread waiter([&] { other = p.wait(); });
  EXPECT_TRUE(p.signal(SIGTERM).ok());
  exitStatus mine = p.wait();
  waiter.join();
  EXPECT_EQ(mine.text(), "signal: terminated");
  EXPECT_EQ(other.text(), "signal: terminated");
  EXPECT_EQ(p.wait().signal, SIGTERM);
  // Once reaped, its id may belong to someone else: nothing is sent.
  EXPECT_TRUE(p.kill().is(errProcessDone));
  EXPECT_TRUE(p.signal(SIGTERM).is(errProcessDone));

  childProcess none;
  EXPECT_FALSE(none.wait().waitErr.ok());
  EXPECT_TRUE(none.kill().is(errProcessDone));

  // Moving keeps the process and its pipes.
  processSetup setup = sh("echo moved");
  setup.stdoutMode = streamMode::pipe;
  childProcess a;
  ASSERT_TRUE(startProcess(setup, a).ok());
  childProcess b = std::move(a);
  std::string out;
  EXPECT_TRUE(readToEnd(b.stdoutFd(), out));
  EXPECT_EQ(out, "moved\n");
  EXPECT_TRUE(b.wait().success());
}

TEST(childProcess, ChildGetsDefaultSignalHandling) {
  // The router ignores SIGPIPE (writing to a closed pipe must not kill it); its children must
  // not inherit that, or pipelines in them would run on after their reader has gone.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  collected r = runCollect(sh("kill -PIPE $$; echo survived"));
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.status.text(), "signal: broken pipe");
  EXPECT_EQ(r.stdoutText, "");
}

TEST(SetNice, ChangesThePriority) {
  childProcess p;
  ASSERT_TRUE(startProcess(prog("/bin/sleep", {"300"}), p).ok());
  // Lower than the test's own priority, which needs no privilege.
  int target = std::min(19, ::getpriority(PRIO_PROCESS, 0) + 5);
  EXPECT_TRUE(setNice(p.pid(), target).ok());
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(p.pid())), target);
  EXPECT_TRUE(p.kill().ok());
  exitStatus s = p.wait();
  EXPECT_EQ(s.signal, SIGKILL);
  // The process is gone: the error says which process.
  Error e = setNice(p.pid(), 10);
  EXPECT_EQ(e.text(), format("setpriority %d: No such process", p.pid()));
}

}  // namespace
}  // namespace tovra
