// The macOS programs (ps, codesign, osascript) and the Linux dialog programs (zenity, kdialog),
// run as small stand-in scripts that print what the real ones print and record their arguments.
#include <gtest/gtest.h>

#include <cstdlib>

#include "consent/agent.h"
#include "consent/agent_programs.h"
#include "consent/dialog.h"
#include "support/env_scope.h"
#include "support/temp_dir.h"

namespace tovra {
namespace {

// Each argument of the last run goes to its own file, arg1, arg2, ..., so that any text
// (quotes, newlines) can be compared exactly; "args" holds how many there were.
constexpr const char* recordArgs =
    "dir=$(dirname \"$0\")\n"
    "rm -f \"$dir\"/arg*\n"
    "i=0\n"
    "for a in \"$@\"; do i=$((i+1)); printf '%s' \"$a\" > \"$dir/arg$i\"; done\n"
    "printf '%s' \"$i\" > \"$dir/args\"\n";

// Reads the count from "args", then arg1 up to that number. If no script has run, read gives
// "<missing>", atoi makes that 0 and the list is empty.
std::vector<std::string> recorded(const testing::tempDir& dir) {
  std::vector<std::string> args;
  int n = std::atoi(dir.read("args").c_str());
  for (int i = 1; i <= n; i++) args.push_back(dir.read("arg" + std::to_string(i)));
  return args;
}

TEST(MacPrograms, ParseProcessInfo) {
  // The leading number is the parent; the rest, trimmed at both ends, is the program, so the
  // spaces inside "Foo Bar" stay. "12a /bin/sh" fails because the digits must not run into other
  // characters.
  struct testCase {
    std::string out;
    bool ok;
    int parent;
    std::string program;
  } cases[] = {
      {"    1 /sbin/launchd\n", true, 1, "/sbin/launchd"},
      {"  501 /Applications/Foo Bar.app/Contents/MacOS/Foo Bar\n", true, 501,
       "/Applications/Foo Bar.app/Contents/MacOS/Foo Bar"},
      {"42   /usr/bin/env   \n", true, 42, "/usr/bin/env"},
      {"42\n", true, 42, ""},  // no path: the walk stops
      {"", false, 0, ""},
      {"x /bin/sh", false, 0, ""},
      {"12a /bin/sh", false, 0, ""},
  };
  for (const auto& c : cases) {
    int parent = 0;
    std::string program;
    Error err = parseProcessInfo(c.out, parent, program);
    EXPECT_EQ(!err, c.ok) << c.out;
    if (c.ok) {
      EXPECT_EQ(parent, c.parent) << c.out;
      EXPECT_EQ(program, c.program) << c.out;
    }
  }
  // Splitting is on blanks alone, because ps prints arguments without quoting: the path "/srv/My
  // Server/s.js" comes back as "/srv/My" and "Server/s.js".
  EXPECT_EQ(splitWords("  /usr/local/bin/node\t--require hook.js  /srv/My Server/s.js \n"),
            (std::vector<std::string>{"/usr/local/bin/node", "--require", "hook.js", "/srv/My", "Server/s.js"}));
  EXPECT_TRUE(splitWords(" \n").empty());
}

TEST(MacPrograms, PublisherFromCodesign) {
  // The first Authority entry decides, and it must start its line. The "Developer ID Application:
  // " prefix goes, and so does the last parenthesized group: "A (B) Ltd (TEAM)" gives "A (B) Ltd".
  // "(only)" stays, as cutting it would leave no name.
  struct testCase {
    std::string out, want;
  } cases[] = {
      {"Executable=/Applications/Foo.app/Contents/MacOS/Foo\nIdentifier=com.example.foo\n"
       "Authority=Developer ID Application: Example Ltd (AB12CD34EF)\nAuthority=Developer ID Certification "
       "Authority\nAuthority=Apple Root CA\nTeamIdentifier=AB12CD34EF\n",
       "Example Ltd"},
      {"Authority=Software Signing\nAuthority=Apple Code Signing Certification Authority\n", "Software Signing"},
      {"Authority=Developer ID Application: A (B) Ltd (TEAM)\n", "A (B) Ltd"},
      {"Authority= (only)\n", "(only)"},
      {"Authority=Developer ID Application: Spaced Name   \r\n", "Spaced Name"},
      {"Signature=adhoc\nTeamIdentifier=not set\n", ""},
      {" Authority=Indented\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(publisherFromCodesign(c.out), c.want) << c.out;
}

class StandIns : public ::testing::Test {
 protected:
  testing::tempDir dir;

  // Recording comes before the body, so the arguments are kept even when the body exits or kills
  // itself. The script sets its own PATH because LinuxDialogChoice narrows the inherited one to
  // this directory, which has no dirname, rm or cat.
  std::string script(const std::string& name, const std::string& body) {
    return dir.write(name, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + std::string(recordArgs) + body, 0755);
  }
};

TEST_F(StandIns, PsReadsTheProcessChain) {
  // "$*" joins the arguments with spaces, so a changed option or order falls through to the last
  // case and exits 1, just as an unknown pid does.
  std::string ps = script("ps",
                          "case \"$*\" in\n"
                          "  '-o ppid= -o comm= -p 300') echo '  200 /bin/zsh' ;;\n"
                          "  '-o ppid= -o comm= -p 200') echo '  100 /usr/local/bin/node' ;;\n"
                          "  '-ww -o args= -p 200') echo 'node /usr/local/lib/node_modules/@acme/mcp/dist/index.js --stdio' ;;\n"
                          "  *) exit 1 ;;\n"
                          "esac\n");
  int parent = 0;
  std::string program;
  ASSERT_FALSE(psProcessInfo(ps, 300, parent, program));
  EXPECT_EQ(parent, 200);
  EXPECT_EQ(program, "/bin/zsh");
  EXPECT_EQ(recorded(dir), (std::vector<std::string>{"-o", "ppid=", "-o", "comm=", "-p", "300"}));

  std::vector<std::string> words;
  ASSERT_FALSE(psProcessArgs(ps, 200, words));
  EXPECT_EQ(recorded(dir), (std::vector<std::string>{"-ww", "-o", "args=", "-p", "200"}));
  EXPECT_EQ(words.size(), 3u);

  // A process that is gone: ps fails, and so does the reading.
  EXPECT_TRUE(psProcessInfo(ps, 999, parent, program));
  EXPECT_TRUE(psProcessArgs(ps, 999, words));
  EXPECT_TRUE(psProcessInfo(dir.at("no-such-ps"), 300, parent, program));

  // The whole walk with the stand-in: the shell is passed over, node runs a package's script.
  processReaders readers;
  readers.info = [&](int pid, int& p, std::string& prog) { return psProcessInfo(ps, pid, p, prog); };
  readers.args = [&](int pid, std::vector<std::string>& w) { return psProcessArgs(ps, pid, w); };
  readers.publisher = [](std::string_view) { return std::string(); };
  EXPECT_EQ(walkProcessChain("", 300, readers),
            (agentInfo{"/usr/local/bin/node", "@acme/mcp", "", "/usr/local/lib/node_modules/@acme/mcp/dist/index.js",
                       "Node.js"}));
}

TEST_F(StandIns, CodesignVerifiesTheInnermostBundle) {
  // The eval picks the last argument: with three arguments it runs last=${3}. Each target is
  // appended to "targets", which the arg* cleanup does not match, so that file gathers every run
  // while arg1, arg2 and so on hold just the latest. The details go to stderr, as with the real
  // codesign.
  std::string codesign = script("codesign",
                                "eval \"last=\\${$#}\"\n"
                                "echo \"$last\" >> \"$dir/targets\"\n"
                                "case \"$last\" in\n"
                                "  *Unsigned*) exit 1 ;;\n"
                                "esac\n"
                                "if [ \"$1\" = --verify ]; then exit 0; fi\n"
                                "echo \"Executable=$last\" >&2\n"
                                "echo 'Identifier=com.example.worker' >&2\n"
                                "echo 'Authority=Developer ID Application: Example Ltd (AB12CD34EF)' >&2\n"
                                "echo 'Authority=Apple Root CA' >&2\n"
                                "exit 3\n");  // the exit status of the details run does not matter
  const std::string worker =
      "/Applications/Foo.app/Contents/Frameworks/Foo Worker.app/Contents/MacOS/Foo Worker";
  EXPECT_EQ(codesignPublisher(codesign, worker), "Example Ltd");
  EXPECT_EQ(recorded(dir), (std::vector<std::string>{"-dv", "--verbose=2",
                                                      "/Applications/Foo.app/Contents/Frameworks/Foo Worker.app"}));
  // One line is from the --verify run and one from the details run: both must name the inner
  // bundle, so that the publisher is read from the same thing that was verified.
  EXPECT_EQ(dir.read("targets"),
            "/Applications/Foo.app/Contents/Frameworks/Foo Worker.app\n"
            "/Applications/Foo.app/Contents/Frameworks/Foo Worker.app\n");

  // Outside any bundle the path itself is verified; a failing verification gives no publisher.
  EXPECT_EQ(codesignPublisher(codesign, "/usr/local/bin/tool"), "Example Ltd");
  EXPECT_EQ(recorded(dir).back(), "/usr/local/bin/tool");
  EXPECT_EQ(codesignPublisher(codesign, "/opt/Unsigned/tool"), "");
  // The last recorded run is --verify, so after a failed verification the details are never asked
  // for.
  EXPECT_EQ(recorded(dir), (std::vector<std::string>{"--verify", "/opt/Unsigned/tool"}));
  EXPECT_EQ(codesignPublisher(dir.at("no-such-codesign"), "/usr/local/bin/tool"), "");
}

TEST(Dialog, AppleScript) {
  EXPECT_EQ(appleScriptQuote(R"(a "b" \c)"), R"("a \"b\" \\c")");
  // Each character is escaped on its own: the backslash becomes two and the quote gains one, so \"
  // turns into \\\". Escaping quotes first and backslashes in a second pass would double the added
  // ones.
  EXPECT_EQ(appleScriptQuote(R"(\")"), R"("\\\"")");
  EXPECT_EQ(consentDialogScript("tovra", "Allow \"x\"?"),
            R"(display dialog "Allow \"x\"?" buttons {"Don't Allow", "Allow"} default button "Don't Allow" with title "tovra" with icon caution)");
}

TEST_F(StandIns, Osascript) {
  // "cancel" and "refused" both exit with 1 and differ only in the error text: -128 is the user's
  // own cancel and counts as a denial, while -1713 means nobody could be asked. "killed" ends by a
  // signal, without an exit status.
  std::string osascript = script("osascript",
                                 "case $(cat \"$dir/mode\") in\n"
                                 "  allow) echo 'button returned:Allow' ;;\n"
                                 "  deny) echo \"button returned:Don't Allow\" ;;\n"
                                 "  cancel) echo '0:191: execution error: User canceled. (-128)' >&2; exit 1 ;;\n"
                                 "  refused) echo '0:191: execution error: No user interaction allowed. (-1713)' >&2; exit 1 ;;\n"
                                 "  killed) kill -9 $$ ;;\n"
                                 "esac\n");
  struct testCase {
    std::string mode;
    consentAnswer want;
  } cases[] = {
      {"allow", answerAllow}, {"deny", answerDeny}, {"cancel", answerDeny}, {"refused", answerNone}, {"killed", answerNone},
  };
  const std::string text = "Name \"quoted\" \\ back\\slash <b>&amp;</b>\nline two";
  for (const auto& c : cases) {
    dir.write("mode", c.mode);
    EXPECT_EQ(osascriptDialog(osascript, "tovra", text), c.want) << c.mode;
    // One program with two arguments: nothing in the text reaches a shell.
    EXPECT_EQ(recorded(dir), (std::vector<std::string>{"-e", consentDialogScript("tovra", text)})) << c.mode;
  }
  EXPECT_EQ(osascriptDialog(dir.at("no-such-osascript"), "tovra", text), answerNone);
}

TEST_F(StandIns, Zenity) {
  // Status 1 has two meanings, a refusal or a display that could not be opened, and only the
  // message on stderr tells them apart. In the other modes the file holds the exit status itself.
  std::string zenity = script("zenity",
                              "case $(cat \"$dir/mode\") in\n"
                              "  nodisplay) echo '(zenity:12): Gtk-WARNING **: 10:00:00.000: cannot open display: :9' >&2; exit 1 ;;\n"
                              "  *) exit $(cat \"$dir/mode\") ;;\n"
                              "esac\n");
  // The text begins like an option and holds markup. Joined to "--text=" it cannot be taken for an
  // option, and --no-markup shows the tags as typed.
  const std::string text = "--help \"me\" <b>bold</b> & \\n back\\slash\nline";
  struct testCase {
    std::string mode;
    consentAnswer want;
  } cases[] = {
      {"0", answerAllow}, {"1", answerDeny}, {"nodisplay", answerNone}, {"5", answerNone}, {"255", answerNone},
  };
  for (const auto& c : cases) {
    dir.write("mode", c.mode);
    EXPECT_EQ(zenityDialog(zenity, "tovra", text), c.want) << c.mode;
  }
  EXPECT_EQ(recorded(dir), (std::vector<std::string>{"--question", "--no-markup", "--title=tovra", "--text=" + text,
                                                      "--ok-label=Allow", "--cancel-label=Don't Allow",
                                                      "--default-cancel"}));
  EXPECT_EQ(zenityDialog(dir.at("no-such-zenity"), "tovra", text), answerNone);
}

TEST_F(StandIns, Kdialog) {
  std::string kdialog = script("kdialog", "exit $(cat \"$dir/mode\")\n");
  const std::string text = "-x \"q\" <b>&amp;</b> back\\slash \\n\nline";
  // "Don't Allow" sits on the yes button and "Allow" on the no button, so the statuses are the
  // reverse of zenity's: 0 denies and 1 allows. Cancel, 2, denies too; 254 belongs to no button
  // and gives no answer.
  struct testCase {
    std::string mode;
    consentAnswer want;
  } cases[] = {
      {"0", answerDeny}, {"1", answerAllow}, {"2", answerDeny}, {"254", answerNone},
  };
  for (const auto& c : cases) {
    dir.write("mode", c.mode);
    EXPECT_EQ(kdialogDialog(kdialog, "tovra", text), c.want) << c.mode;
  }
  // The text is sent as rich text, so "&amp;" is escaped again to "&amp;amp;" to show as typed. A
  // backslash becomes &#92;, which keeps a typed \n apart from a real newline, sent as <br>. The
  // leading <qt> also keeps "-x" from looking like an option.
  EXPECT_EQ(recorded(dir),
            (std::vector<std::string>{"--title", "tovra", "--warningyesnocancel",
                                      "<qt>-x &quot;q&quot; &lt;b&gt;&amp;amp;&lt;/b&gt; back&#92;slash &#92;n<br>line</qt>",
                                      "--yes-label", "Don't Allow", "--no-label", "Allow"}));
}

#ifdef __linux__
// The desktop's dialog program is found on the search path, and only with a display.
class LinuxDialogChoice : public StandIns {
 protected:
  // With PATH reduced to the fixture's directory, an installed zenity or kdialog cannot be picked
  // up, and the test decides which display variable is set.
  void SetUp() override { env.set("PATH", dir.path()).unset("DISPLAY").unset("WAYLAND_DISPLAY"); }
  testing::envScope env;
};

TEST_F(LinuxDialogChoice, ZenityThenKdialogOnlyWithADisplay) {
  script("kdialog", "echo kdialog > \"$dir/ran\"; exit 1\n");  // "Allow"
  EXPECT_EQ(showConsentDialog("tovra", "text"), answerNone);
  // read gives "<missing>" for an absent file, so kdialog was not even started, though it was on
  // the path.
  EXPECT_EQ(dir.read("ran"), "<missing>");

  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_EQ(showConsentDialog("tovra", "text"), answerAllow);
  EXPECT_EQ(dir.read("ran"), "kdialog\n");

  // kdialog is still there, so this shows that zenity is preferred. Both scripts exit with 1,
  // which denies for zenity and allows for kdialog, so the answer also depends on the right
  // mapping.
  script("zenity", "echo zenity > \"$dir/ran\"; exit 1\n");  // "Don't Allow"
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("DISPLAY", ":5", 1);
  EXPECT_EQ(showConsentDialog("tovra", "text"), answerDeny);
  EXPECT_EQ(dir.read("ran"), "zenity\n");

  ::setenv("DISPLAY", "", 1);
  // An empty DISPLAY counts as no display, even with both programs present.
  EXPECT_EQ(showConsentDialog("tovra", "text"), answerNone);

  // Neither program on the search path.
  ::setenv("DISPLAY", ":5", 1);
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(showConsentDialog("tovra", "text"), answerNone);
}
#endif

}  // namespace
}  // namespace tovra
