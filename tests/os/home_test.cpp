/*
 * Checks how the router's folders are chosen from a flag, the environment, the home folder and the
 * passwd data. Tests that change state which cannot be put back run in a forked child through
 * inChild, which carries the outcome back as text. There, mismatch builds a message that is empty
 * when the values agree, so several checks can be joined and compared with "". The other tests
 * change variables through envScope.
 */
#include "os/home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/env_scope.h"

namespace tovra {
namespace {

using testing::envScope;

// Runs a check in a child process, so process-wide state (the router's folder, the user id)
// stays out of the other tests; gives the child's failure message, empty on success.
std::string inChild(const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    // The child leaves through _exit below, so it neither runs on into the remaining tests nor
    // flushes output buffers copied from the parent.
    std::string msg = check();
    ssize_t n = ::write(fds[1], msg.data(), msg.size());
    ::_exit(n == static_cast<ssize_t>(msg.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[512];
  // Reading to the end comes before waitpid: a child with more to say than the pipe holds would
  // block in its write while the parent waited for it. The parent's own write end is closed first,
  // or the end would never come.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that crashed before writing leaves an empty message, which would otherwise pass for
  // success.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) msg += " (child failed)";
  return msg;
}

std::string mismatch(const std::string& what, const std::string& got, const std::string& want) {
  return got == want ? "" : what + ": got \"" + got + "\", want \"" + want + "\"; ";
}

TEST(Home, Version) {
  EXPECT_EQ(routerVersion, "0.1.0");
  // The literal above is compared as well as the macro, so a new version has to be entered in this
  // test too.
  EXPECT_EQ(routerVersion, std::string_view(TOVRA_VERSION));
}

TEST(Home, Precedence) {
  envScope env;
  // The slash at the end of HOME must not be doubled in the results.
  env.set("HOME", "/home/u/").set("TOVRA_MCP_HOME", "/from/env");
  EXPECT_EQ(tovraHome(), "/home/u/.tovra");
  EXPECT_EQ(mcpHome("/from/flag"), "/from/flag");
  EXPECT_EQ(mcpHome(""), "/from/env");
  env.set("TOVRA_MCP_HOME", "");  // empty counts as absent
  EXPECT_EQ(mcpHome(""), "/home/u/.tovra/mcp");
  env.set("TOVRA_MCP_HOME", nullptr);
  EXPECT_EQ(mcpHome(""), "/home/u/.tovra/mcp");
  EXPECT_EQ(mcpHome("rel/dir"), "rel/dir");  // the flag is taken as given
}

TEST(Home, UnknownHomeGivesRelativeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to switch to a user without a passwd entry";
  EXPECT_EQ(inChild([] {
              ::unsetenv("HOME");
              ::unsetenv("TOVRA_MCP_HOME");
              // With HOME unset and no passwd entry for this user id, no home is known and the
              // folders come out relative. The test counts on 54321 having no entry.
              if (::setuid(54321) != 0) return std::string("setuid failed");
              return mismatch("tovraHome", tovraHome(), ".tovra") + mismatch("mcpHome", mcpHome(""), ".tovra/mcp");
            }),
            "");
}

TEST(Home, RouterFolderAccessor) {
  EXPECT_EQ(inChild([] {
              ::setenv("TOVRA_MCP_HOME", "/at/start", 1);
              std::string msg = mismatch("before set", routerHome(), "/at/start");
              ::setenv("TOVRA_MCP_HOME", "/changed", 1);  // read once, not on every call
              msg += mismatch("default is kept", routerHome(), "/at/start");
              setRouterHome("/from/flag");
              msg += mismatch("after set", routerHome(), "/from/flag");
              return msg;
            }),
            "");
  // A fresh child, so that setRouterHome comes before any call of routerHome has fixed the
  // default.
  EXPECT_EQ(inChild([] {
              setRouterHome("/r");
              return mismatch("set first", routerHome(), "/r");
            }),
            "");
}

TEST(HomeDir, FromEnvironmentOrPasswd) {
  std::string got;
  {
    envScope home("HOME", "/some/where");
    ASSERT_TRUE(homeDir(got).ok());
    EXPECT_EQ(got, "/some/where");
  }
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, because later passwd lookups may overwrite the record.
  std::string fromPasswd = pw->pw_dir;
  // An empty and an absent HOME both fall back to the passwd entry. The cast gives the list a
  // single element type.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    envScope home("HOME", value);
    Error err = homeDir(got);
    if (fromPasswd.empty()) {
      EXPECT_FALSE(err.ok());
    } else {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(got, fromPasswd);
    }
  }
}

TEST(HomeDir, PasswdHomeTakesTheFirstWellFormedEntryOfTheUser) {
  // User 0 gets /root, so the empty id in the "+" line must not be read as 0. User 1000 skips the
  // "short" line, which has too few fields, and takes ann's entry before the later "again". A
  // missing shell field is accepted, an empty home gives "", and the last line needs no newline.
  const std::string passwd =
      "# a comment\n"
      "+::::::\n"
      "short:x:1000:1000\n"
      "bad:x:10x0:1000::/bad:/bin/sh\n"
      "root:x:0:0:root:/root:/bin/bash\n"
      "ann:x:1000:1000:Ann,,,:/home/ann:/bin/zsh\n"
      "again:x:1000:1000::/home/again:/bin/sh\n"
      "noshell:x:1001:1001::/home/noshell\n"
      "nohome:x:1002:1002:::/bin/sh\n"
      "last:x:1003:1003::/home/last:/bin/sh";
  struct testCase {
    uid_t uid;
    std::string want;
  } cases[] = {{0, "/root"}, {1000, "/home/ann"}, {1001, "/home/noshell"}, {1002, ""}, {1003, "/home/last"}, {7, ""}};
  for (const testCase& c : cases) EXPECT_EQ(passwdHome(passwd, c.uid), c.want) << c.uid;
  EXPECT_EQ(passwdHome("", 0), "");
}

}  // namespace
}  // namespace tovra
