/*
 * Checks functions that work on the text of paths: splitting, cleaning, joining and comparing. The
 * inputs are made-up strings, and the tests create no files for them.
 */
#include "os/paths.h"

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

#include "os/files_fixture.h"
#include "support/env_scope.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using testing::envScope;

TEST(Paths, Words) {
  // baseName takes the last element as written, while dirName cleans what stands before it. So
  // "/../a/./b/.." has the base ".." and the folder "/a/b", and cleanPath resolves the whole to
  // "/a".
  struct testCase {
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
      {".", ".", ".", "."},
      {"..", "..", ".", ".."},
      {"a/.", ".", "a", "a"},
      {"/a/..b", "..b", "/a", "/a/..b"},
      {"a/.b/c", "c", "a/.b", "a/.b/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
  }
  EXPECT_EQ(joinPath("", ".tovra"), ".tovra");
  EXPECT_EQ(joinPath("/home/u", ".tovra", "mcp"), "/home/u/.tovra/mcp");
  // A later part with a leading slash does not start again at the root: the "x" is added, then
  // removed by "..", which leaves /home/u/y.
  EXPECT_EQ(joinPath("/home/u/", "/x/", "../y"), "/home/u/y");
  // Joining only empty parts stays empty, whereas cleanPath turns "" into ".".
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("a", ".", "b"), "a/b");
  EXPECT_EQ(joinPath("/a", ".."), "/");
  EXPECT_EQ(joinPath(std::string("a"), std::string_view("b")), "a/b");
}

TEST(Paths, LastElementAndSamePath) {
  // Both kinds of slash separate here, and a trailing one gives an empty result, where baseName
  // would give "b" for "a/b/".
  struct testCase {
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
  // The comparison is exact: a difference in case or a trailing slash makes two paths differ.
  EXPECT_FALSE(samePath("/Applications/Foo.app", "/applications/foo.app"));
  EXPECT_FALSE(samePath("/Applications/Foo.app", "/Applications/Foo.app/"));
}

}  // namespace
}  // namespace tovra
