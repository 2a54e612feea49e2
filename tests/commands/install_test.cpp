// Self-install through the real program, run from a copy of the binary in a temporary folder:
// what is kept, what is replaced, the signature file, leftovers, and a router running meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands/sandbox.h"
#include "support/router_process.h"

namespace tovra {
namespace {

using ::testing::HasSubstr;
using testing::fileText;
using testing::namesIn;
using testing::routerProcess;
using testing::Sandbox;

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    build = fileText(TOVRA_MCP_BIN);
    source = box.dir.write("dl/tovra-mcp", build, 0755);
  }
  // Runs "install" (with more arguments) from the copy.
  testing::routerRunResult install(std::vector<std::string> more = {}) {
    more.insert(more.begin(), "install");
    return box.run(more, source);
  }
  std::string installedLine() const { return "Installed the router at " + box.router() + "\n"; }
  std::string keptLine() const { return "The router at " + box.router() + " is this build already\n"; }
  // An installed stand-in program.
  void installed(const std::string& script) const { box.dir.write("r/tovra-mcp", "#!/bin/sh\n" + script + "\n", 0755); }

  Sandbox box;
  std::string build, source;
};

TEST_F(Install, FreshInstallAndIdenticalCopies) {
  auto r = install();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, installedLine());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fileText(box.router()), build);
  EXPECT_EQ(testing::modeOf(box.router()), 0755u);
  EXPECT_EQ(testing::modeOf(box.routerDir()), 0700u);
  EXPECT_EQ(namesIn(box.routerDir()), (std::set<std::string>{"tovra-mcp"}));

  // The same build again, without and then with a signature file: the program stays, its
  // signature file follows the source's, and is never taken away.
  r = install();
  EXPECT_EQ(r.out, keptLine());
  EXPECT_EQ(namesIn(box.routerDir()), (std::set<std::string>{"tovra-mcp"}));
  box.dir.write("dl/tovra-mcp.sig", "signature one");
  r = install({"-json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\n  \"changed\": false,\n  \"path\": \"" + box.router() + "\"\n}\n");
  EXPECT_EQ(fileText(box.router() + ".sig"), "signature one");
  EXPECT_EQ(testing::modeOf(box.router() + ".sig"), 0600u);
  ::chmod((box.router() + ".sig").c_str(), 0644);
  box.dir.write("dl/tovra-mcp.sig", "signature two");
  EXPECT_EQ(install().out, keptLine());
  EXPECT_EQ(fileText(box.router() + ".sig"), "signature two");
  EXPECT_EQ(testing::modeOf(box.router() + ".sig"), 0644u);
  std::filesystem::remove(box.dir.at("dl/tovra-mcp.sig"));
  EXPECT_EQ(install().out, keptLine());
  EXPECT_EQ(fileText(box.router() + ".sig"), "signature two");
  EXPECT_EQ(fileText(box.router()), build);
}

TEST_F(Install, TheInstalledCopysVersionDecides) {
  struct testCase {
    std::string script;
    bool kept;
  } cases[] = {
      {"echo 'tovra-mcp 0.2.0'", true},
      {"printf '  tovra-mcp   0.1.1 \\n\\n'", true},
      {"echo '1.0.0'", true},
      {"echo 'tovra-mcp 0.1.0-beta'", false},
      {"true", false},
      {"echo 'tovra-mcp 0.2.0'; exit 3", false},
      {"echo 'tovra-mcp 0.1.0'", false},
      {"echo 'tovra-mcp 0.0.9'", false},
      {"echo 'tovra-mcp 1.0'", false},
      {"echo 'tovra-mcp v2.0.0'", false},
      // Told "--version" alone, as the router's own flag parser takes it.
      {"[ \"$*\" = --version ] && echo 'tovra-mcp 9.0.0'", true},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.script);
    installed(c.script);
    auto r = install();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.kept ? keptLine() : installedLine());
    EXPECT_EQ(fileText(box.router()) == build, !c.kept);
    EXPECT_EQ(namesIn(box.routerDir()), (std::set<std::string>{"tovra-mcp"}));
  }
  // Not a program at all.
  box.dir.write("r/tovra-mcp", "not a program", 0644);
  EXPECT_EQ(install().out, installedLine());
  EXPECT_EQ(testing::modeOf(box.router()), 0755u);
}

