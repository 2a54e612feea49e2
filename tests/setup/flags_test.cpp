/*
 * Exercises a command-line flag parser through its public calls. A test registers flags on a set,
 * directs its output to a string stream, parses an argument list, then checks the outcome, the
 * flag values, the leftover arguments, the stored error and the exact text printed. Flag values
 * are read either through the pointers handed out at registration or by name. Several tests parse
 * repeatedly with one set and one stream, so their expected text is the sum of what those parses
 * wrote, unless the stream is emptied in between.
 */
#include "setup/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tovra {
namespace {

// The program's own two flags plus a command-style boolean, registered out of order.
struct flagsFixture {
  // Members are initialised in the order of declaration, so the set has to stay above the three
  // pointers, whose initialisers call it.
  flagSet set{"tovra-mcp"};
  std::ostringstream out;
  // The pointers are taken before any parse and read after it, so a passing test also shows that
  // parsing writes to the storage they point to.
  const std::string* home = set.textFlag("home", "", "the router's folder (default ~/.tovra/mcp, or TOVRA_MCP_HOME)");
  const bool* version = set.boolFlag("version", false, "print the version and exit (the installer runs this once)");
  const bool* json = set.boolFlag("json", false, "answer in JSON");
  flagsFixture() { set.setOutput(out); }
};

// Flags are listed by name, not in the order of registration (home, version, json). Defaults of
// false and empty text add no "(default ...)" suffix; the one shown for -home is part of its own
// description.
const std::string kUsage =
    "Usage of tovra-mcp:\n"
    "  -home string\n"
    "    \tthe router's folder (default ~/.tovra/mcp, or TOVRA_MCP_HOME)\n"
    "  -json\n"
    "    \tanswer in JSON\n"
    "  -version\n"
    "    \tprint the version and exit (the installer runs this once)\n";

// Error rows also state the flag values: for "-version --home" the version is true, because flags
// handled before the error keep what they were given.
TEST(Flags, ParsingTable) {
  struct testCase {
    std::vector<std::string> args;
    flagOutcome want;
    std::string home;
    bool version;
    bool json;
    // What args() must return; it stays empty for error and help rows, even for "--help -nope",
    // where an argument was never reached.
    std::vector<std::string> rest;
    std::string error;  // the error line, when `want` is error
  } cases[] = {
      {{}, flagOutcome::ok, "", false, false, {}, ""},
      {{"-version"}, flagOutcome::ok, "", true, false, {}, ""},
      {{"--version", "clients"}, flagOutcome::ok, "", true, false, {"clients"}, ""},
      {{"-home", "/tmp/r", "connect", "x"}, flagOutcome::ok, "/tmp/r", false, false, {"connect", "x"}, ""},
      {{"--home=/tmp/r"}, flagOutcome::ok, "/tmp/r", false, false, {}, ""},
      {{"-home="}, flagOutcome::ok, "", false, false, {}, ""},
      {{"-home=a=b"}, flagOutcome::ok, "a=b", false, false, {}, ""},
      // A text flag's value is the next argument even when it looks like a flag.
      {{"-home", "-version"}, flagOutcome::ok, "-version", false, false, {}, ""},
      {{"-home", "--"}, flagOutcome::ok, "--", false, false, {}, ""},
      // Parsing stops at the first non-flag; what follows belongs to the command.
      {{"connect", "-home", "/tmp/r"}, flagOutcome::ok, "", false, false, {"connect", "-home", "/tmp/r"}, ""},
      {{"-json", "-", "-version"}, flagOutcome::ok, "", false, true, {"-", "-version"}, ""},
      {{"-json", "", "-version"}, flagOutcome::ok, "", false, true, {"", "-version"}, ""},
      // "--" is consumed and ends the flags.
      {{"-json", "--", "-version"}, flagOutcome::ok, "", false, true, {"-version"}, ""},
      {{"--"}, flagOutcome::ok, "", false, false, {}, ""},
      // Booleans take a value only after "=": the next argument is a positional one.
      {{"-json", "false"}, flagOutcome::ok, "", false, true, {"false"}, ""},
      {{"-json=false", "-version=1"}, flagOutcome::ok, "", true, false, {}, ""},
      {{"-version", "-version=F"}, flagOutcome::ok, "", false, false, {}, ""},
      {{"-home", "a", "-home", "b"}, flagOutcome::ok, "b", false, false, {}, ""},
      // Errors.
      {{"-nope"}, flagOutcome::error, "", false, false, {}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, flagOutcome::error, "", false, false, {}, "flag provided but not defined: -nope"},
      {{"-json=yes"}, flagOutcome::error, "", false, false, {}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"-json="}, flagOutcome::error, "", false, false, {}, "invalid boolean value \"\" for -json: parse error"},
      {{"-home"}, flagOutcome::error, "", false, false, {}, "flag needs an argument: -home"},
      {{"-version", "--home"}, flagOutcome::error, "", true, false, {}, "flag needs an argument: -home"},
      {{"---x"}, flagOutcome::error, "", false, false, {}, "bad flag syntax: ---x"},
      {{"-=x"}, flagOutcome::error, "", false, false, {}, "bad flag syntax: -=x"},
      {{"--=x"}, flagOutcome::error, "", false, false, {}, "bad flag syntax: --=x"},
      // Help requests print only the listing.
      {{"-h"}, flagOutcome::help, "", false, false, {}, ""},
      {{"-help"}, flagOutcome::help, "", false, false, {}, ""},
      {{"--help", "-nope"}, flagOutcome::help, "", false, false, {}, ""},
      {{"-json", "-h"}, flagOutcome::help, "", false, true, {}, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    // Brackets keep empty arguments visible: {"-json", "", "-version"} is labelled
    // [-json][][-version].
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    // A new fixture for each row keeps values set by one row from satisfying the next.
    flagsFixture f;
    EXPECT_EQ(f.set.parse(c.args), c.want);
    EXPECT_EQ(*f.home, c.home);
    EXPECT_EQ(*f.version, c.version);
    EXPECT_EQ(*f.json, c.json);
    EXPECT_EQ(f.set.args(), c.rest);
    // The outcome decides what may be printed: nothing on success, the listing alone for help, and
    // the error line followed by the listing for an error.
    switch (c.want) {
      case flagOutcome::ok:
        EXPECT_EQ(f.out.str(), "");
        EXPECT_TRUE(f.set.error().ok());
        break;
      case flagOutcome::help: EXPECT_EQ(f.out.str(), kUsage); break;
      case flagOutcome::error:
        EXPECT_EQ(f.set.error().text(), c.error);
        EXPECT_EQ(f.out.str(), c.error + "\n" + kUsage);
        break;
    }
  }
}

TEST(Flags, BooleanSpellings) {
  for (std::string yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    flagsFixture f;
    ASSERT_EQ(f.set.parse({"-json=" + yes}), flagOutcome::ok) << yes;
    EXPECT_TRUE(*f.json) << yes;
  }
  for (std::string no : {"0", "f", "F", "false", "FALSE", "False"}) {
    flagsFixture f;
    // The bare -json first turns the flag on, so a false result can only come from the second
    // argument. With the default of false alone, an ignored value would go unnoticed.
    ASSERT_EQ(f.set.parse({"-json", "-json=" + no}), flagOutcome::ok) << no;
    EXPECT_FALSE(*f.json) << no;
  }
  // Mixed case is accepted only as "True" and "False", and surrounding spaces are not trimmed.
  for (std::string bad : {"tRUE", "yes", "2", " true", "true "}) {
    flagsFixture f;
    EXPECT_EQ(f.set.parse({"-json=" + bad}), flagOutcome::error) << bad;
  }
}

TEST(Flags, LookupAndExplicitness) {
  flagSet set("install");
  std::ostringstream out;
  set.setOutput(out);
  set.textFlag("mode", "fast", "how");
  set.boolFlag("json", false, "answer in JSON");
  ASSERT_EQ(set.parse({"-mode=fast", "rest"}), flagOutcome::ok);
  EXPECT_TRUE(set.isSet("mode"));  // given, even though it equals its default
  EXPECT_FALSE(set.isSet("json"));
  EXPECT_FALSE(set.isSet("nope"));
  EXPECT_EQ(set.textValue("mode"), "fast");
  EXPECT_FALSE(set.boolValue("json"));
  EXPECT_EQ(set.textValue("json"), "");  // a boolean has no text value
  EXPECT_EQ(set.textValue("nope"), "");
  EXPECT_TRUE(set.defined("json"));
  // Asking for help works without a registered flag, so "help" does not count as defined.
  EXPECT_FALSE(set.defined("help"));
  EXPECT_EQ(set.args(), std::vector<std::string>{"rest"});

  // The array holds arguments only, with no program name in front. Parsing stops at "x", so the
  // trailing -mode is left over instead of failing for want of a value.
  const char* argv[] = {"-json=t", "x", "-mode"};
  ASSERT_EQ(set.parse(3, argv), flagOutcome::ok);
  EXPECT_TRUE(set.boolValue("json"));
  EXPECT_EQ(set.args(), (std::vector<std::string>{"x", "-mode"}));
}

TEST(Flags, UsageListing) {
  flagSet set("install");
  set.textFlag("b", "it's \"here\"", "text with a default");
  set.boolFlag("a", true, "on unless told");
  set.textFlag("c", "", "two\nlines");
  // A boolean shows its default only when it is true. A text default is quoted, with inner quotes
  // escaped, and each further line of a description gets the same indent as the first.
  EXPECT_EQ(set.usage(),
            "Usage of install:\n"
            "  -a\n"
            "    \ton unless told (default true)\n"
            "  -b string\n"
            "    \ttext with a default (default \"it's \\\"here\\\"\")\n"
            "  -c string\n"
            "    \ttwo\n"
            "    \tlines\n");
}

TEST(Flags, DescribedUsageListing) {
  flagSet set("connect");
  set.boolFlag("json", false, "answer in JSON");
  std::ostringstream out;
  set.setOutput(out);
  // The first text replaces the "Usage of connect:" heading, the second goes above the flags and
  // the third below them. The third brings its own leading newline, which makes the blank line
  // before "More.".
  set.describe("tovra-mcp connect [-json] ID...", "Adds the router.\n", "\nMore.\n");
  const std::string usage =
      "Usage: tovra-mcp connect [-json] ID...\n"
      "Adds the router.\n"
      "\n"
      "Flags:\n"
      "  -json\n"
      "    \tanswer in JSON\n"
      "\n"
      "More.\n";
  EXPECT_EQ(set.usage(), usage);
  // Errors and help requests show the whole listing; an error ends with the hint.
  set.setHint("Run it with -h.\n");
  EXPECT_EQ(set.parse({"-nope"}), flagOutcome::error);
  EXPECT_EQ(set.parse({"-h"}), flagOutcome::help);
  // Both parses wrote to the same stream: error line, listing and hint from the first, then the
  // bare listing from the second, since help prints no hint.
  EXPECT_EQ(out.str(), "flag provided but not defined: -nope\n" + usage + "Run it with -h.\n" + usage);
  EXPECT_EQ(exitCode(flagOutcome::help), 0);
  EXPECT_EQ(exitCode(flagOutcome::error), 2);
}

// A listing left to a filler is built only when a parse needs it, once, and then reads as if
// it had been described before: in an error's listing, a help request, a refusal's hint.
int fills = 0;
// The filler is handed only the set, so it reports its calls through the counter, which a test has
// to reset before counting.
void fillConnect(flagSet& set) {
  fills++;
  set.describe("tovra-mcp connect ID...", "Adds the router.\n");
  set.setHint("Run it with -h.\n");
}

TEST(Flags, ListingDescribedWhenNeeded) {
  flagSet set("connect");
  set.boolFlag("json", false, "answer in JSON");
  std::ostringstream out;
  set.setOutput(out);
  set.describeWhenNeeded(&fillConnect);
  fills = 0;
  // The limit of 1 counts positional arguments, not flags: -json is free and "a" uses it up.
  EXPECT_EQ(set.parse({"-json", "a"}, 1), flagOutcome::ok);
  EXPECT_EQ(fills, 0);
  EXPECT_EQ(set.parse({"a", "b"}, 1), flagOutcome::error);
  // A refusal prints no listing, yet it needs the hint, and that alone is enough to run the
  // filler.
  EXPECT_EQ(out.str(), "connect: unexpected argument \"b\"\nRun it with -h.\n");
  const std::string usage =
      "Usage: tovra-mcp connect ID...\n"
      "Adds the router.\n"
      "\n"
      "Flags:\n"
      "  -json\n"
      "    \tanswer in JSON\n";
  out.str("");
  EXPECT_EQ(set.parse({"-nope"}), flagOutcome::error);
  EXPECT_EQ(set.parse({"-h"}), flagOutcome::help);
  EXPECT_EQ(out.str(), "flag provided but not defined: -nope\n" + usage + "Run it with -h.\n" + usage);
  // Still 1 after two more parses that print the listing, so the filler's result is kept.
  EXPECT_EQ(fills, 1);

  // An error's listing is the first need: the hint after it is the filler's too.
  flagSet first("connect");
  first.setOutput(out);
  first.describeWhenNeeded(&fillConnect);
  out.str("");
  EXPECT_EQ(first.parse({"-nope"}), flagOutcome::error);
  // With no flags registered, the "Flags:" heading is printed with nothing under it.
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -nope\nUsage: tovra-mcp connect ID...\nAdds the router.\n\n"
            "Flags:\nRun it with -h.\n");
  // The counter was not reset: one call came from the earlier set and one from this one.
  EXPECT_EQ(fills, 2);
}

