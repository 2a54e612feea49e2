/*
 * Checks program lookup and path resolution against files on disk. The first test lays out small
 * folders and points PATH at them, so entry order and file modes decide each answer; the second
 * resolves the test's own binary and a path through a symlink.
 */
#include "os/programs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "os/files.h"
#include "os/files_fixture.h"
#include "os/paths.h"
#include "support/env_scope.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using testing::envScope;

TEST_F(Files, LookPath) {
  put("one/tool", "#!/bin/sh\n", 0644);  // not executable
  ASSERT_TRUE(mkdirAll(path("one/tool2"), 0755).ok());  // a folder
  put("two/tool", "#!/bin/sh\n", 0755);
  put("two/tool2", "#!/bin/sh\n", 0755);
  put("three/tool2", "#!/bin/sh\n", 0755);
  put("here/local", "#!/bin/sh\n", 0755);
  // The "::" puts an empty entry between two and three.
  std::string search = path("one") + ":" + path("two") + "::" + path("three");
  envScope env("PATH", search.c_str());

  std::string got;
  ASSERT_TRUE(lookPath("tool", got).ok());
  EXPECT_EQ(got, path("two/tool"));
  // one/tool2 is passed over, and two/tool2 wins over three/tool2 by coming earlier in PATH.
  ASSERT_TRUE(lookPath("tool2", got).ok());
  EXPECT_EQ(got, path("two/tool2"));

  Error err = lookPath("nope", got);
  EXPECT_TRUE(err.is(errNotInPath()));
  EXPECT_EQ(err.text(), "exec: \"nope\": executable file not found in $PATH");
  EXPECT_TRUE(lookPath("", got).is(errNotInPath()));

  // A name with a slash is taken as it is.
  ASSERT_TRUE(lookPath(path("two/tool"), got).ok());
  EXPECT_EQ(got, path("two/tool"));
  EXPECT_EQ(lookPath(path("one/tool"), got).sysErrno(), EACCES);
  // A folder's 0755 has the execute bits set, so the mode alone can't decide this.
  EXPECT_EQ(lookPath(path("one/tool2"), got).sysErrno(), EACCES);
  EXPECT_TRUE(lookPath(path("one/missing"), got).notExist());

  // Empty and relative entries would resolve against the working folder: never searched.
  std::string cwd = fs::current_path();
  // From inside here, the empty entry and "." would both find local if they were searched.
  ASSERT_EQ(::chdir(path("here").c_str()), 0);
  envScope relative("PATH", (search + ":.:here").c_str());
  Error local = lookPath("local", got);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_TRUE(local.is(errNotInPath())) << got;
}

TEST_F(Files, ExecutableAndRealPath) {
  std::string exe;
  ASSERT_TRUE(executablePath(exe).ok());
  EXPECT_EQ(exe[0], '/');
  // Renaming the test binary breaks this check.
  EXPECT_EQ(baseName(exe), "test_os");

  put("real/file");
  ASSERT_EQ(::symlink("real", path("link").c_str()), 0);
  std::string got, want;
  // The expected path is resolved too, since the fixture's folder may itself lie behind a symlink.
  ASSERT_TRUE(realPath(path("real/file"), want).ok());
  ASSERT_TRUE(realPath(path("link/../link/file"), got).ok());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(realPath(path("link/none"), got).notExist());
}

}  // namespace
}  // namespace tovra