TEST_F(Install, ASignedCopyIsNotReplacedByAnUnsignedBuild) {
  installed("true");
  box.dir.write("r/tovra-mcp.sig", "theirs");
  auto r = install({"--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\n  \"changed\": false,\n  \"path\": \"" + box.router() + "\"\n}\n");
  EXPECT_EQ(fileText(box.router()), "#!/bin/sh\ntrue\n");
  EXPECT_EQ(fileText(box.router() + ".sig"), "theirs");

  // A signed build replaces it, signature file and all.
  box.dir.write("dl/tovra-mcp.sig", "ours");
  r = install({"--json"});
  EXPECT_EQ(r.out, "{\n  \"changed\": true,\n  \"path\": \"" + box.router() + "\"\n}\n");
  EXPECT_EQ(fileText(box.router()), build);
  EXPECT_EQ(fileText(box.router() + ".sig"), "ours");

  // An unsigned build replacing an unsigned copy leaves no signature file behind.
  installed("true");
  std::filesystem::remove(box.dir.at("r/tovra-mcp.sig"));
  std::filesystem::remove(box.dir.at("dl/tovra-mcp.sig"));
  EXPECT_EQ(install().out, installedLine());
  EXPECT_EQ(namesIn(box.routerDir()), (std::set<std::string>{"tovra-mcp"}));
}

TEST_F(Install, LeftoversOfEarlierInstallsGo) {
  installed("true");
  box.dir.write("r/tovra-mcp.old-1765950000000000000", "old");
  box.dir.write("r/tovra-mcp.old-", "old");
  box.dir.write("r/tovra-mcp.older", "not ours");
  box.dir.write("r/other.old-1", "not ours");
  EXPECT_EQ(install().out, installedLine());
  EXPECT_EQ(namesIn(box.routerDir()), (std::set<std::string>{"tovra-mcp", "tovra-mcp.older", "other.old-1"}));
}

TEST_F(Install, FromTheInstalledPlaceNothingIsCopied) {
  ASSERT_EQ(install().out, installedLine());
  // Even a signature file beside the source is not looked at.
  box.dir.write("r/tovra-mcp.sig", "sig");
  auto r = box.run({"install"}, box.router());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, keptLine());
  // Reached through a link, it is the installed router all the same.
  std::filesystem::create_symlink(box.router(), box.dir.at("link"));
  r = box.run({"install"}, box.dir.at("link"));
  EXPECT_EQ(r.out, keptLine());
}

TEST_F(Install, ARunningRouterKeepsRunningWhileItIsReplaced) {
  // An older build of the router (different bytes, an older version's place) runs from the
  // installed path, as an AI app started it.
  box.dir.write("r/tovra-mcp", build + std::string(4096, '\0'), 0755);
  routerProcess running({"-home", box.routerDir()}, box.env(), box.router());
  auto reply = running.request("1", "ping");
  ASSERT_EQ(reply.raw(), R"({"id":1,"jsonrpc":"2.0","result":{}})");

  auto r = install();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, installedLine());
  EXPECT_EQ(fileText(box.router()), build);
  EXPECT_EQ(namesIn(box.routerDir()), (std::set<std::string>{"tovra-mcp"}));

  reply = running.request("2", "ping");
  EXPECT_EQ(reply.raw(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  running.closeInput();
  EXPECT_EQ(running.wait(), 0);
}

TEST_F(Install, AFailedWriteLeavesTheOldRouterInPlace) {
  installed("true");
  box.dir.write("dl/tovra-mcp.sig", "ours");
  box.dir.write("r/tovra-mcp.sig", "theirs");
  // Something that is not a file stands where the new copy is written.
  box.dir.write("r/tovra-mcp.new/x", "");
  auto r = install();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Could not install the router: open " + box.router() + ".new: File exists\n");
  EXPECT_EQ(fileText(box.router()), "#!/bin/sh\ntrue\n");
  EXPECT_EQ(fileText(box.router() + ".sig"), "theirs");
  EXPECT_EQ(namesIn(box.routerDir()), (std::set<std::string>{"tovra-mcp", "tovra-mcp.sig", "tovra-mcp.new"}));
}

TEST_F(Install, FailureAnswers) {
  box.dir.write("file", "");
  const std::string home = box.dir.at("file/r");
  const std::string why = "mkdir " + box.dir.at("file") + ": Not a directory";
  auto r = testing::runProgram({"-home", home, "install"}, box.env(), "", source);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Could not install the router: " + why + "\n");
  r = testing::runProgram({"-home", home, "install", "-json"}, box.env(), "", source);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\n  \"changed\": false,\n  \"error\": \"" + why + "\",\n  \"path\": \"\"\n}\n");

  // The signature file cannot be written: the router is in place all the same.
  box.dir.write("dl/tovra-mcp.sig", "ours");
  box.dir.write("r/tovra-mcp.sig/x", "");
  r = install({"-json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("\"changed\": true,\n  \"error\": \"" + box.dir.at("r/tovra-mcp.sig") +
                               " is not a regular file, and tovra replaces only regular files.\""));
  EXPECT_EQ(fileText(box.router()), build);
}

}  // namespace
}  // namespace tovra
