#include "os/atomic_write.h"
#include "os/fd_write.h"
#include "os/files.h"
#include "os/glob.h"
#include "os/home.h"
#include "os/paths.h"
#include "os/programs.h"

#include "support/env_scope.h"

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

namespace tovra {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards; the umask is fixed at 022 meanwhile.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    std::string tmpl = (fs::temp_directory_path() / "tovra-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir_, ec)) {
      if (e.is_directory(ec) && !e.is_symlink(ec)) ::chmod(e.path().c_str(), 0700);
    }
    fs::remove_all(dir_, ec);
  }
  std::string path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
  void put(std::string_view rel, std::string_view data = "x", mode_t mode = 0644) const {
    ASSERT_TRUE(mkdirAll(dirName(path(rel)), 0755).ok());
    ASSERT_TRUE(writeFile(path(rel), data, mode).ok());
    ASSERT_EQ(::chmod(path(rel).c_str(), mode), 0);
  }
  mode_t modeOf(std::string_view rel) const {
    struct stat st;
    EXPECT_EQ(::lstat(path(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  // The names in a folder, sorted.
  std::vector<std::string> names(std::string_view rel = "") const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(rel.empty() ? dir_ : path(rel))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  mode_t oldMask_ = 022;
};

// Sets or unsets an environment variable for one scope.
using testing::envScope;

TEST_F(Files, ReadAndWriteWholeFiles) {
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

  ASSERT_TRUE(writeFile(path("g"), "", 0666).ok());  // the umask applies to a new file
  EXPECT_EQ(modeOf("g"), 0644u);

  Error err = readFile(path("missing"), got);
  EXPECT_TRUE(err.notExist());
  EXPECT_EQ(err.text(), "open " + path("missing") + ": No such file or directory");
  EXPECT_EQ(got, "");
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
  struct Case {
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

TEST_F(Files, MkdirAll) {
  ASSERT_TRUE(mkdirAll(path("top"), 0755).ok());
  ASSERT_TRUE(mkdirAll(path("top/a/b/c/"), 0700).ok());
  EXPECT_EQ(modeOf("top"), 0755u);  // an existing folder keeps its mode
  EXPECT_EQ(modeOf("top/a"), 0700u);
  EXPECT_EQ(modeOf("top/a/b/c"), 0700u);
  ASSERT_TRUE(mkdirAll(path("top/a/b/c"), 0700).ok());  // existing is fine
  ASSERT_TRUE(mkdirAll(path("top//x/./y"), 0700).ok());
  EXPECT_TRUE(isDir(path("top/x/y")));

  ::umask(077);
  ASSERT_TRUE(mkdirAll(path("masked"), 0755).ok());
  EXPECT_EQ(modeOf("masked"), 0700u);

  put("file");
  Error err = mkdirAll(path("file"), 0700);
  EXPECT_EQ(err.text(), "mkdir " + path("file") + ": Not a directory");
  err = mkdirAll(path("file/sub/deeper"), 0700);
  EXPECT_EQ(err.sysErrno(), ENOTDIR) << err.text();
  EXPECT_FALSE(mkdirAll("", 0700).ok());
}

TEST_F(Files, GlobOrderAndClasses) {
  for (const char* f : {"b.jar", "a.jar", "a-sources.jar", "B.jar", ".hidden.jar", "x.txt", "é.txt",
                        "star*", "jre/17/bin/java", "jre/9/bin/java", "jre/11/bin/other", "q[1]"}) {
    put(f);
  }
  ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
  std::string d = dir_ + "/";
  auto all = [&](std::initializer_list<const char*> rel) {
    std::vector<std::string> out;
    for (auto r : rel) out.push_back(d + r);
    return out;
  };
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  } cases[] = {
      // Byte order, "." and upper case before lower case.
      {d + "*.jar", all({".hidden.jar", "B.jar", "a-sources.jar", "a.jar", "b.jar"})},
      {d + "jre/*/bin/java", all({"jre/17/bin/java", "jre/9/bin/java"})},
      {d + "*/*/bin/*", all({"jre/11/bin/other", "jre/17/bin/java", "jre/9/bin/java"})},
      {d + "[ab].jar", all({"a.jar", "b.jar"})},
      {d + "[!ab].jar", all({"B.jar"})},
      {d + "[^a-z].jar", all({"B.jar"})},
      {d + "[a-b]-*", all({"a-sources.jar"})},
      {d + "?.txt", all({"x.txt", "é.txt"})},  // "?" is one character, not one byte
      {d + "star\\*", all({"star*"})},
      {d + "q\\[1]", all({"q[1]"})},
      {d + "q[[]1]", all({"q[1]"})},
      {d + "*.none", {}},
      {d + "nope/*", {}},
      {d + "[a", {}},     // malformed
      {d + "a.jar\\", {}},  // malformed
      {d + "jr[e/[!.]*", {}},  // a class across a "/" is cut into elements that are no patterns
      // Without metacharacters: the path itself when something is there.
      {d + "a.jar", all({"a.jar"})},
      {d + "dangling", all({"dangling"})},
      {d + "missing", {}},
      {d + "jre/*/", all({"jre/11/", "jre/17/", "jre/9/"})},
  };
  for (const auto& c : cases) EXPECT_EQ(glob(c.pattern), c.want) << c.pattern;
}

TEST_F(Files, GlobRelativeAndUnreadable) {
  put("sub/one");
  put("sub/two");
  std::string cwd = fs::current_path();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  auto got = glob("s*/t*");
  auto dotted = glob("./sub/*");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(got, std::vector<std::string>{"sub/two"});
  EXPECT_EQ(dotted, (std::vector<std::string>{"./sub/one", "./sub/two"}));
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(path("sub").c_str(), 0), 0);
    EXPECT_EQ(glob(path("sub/*")), std::vector<std::string>{});
  }
}

TEST(Pattern, Matching) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*", "", true},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"a/*", "a/b", true},
      {"*/b", "a/b", true},
      {"*/x", "a/b/x", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"?", "é", true},
      {"??", "é", false},
      {"?", "/", false},
      {"?", "\xff", true},
      {"*x", "é", false},
      {"[é-ë]", "ê", true},
      {"[é-ë]", "e", false},
      {"[]a]", "]", true},
      {"[a-]", "-", true},
      {"[!a]", "a", false},
      {"[!a]", "b", true},
      {"[/]", "/", false},
      {"[!a]", "/", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\a", "a", true},
      {"[\\]]", "]", true},
      {"é", "é", true},
      {"*.jar", ".x.jar", true},
      // Malformed patterns match nothing.
      {"[z-a]", "a", false},
      {"a[", "a[", false},
      {"[]", "]", false},
      {"x\\", "x\\", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchPattern(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

TEST(Paths, Words) {
  struct Case {
    std::string in, base, dir, clean;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a", "a", ".", "a"},
      {"a/b", "b", "a", "a/b"},
      {"a/b/", "b", "a/b", "a/b"},
      {"/a//b", "b", "/a", "/a/b"},
      {"./a/../../b", "b", "..", "../b"},
      {"/../a/./b/..", "..", "/a/b", "/a"},
      {"//", "/", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
  }
  EXPECT_EQ(joinPath("", ".tovra"), ".tovra");
  EXPECT_EQ(joinPath("/home/u", ".tovra", "mcp"), "/home/u/.tovra/mcp");
  EXPECT_EQ(joinPath("/home/u/", "/x/", "../y"), "/home/u/y");
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath(std::string("a"), std::string_view("b")), "a/b");
}

TEST(Paths, LastElementAndSamePath) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/usr/local/bin/node", "node"},
      {"C:\\Program Files\\nodejs\\node.exe", "node.exe"},
      {"a/b\\c", "c"},
      {"plain", "plain"},
      {"a/b/", ""},
      {"", ""},
      {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lastElement(c.path), c.want) << c.path;
  EXPECT_TRUE(samePath("/Applications/Foo.app", "/Applications/Foo.app"));
  EXPECT_FALSE(samePath("/Applications/Foo.app", "/applications/foo.app"));
  EXPECT_FALSE(samePath("/Applications/Foo.app", "/Applications/Foo.app/"));
}

TEST_F(Files, TimesAndKinds) {
  put("f");
  using namespace std::chrono;
  fileTime when = fileTime(seconds(1700000000) + nanoseconds(123456789));
  fileTime before = fileTime(seconds(-86400 * 365) + nanoseconds(5));
  ASSERT_TRUE(setFileTimes(path("f"), before, when).ok());
  fileTime got;
  ASSERT_TRUE(modTime(path("f"), got).ok());
  EXPECT_EQ(got, when);
  ASSERT_TRUE(setFileTimes(path("f"), when, before).ok());
  ASSERT_TRUE(modTime(path("f"), got).ok());
  EXPECT_EQ(got, before);
#ifndef __APPLE__
  struct stat st;
  ASSERT_EQ(::stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
#endif

  EXPECT_TRUE(modTime(path("missing"), got).notExist());
  EXPECT_TRUE(setFileTimes(path("missing"), when, when).notExist());

  ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
  EXPECT_TRUE(exists(path("f")));
  EXPECT_TRUE(exists(path("dangling")));
  EXPECT_FALSE(exists(path("missing")));
  EXPECT_TRUE(isDir(dir_));
  EXPECT_FALSE(isDir(path("f")));

  mode_t mode = 0;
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
  ASSERT_TRUE(mkdirAll(path("d"), 0700).ok());
  EXPECT_FALSE(removeFile(path("d")).ok());
  EXPECT_TRUE(isDir(path("d")));
}

TEST_F(Files, LookPath) {
  put("one/tool", "#!/bin/sh\n", 0644);  // not executable
  ASSERT_TRUE(mkdirAll(path("one/tool2"), 0755).ok());  // a folder
  put("two/tool", "#!/bin/sh\n", 0755);
  put("two/tool2", "#!/bin/sh\n", 0755);
  put("three/tool2", "#!/bin/sh\n", 0755);
  put("here/local", "#!/bin/sh\n", 0755);
  std::string search = path("one") + ":" + path("two") + "::" + path("three");
  envScope env("PATH", search.c_str());

  std::string got;
  ASSERT_TRUE(lookPath("tool", got).ok());
  EXPECT_EQ(got, path("two/tool"));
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
  EXPECT_EQ(lookPath(path("one/tool2"), got).sysErrno(), EACCES);
  EXPECT_TRUE(lookPath(path("one/missing"), got).notExist());

  // Empty and relative entries would resolve against the working folder: never searched.
  std::string cwd = fs::current_path();
  ASSERT_EQ(::chdir(path("here").c_str()), 0);
  envScope relative("PATH", (search + ":.:here").c_str());
  Error local = lookPath("local", got);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_TRUE(local.is(errNotInPath())) << got;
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
  std::string fromPasswd = pw->pw_dir;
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
  struct Case {
    uid_t uid;
    std::string want;
  } cases[] = {{0, "/root"}, {1000, "/home/ann"}, {1001, "/home/noshell"}, {1002, ""}, {1003, "/home/last"}, {7, ""}};
  for (const Case& c : cases) EXPECT_EQ(passwdHome(passwd, c.uid), c.want) << c.uid;
  EXPECT_EQ(passwdHome("", 0), "");
}

TEST_F(Files, SyncToDisk) {
  int fd = openFile(path("f"), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(writeFull(fd, "data"), 0);
  EXPECT_EQ(syncToDisk(fd), 0);
  ::close(fd);
  EXPECT_EQ(syncToDisk(fd), EBADF);
}

TEST_F(Files, ExecutableAndRealPath) {
  std::string exe;
  ASSERT_TRUE(executablePath(exe).ok());
  EXPECT_EQ(exe[0], '/');
  EXPECT_EQ(baseName(exe), "test_os");

  put("real/file");
  ASSERT_EQ(::symlink("real", path("link").c_str()), 0);
  std::string got, want;
  ASSERT_TRUE(realPath(path("real/file"), want).ok());
  ASSERT_TRUE(realPath(path("link/../link/file"), got).ok());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(realPath(path("link/none"), got).notExist());
}

}  // namespace
}  // namespace tovra
