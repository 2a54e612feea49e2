// The program's command line follows the conventions of native tools: help on standard output
// with exit code 0, the version by flag or word, and every usage error on standard error with a
// hint to the help and exit code 2, never running anything. The texts that the installer and
// scripts read keep their streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/sandbox.h"

namespace tovra {
namespace {

using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using testing::Sandbox;
using ::testing::StartsWith;

std::string hint(const std::string& command) {
  return "Run \"tovra-mcp " + (command.empty() ? "" : command + " ") + "-h\" for help.\n";
}

std::string unexpected(const std::string& where, const std::string& argument, const std::string& command) {
  return where + ": unexpected argument \"" + argument + "\"\n" + hint(command);
}

const std::string noCommand =
    "tovra-mcp: no command \"frobnicate\"; the commands are install, clients, connect, disconnect, entry and "
    "installer\n";

// Runs each case through the real program in a sandbox; afterwards, none of them has installed
// the router, written an answers file or touched an app.
class Conventions : public ::testing::Test {
 protected:
  struct testCase {
    std::vector<std::string> args;
    int code;
    Matcher<const std::string&> out, err;
  };

  void SetUp() override {
    programUsage = box.run({"-h"}).out;
    ASSERT_THAT(programUsage, StartsWith("Usage: tovra-mcp [-version] [-home FOLDER] [COMMAND [ARGUMENTS]]\n"));
  }

  void check(const std::vector<testCase>& cases) {
    for (const testCase& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      auto r = box.run(c.args);
      EXPECT_EQ(r.code, c.code);
      EXPECT_THAT(r.out, c.out);
      EXPECT_THAT(r.err, c.err);
    }
    EXPECT_TRUE(testing::namesIn(box.routerDir()).empty());
    EXPECT_TRUE(testing::namesIn(box.home()).empty());
  }

  static Matcher<const std::string&> listing(const std::string& synopsis) {
    return StartsWith("Usage: tovra-mcp " + synopsis + "\n");
  }

  Sandbox box;
  std::string programUsage;
};

TEST_F(Conventions, HelpInEverySpellingGoesToStandardOutput) {
  // Help, in every spelling, for the program, a command and an installer step.
  check({
      {{"--help"}, 0, Eq(programUsage), IsEmpty()},
      {{"-help"}, 0, Eq(programUsage), IsEmpty()},
      {{"help"}, 0, Eq(programUsage), IsEmpty()},
      {{"help", "help"}, 0, Eq(programUsage), IsEmpty()},
      {{"help", "connect"}, 0, listing("connect [-json] ID..."), IsEmpty()},
      {{"connect", "-h"}, 0, listing("connect [-json] ID..."), IsEmpty()},
      {{"disconnect", "--help"}, 0, listing("disconnect [-json] ID..."), IsEmpty()},
      {{"clients", "-h"}, 0, listing("clients [-json]"), IsEmpty()},
      {{"help", "install"}, 0, listing("install [-json]"), IsEmpty()},
      {{"help", "installer"},
       0,
       AllOf(listing("installer list | finish"), HasSubstr("\nSteps:\n  list [--out FILE] ")),
       IsEmpty()},
      {{"installer", "-h"}, 0, listing("installer list | finish"), IsEmpty()},
      {{"installer", "--help"}, 0, listing("installer list | finish"), IsEmpty()},
      {{"installer", "help"}, 0, listing("installer list | finish"), IsEmpty()},
      {{"help", "installer", "finish"}, 0, listing("installer finish [--connect IDS] [--leave IDS]"), IsEmpty()},
      {{"installer", "list", "-h"}, 0, listing("installer list [--out FILE]"), IsEmpty()},
  });
}

TEST_F(Conventions, TheVersionByFlagOrWord) {
  check({
      {{"-version"}, 0, Eq("tovra-mcp 0.1.0\n"), IsEmpty()},
      {{"--version"}, 0, Eq("tovra-mcp 0.1.0\n"), IsEmpty()},
      {{"version"}, 0, Eq("tovra-mcp 0.1.0\n"), IsEmpty()},
  });
}

TEST_F(Conventions, AWordTooManyIsAUsageErrorThatRunsNothing) {
  check({
      {{"install", "help"}, 2, IsEmpty(), Eq(unexpected("install", "help", "install"))},
      {{"clients", "extra"}, 2, IsEmpty(), Eq(unexpected("clients", "extra", "clients"))},
      {{"entry", "-json", "extra"}, 2, IsEmpty(), Eq(unexpected("entry", "extra", "entry"))},
      {{"installer", "list", "extra"}, 2, IsEmpty(), Eq(unexpected("installer list", "extra", "installer list"))},
      {{"installer", "finish", "--connect", "cursor", "zed"},
       2,
       IsEmpty(),
       Eq(unexpected("installer finish", "zed", "installer finish"))},
      {{"installer", "-h", "list"}, 2, IsEmpty(), Eq(unexpected("installer", "list", "installer"))},
      {{"-version", "connect", "cursor"}, 2, IsEmpty(), Eq(unexpected("tovra-mcp", "connect", ""))},
      {{"version", "clients"}, 2, IsEmpty(), Eq(unexpected("tovra-mcp", "clients", ""))},
      {{"help", "connect", "cursor"}, 2, IsEmpty(), Eq(unexpected("tovra-mcp", "cursor", ""))},
      {{"help", "installer", "List"}, 2, IsEmpty(), Eq(unexpected("tovra-mcp", "List", ""))},
  });
}

TEST_F(Conventions, UnknownWordsAndFlagsKeepTheirLineThenTheHint) {
  check({
      {{"frobnicate"}, 2, IsEmpty(), Eq(noCommand + hint(""))},
      {{"help", "frobnicate"}, 2, IsEmpty(), Eq(noCommand + hint(""))},
      {{"--nope", "clients"}, 2, IsEmpty(), Eq("flag provided but not defined: -nope\n" + programUsage + hint(""))},
      {{"entry", "--nope"},
       2,
       IsEmpty(),
       AllOf(StartsWith("flag provided but not defined: -nope\nUsage: tovra-mcp entry [-json]\n"),
             ::testing::EndsWith(hint("entry")))},
  });
}

TEST_F(Conventions, TheTextsTheInstallerReadsKeepTheirStream) {
  // The installer reads these on standard output: they stay there, the hint goes beside them.
  check({
      {{"installer"},
       2,
       Eq("tovra-mcp installer list [--out file] | finish [--connect ids] [--leave ids]\n"),
       IsEmpty()},
      {{"installer", "bogus"},
       2,
       Eq("tovra-mcp installer: no step \"bogus\"; the steps are list and finish\n"),
       Eq(hint("installer"))},
      {{"connect"}, 2, Eq("Name the apps, by the ids `tovra-mcp clients` lists.\n"), IsEmpty()},
  });
}

}  // namespace
}  // namespace tovra
