/*
 * Checks on a real file that a descriptor can be flushed to disk after a full write, and that
 * syncToDisk gives 0 on success and an errno value on failure.
 */
#include "os/fd_write.h"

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

TEST_F(Files, SyncToDisk) {
  int fd = openFile(path("f"), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(writeFull(fd, "data"), 0);
  EXPECT_EQ(syncToDisk(fd), 0);
  ::close(fd);
  // The descriptor is closed by now, so the error number comes back as the return value itself.
  EXPECT_EQ(syncToDisk(fd), EBADF);
}

}  // namespace
}  // namespace tovra
