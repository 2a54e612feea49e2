#include "os/atomic_write.h"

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
#include "support/env_scope.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using testing::envScope;

TEST_F(Files, AtomicWriteModes) {
  // A new file gets exactly the mode asked for, whatever the umask.
  ::umask(077);
  ASSERT_TRUE(writeFileAtomic(path("new"), "one", 0644).ok());
  EXPECT_EQ(modeOf("new"), 0644u);

  put("kept", "old", 0640);
  ASSERT_TRUE(writeFileAtomic(path("kept"), "new", 0600, existingMode::keep).ok());
  EXPECT_EQ(modeOf("kept"), 0640u);
  ASSERT_TRUE(writeFileAtomic(path("fresh"), "new", 0600, existingMode::keep).ok());
  EXPECT_EQ(modeOf("fresh"), 0600u);  // nothing to keep: the mode asked for
  put("replaced", "old", 0644);
  ASSERT_TRUE(writeFileAtomic(path("replaced"), "new", 0600).ok());
  EXPECT_EQ(modeOf("replaced"), 0600u);

  std::string got;
  ASSERT_TRUE(readFile(path("kept"), got).ok());
  EXPECT_EQ(got, "new");
  EXPECT_EQ(names(), (std::vector<std::string>{"fresh", "kept", "new", "replaced"}));
}

TEST_F(Files, AtomicWriteReplacesTheFileNotItsContent) {
  put("target", "old");
  ASSERT_EQ(::link(path("target").c_str(), path("other-name").c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(path("target"), "new", 0600).ok());
  std::string got;
  ASSERT_TRUE(readFile(path("other-name"), got).ok());
  EXPECT_EQ(got, "old");  // a reader holding the old file still sees it whole
  ASSERT_TRUE(readFile(path("target"), got).ok());
  EXPECT_EQ(got, "new");
}

TEST_F(Files, AtomicWriteFailuresLeaveNothingBehind) {
  // The target is a folder: the rename fails after the temporary file was written.
  ASSERT_TRUE(mkdirAll(path("target"), 0700).ok());
  put("target/inside", "keep");
  Error err = writeFileAtomic(path("target"), "data", 0600);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.sysErrno(), EISDIR) << err.text();
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
  EXPECT_EQ(names("target"), std::vector<std::string>{"inside"});

  // The folder is missing: nothing can be created.
  EXPECT_TRUE(writeFileAtomic(path("none/f"), "data", 0600).notExist());

  // A write that fails half-way (the file size limit) removes the partial temporary file and
  // leaves the old target as it was. Runs in a child so the limit stays there.
  put("big", "old content");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4, 4};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Error e = writeFileAtomic(path("big"), std::string(100, 'n'), 0600);
    ::_exit(e.sysErrno() == EFBIG && e.text().rfind("write " + path(".big."), 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string got;
  ASSERT_TRUE(readFile(path("big"), got).ok());
  EXPECT_EQ(got, "old content");
  EXPECT_EQ(names(), (std::vector<std::string>{"big", "target"}));
}

TEST_F(Files, AtomicWriteInAFolderWithoutWriteAccess) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  put("ro/target", "old", 0644);
  ASSERT_EQ(::chmod(path("ro").c_str(), 0500), 0);
  Error err = writeFileAtomic(path("ro/target"), "new", 0600);
  EXPECT_EQ(err.sysErrno(), EACCES) << err.text();
  ::chmod(path("ro").c_str(), 0700);
  EXPECT_EQ(names("ro"), std::vector<std::string>{"target"});
  std::string got;
  ASSERT_TRUE(readFile(path("ro/target"), got).ok());
  EXPECT_EQ(got, "old");
}

}  // namespace
}  // namespace tovra