TEST(Flags, ArgumentsBeyondTheLimitAreAUsageError) {
  flagSet set("entry");
  set.boolFlag("json", false, "answer in JSON");
  set.setHint("Run it with -h.\n");
  std::ostringstream out;
  set.setOutput(out);
  EXPECT_EQ(set.parse({"-json"}, 0), flagOutcome::ok);
  EXPECT_EQ(set.parse({"-json", "a"}, 1), flagOutcome::ok);
  EXPECT_EQ(out.str(), "");
  // Only the first extra argument is named, the listing is left out, and nothing is left over.
  EXPECT_EQ(set.parse({"-json", "a", "b\"c", "d"}, 1), flagOutcome::error);
  // The argument is quoted with escapes, so b"c appears as "b\"c" in the message.
  EXPECT_EQ(out.str(), "entry: unexpected argument \"b\\\"c\"\nRun it with -h.\n");
  EXPECT_TRUE(set.args().empty());
  EXPECT_FALSE(set.error().ok());
  // Help still wins over a limit: the parse stops at -h.
  out.str("");
  EXPECT_EQ(set.parse({"-h", "extra"}, 0), flagOutcome::help);
}

TEST(Flags, HelpNamesDefinedAsFlagsAreFlags) {
  flagSet set("entry");
  std::ostringstream out;
  set.setOutput(out);
  // Defining "h" takes -h away from the help request, while the undefined -help still asks for
  // help.
  const bool* h = set.boolFlag("h", false, "human");
  EXPECT_EQ(set.parse({"-h"}), flagOutcome::ok);
  EXPECT_TRUE(*h);
  EXPECT_EQ(set.parse({"-help"}), flagOutcome::help);
  // One listing in total: -h was an ordinary flag here and printed nothing.
  EXPECT_EQ(out.str(), set.usage());
}

TEST(Flags, ParseStartsAfresh) {
  flagsFixture f;
  // Leaves an error behind, which the next parse has to clear along with the old arguments.
  ASSERT_EQ(f.set.parse({"-nope"}), flagOutcome::error);
  ASSERT_EQ(f.set.parse({"a", "b"}), flagOutcome::ok);
  EXPECT_TRUE(f.set.error().ok());
  EXPECT_EQ(f.set.args(), (std::vector<std::string>{"a", "b"}));
}

TEST(FlagsDeathTest, RedefinitionIsAFault) {
  // The statement runs in a child process, whose error output must match the pattern. The two
  // definitions differ in kind, so the name alone makes the clash.
  EXPECT_DEATH(
      {
        flagSet set("x");
        set.boolFlag("json", false, "");
        set.textFlag("json", "", "");
      },
      "redefined flag \"json\"");
  // A name is registered without its dash; one that starts with a dash ends the process.
  EXPECT_DEATH({ flagSet("x").boolFlag("-a", false, ""); }, "bad flag");
}

}  // namespace
}  // namespace tovra
