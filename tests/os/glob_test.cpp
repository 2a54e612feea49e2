/*
 * Checks glob against a real tree of files, folders and a dangling link, and matchPattern against
 * plain strings. The tree tests settle the order of results, how a pattern is applied folder by
 * folder, and what missing or unreadable folders give. The string table settles the matching rules
 * themselves. In both, a malformed pattern matches nothing rather than giving an error.
 */
#include "os/glob.h"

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

TEST_F(Files, GlobOrderAndClasses) {
  for (const char* f : {"b.jar", "a.jar", "a-sources.jar", "B.jar", ".hidden.jar", "x.txt", "é.txt",
                        "star*", "jre/17/bin/java", "jre/9/bin/java", "jre/11/bin/other", "q[1]"}) {
    put(f);
  }
  ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
  std::string d = dir_ + "/";
  // Puts the test folder before each name and keeps the order given, since the order of the
  // results is compared too.
  auto all = [&](std::initializer_list<const char*> rel) {
    std::vector<std::string> out;
    for (auto r : rel) out.push_back(d + r);
    return out;
  };
  // Names sort as bytes, not as numbers: jre/17 comes before jre/9 because "1" is less than "9".
  // Unlike in a shell, "*" also takes names that start with a dot.
  struct testCase {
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
  // The working folder belongs to the whole process, so it is put back before the results are
  // checked; a failed check in between could leave later tests in the wrong place.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  auto got = glob("s*/t*");
  auto dotted = glob("./sub/*");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(got, std::vector<std::string>{"sub/two"});
  EXPECT_EQ(dotted, (std::vector<std::string>{"./sub/one", "./sub/two"}));
  // Root can read a folder whatever its mode, so the check would fail there. TearDown restores the
  // mode so that the folder can be removed.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(path("sub").c_str(), 0), 0);
    EXPECT_EQ(glob(path("sub/*")), std::vector<std::string>{});
  }
}

TEST(Pattern, Matching) {
  // For "a*b*c" on "aXbYbZc" the first star can take "X" and the second "YbZ", so a star must be
  // able to go past an earlier "b". The long run of "a" has no match, and a matcher that tries
  // every split would take very long to find out. A byte that is not valid UTF-8 counts as one
  // character, and no class matches "/", not even "[/]" or "[!a]".
  struct testCase {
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

}  // namespace
}  // namespace tovra
