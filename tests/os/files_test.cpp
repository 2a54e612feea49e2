/*
 * Exercises whole-file reads and writes, folder listing and creation, times, modes, removal and
 * renaming on real files in the fixture's folder. The tests set up files with put, the functions
 * under test or system calls, then check what is on disk and, for many failures, the exact error
 * text. Output arguments often hold old content on purpose, which shows whether a call replaces or
 * clears them. Wanted modes count on the fixture's umask of 022, which it puts back after each
 * test.
 */
#include "os/files.h"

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
#include <string>
#include <vector>

#include "os/files_fixture.h"
#include "os/folder.h"
#include "os/paths.h"
#include "support/env_scope.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using testing::envScope;

TEST_F(Files, ReadAndWriteWholeFiles) {
  // The explicit length of 4 keeps the NUL byte; without it the string would end after "a".
  std::string data("a\0b\n", 4);
  data += std::string(200000, 'z');  // more than one read
  ASSERT_TRUE(writeFile(path("f"), data, 0600).ok());
  std::string got;
  ASSERT_TRUE(readFile(path("f"), got).ok());
  EXPECT_EQ(got, data);
  EXPECT_EQ(modeOf("f"), 0600u);

  ASSERT_TRUE(writeFile(path("f"), "short", 0644).ok());  // truncates, keeps the mode
  ASSERT_TRUE(readFile(path("f"), got).ok());
  EXPECT_EQ(got, "short");
  EXPECT_EQ(modeOf("f"), 0600u);

  // A file that gives no size (a pipe here) is read to its end through more than one room.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Nothing reads until the write returns, so the text must fit in the pipe's own buffer.
  std::string piped(10000, 'p');
  ASSERT_EQ(::write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
  ::close(fds[1]);
  // The write end had to be closed first: while it is open, a reader never meets the end of the
  // data and would hang.
  ASSERT_TRUE(readFile("/dev/fd/" + std::to_string(fds[0]), got).ok());
  ::close(fds[0]);
  EXPECT_EQ(got, piped);

  ASSERT_TRUE(writeFile(path("g"), "", 0666).ok());  // the umask applies to a new file
  EXPECT_EQ(modeOf("g"), 0644u);

  Error err = readFile(path("missing"), got);
  EXPECT_TRUE(err.notExist());
  EXPECT_EQ(err.text(), "open " + path("missing") + ": No such file or directory");
  // got still held the 10000 piped bytes, so this shows that a failed open clears the output.
  EXPECT_EQ(got, "");
  // A folder can be opened for reading and only the read fails, hence "read" and not "open" in the
  // text.
  err = readFile(dir_, got);
  EXPECT_EQ(err.text(), "read " + dir_ + ": Is a directory");
  EXPECT_TRUE(writeFile(path("no/such/folder"), "x", 0600).notExist());
}

// Only a regular file is read, up to the size asked: nothing else is opened for reading or
// waited for, and the errors say which refusal it was.

TEST_F(Files, ReadRegularFileRefusesOtherKindsAndLargeFiles) {
  put("ten", "0123456789");
  put("empty", "");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", path("zero").c_str()), 0);
  ASSERT_EQ(::symlink(path("fifo").c_str(), path("to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink(path("ten").c_str(), path("to-ten").c_str()), 0);
  ASSERT_TRUE(mkdirAll(path("folder"), 0700).ok());
  // The limit is inclusive: ten bytes pass with max 10 and fail with max 9. Links are followed and
  // the target's kind decides, so to-ten is read and to-fifo is refused. A plain blocking open of
  // a fifo without a writer would hang here.
  struct testCase {
    std::string name;
    size_t max;
    const Error* is;  // null: read
    std::string want;
  } cases[] = {
      {"ten", 10, nullptr, "0123456789"},
      {"to-ten", 10, nullptr, "0123456789"},
      {"empty", 0, nullptr, ""},
      {"ten", 9, &errFileTooLarge(), ""},
      {"fifo", 100, &errNotRegularFile(), ""},
      {"to-fifo", 100, &errNotRegularFile(), ""},
      {"zero", 100, &errNotRegularFile(), ""},
      {"folder", 100, &errNotRegularFile(), ""},
  };
  for (const auto& c : cases) {
    // The refused rows want an empty string, so the old text must be cleared on failure too.
    std::string out = "stale";
    Error err = readRegularFile(path(c.name), c.max, out);
    if (c.is) {
      EXPECT_TRUE(err.is(*c.is)) << c.name << ": " << err.text();
      EXPECT_NE(err.text().find(path(c.name)), std::string::npos) << err.text();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    }
    EXPECT_EQ(out, c.want) << c.name;
  }
  std::string none;
  Error missing = readRegularFile(path("missing"), 10, none);
  EXPECT_TRUE(missing.notExist()) << missing.text();
}

// A folder whose entries take more than one read of the system's list gives every name once,
// and never "." or "..".
TEST_F(Files, FolderNames) {
  std::vector<std::string> want;
  // The names are 55 to 57 bytes long, about 17,000 bytes in all.
  for (int i = 0; i < 300; i++) {
    want.push_back("entry-" + std::to_string(i) + "-with-a-name-long-enough-to-fill-the-buffer.json");
    put(want.back());
  }
  put("sub/inner");
  // Just the top level is listed: "sub" is wanted, "inner" is not.
  want.push_back("sub");
  std::vector<std::string> got = {"stale"};
  ASSERT_TRUE(folderNames(dir_, got).ok());
  // The system gives folder entries in no promised order, so both lists are sorted before they are
  // compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  Error err = folderNames(path("missing"), got);
  EXPECT_TRUE(err.notExist()) << err.text();
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(folderNames(path("sub/inner"), got).ok());  // a file is no folder
}

TEST_F(Files, MkdirAll) {
  ASSERT_TRUE(mkdirAll(path("top"), 0755).ok());
  ASSERT_TRUE(mkdirAll(path("top/a/b/c/"), 0700).ok());
  EXPECT_EQ(modeOf("top"), 0755u);  // an existing folder keeps its mode
  EXPECT_EQ(modeOf("top/a"), 0700u);
  EXPECT_EQ(modeOf("top/a/b/c"), 0700u);
  ASSERT_TRUE(mkdirAll(path("top/a/b/c"), 0700).ok());  // existing is fine
  // Empty and "." elements make no folders of their own: the result is top/x/y.
  ASSERT_TRUE(mkdirAll(path("top//x/./y"), 0700).ok());
  EXPECT_TRUE(isDir(path("top/x/y")));

  ::umask(077);
  // 0755 without the bits of 077 gives 0700. TearDown puts the umask back.
  ASSERT_TRUE(mkdirAll(path("masked"), 0755).ok());
  EXPECT_EQ(modeOf("masked"), 0700u);

  put("file");
  // An existing entry is fine only when it is a folder; a file at the end or in the middle of the
  // path is an error.
  Error err = mkdirAll(path("file"), 0700);
  EXPECT_EQ(err.text(), "mkdir " + path("file") + ": Not a directory");
  err = mkdirAll(path("file/sub/deeper"), 0700);
  EXPECT_EQ(err.sysErrno(), ENOTDIR) << err.text();
  EXPECT_FALSE(mkdirAll("", 0700).ok());
}

TEST_F(Files, TimesAndKinds) {
  put("f");
  using namespace std::chrono;
  fileTime when = fileTime(seconds(1700000000) + nanoseconds(123456789));
  // A time before 1970 with a fraction: it is -31536000 seconds plus 5 nanoseconds. Rounding the
  // seconds toward zero would give -31535999 and a negative nanosecond part.
  fileTime before = fileTime(seconds(-86400 * 365) + nanoseconds(5));
  ASSERT_TRUE(setFileTimes(path("f"), before, when).ok());
  fileTime got;
  ASSERT_TRUE(modTime(path("f"), got).ok());
  EXPECT_EQ(got, when);
  // Swapping the two times shows their order: access time first, modification time second.
  ASSERT_TRUE(setFileTimes(path("f"), when, before).ok());
  ASSERT_TRUE(modTime(path("f"), got).ok());
  EXPECT_EQ(got, before);
#ifndef __APPLE__
  // The second call set the access time to when. The field has another name on macOS, so this part
  // is left out there.
  struct stat st;
  ASSERT_EQ(::stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
#endif

  EXPECT_TRUE(modTime(path("missing"), got).notExist());
  EXPECT_TRUE(setFileTimes(path("missing"), when, when).notExist());

  // exists looks at the link itself, so a dangling one counts; fileMode below follows it and finds
  // nothing.
  ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
  EXPECT_TRUE(exists(path("f")));
  EXPECT_TRUE(exists(path("dangling")));
  EXPECT_FALSE(exists(path("missing")));
  EXPECT_TRUE(isDir(dir_));
  EXPECT_FALSE(isDir(path("f")));

  mode_t mode = 0;
  // The set-user-ID bit is dropped from the result: 04751 reads back as 0751.
  ASSERT_EQ(::chmod(path("f").c_str(), 04751), 0);
  ASSERT_TRUE(fileMode(path("f"), mode).ok());
  EXPECT_EQ(mode, 0751u);
  EXPECT_TRUE(fileMode(path("dangling"), mode).notExist());
}

TEST_F(Files, RemoveAndRename) {
  put("a", "1");
  ASSERT_TRUE(renameFile(path("a"), path("b")).ok());
  EXPECT_FALSE(exists(path("a")));
  Error err = renameFile(path("a"), path("c"));
  EXPECT_TRUE(err.notExist());
  EXPECT_EQ(err.text(), "rename " + path("a") + " " + path("c") + ": No such file or directory");
  ASSERT_TRUE(removeFile(path("b")).ok());
  EXPECT_EQ(removeFile(path("b")).text(), "remove " + path("b") + ": No such file or directory");
  // Even an empty folder is refused by removeFile and stays in place.
  ASSERT_TRUE(mkdirAll(path("d"), 0700).ok());
  EXPECT_FALSE(removeFile(path("d")).ok());
  EXPECT_TRUE(isDir(path("d")));
}

}  // namespace
}  // namespace tovra
