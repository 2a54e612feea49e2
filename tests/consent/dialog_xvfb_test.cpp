// The Linux dialog for real: zenity on a virtual X display (Xvfb), its buttons pressed with
// xdotool. Skipped, saying why, where those programs are not installed.
//
// A loaded machine slows every step down, and an X client may drop a key that arrives before
// it is ready for it. So every wait here has its own limit, well under the test runner's; a
// dialog that does not answer its keys is killed, said so, and shown afresh; and whatever
// happens, nothing outlives the test: the dialog, the display and the temporary folder go.
#ifdef __linux__

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>

#include "consent/dialog.h"
#include "os/process.h"
#include "os/programs.h"
#include "run/collect.h"
#include "support/env_scope.h"
#include "support/temp_dir.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;

// The display's start and the whole of each `answerWith` have their own limits; together they
// stay well under the test runner's 300 seconds.
constexpr auto displayLimit = 30s;
constexpr auto answerBudget = 80s;
// Each step of one showing, as far as the budget leaves; a step that needs more is taken as stuck.
constexpr auto windowLimit = 40s;  // until the dialog is on the screen
constexpr auto stepLimit = 15s;    // focusing, pressing keys, the answer after the keys
// A new showing starts only with at least this much of the budget left.
constexpr auto showingLeast = 20s;

// One line from a descriptor, or none when `limit` passes or the input ends first.
std::optional<std::string> lineWithin(int fd, steadyClock::duration limit) {
  const auto until = steadyClock::now() + limit;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steadyClock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

class RealZenity : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"Xvfb", "zenity", "xdotool"}) {
      std::string path;
      if (lookPath(name, path)) {
        GTEST_SKIP() << name << " is not installed; the real dialog test needs the Debian packages xvfb, zenity "
                     << "and xdotool (bash scripts/setup installs them)";
      }
      paths_.push_back(path);
    }
    // Xvfb picks a free display itself and writes its number to the descriptor given.
    processSetup setup;
    setup.program = paths_[0];
    setup.args = {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    setup.stdoutMode = streamMode::pipe;
    ASSERT_FALSE(startProcess(setup, xvfb_));
    started_ = true;
    std::optional<std::string> number = lineWithin(xvfb_.stdoutFd(), displayLimit);
    ASSERT_TRUE(number && !number->empty()) << "Xvfb gave no display number in time";
    env_.set("DISPLAY", ":" + *number);

    // The real zenity, with what it writes to standard error kept for the test, and its process
    // id, so that a stuck dialog can be closed.
    std::string last = dir_.at("last-stderr");
    zenity_ = dir_.write("zenity",
                         "#!/bin/sh\n'" + paths_[1] + "' \"$@\" 2>'" + last + "' &\necho $! >'" + dir_.at("pid") +
                             "'\nwait $!\ncode=$?\ncat '" + last + "' >>'" + dir_.at("stderr") + "'\ncat '" + last +
                             "' >&2\nexit $code\n",
                         0755);
  }

  void TearDown() override {
    if (started_) {
      xvfb_.kill();
      xvfb_.wait();
    }
  }

  collected xdotool(std::vector<std::string> args, steadyClock::duration limit) {
    processSetup setup;
    setup.program = paths_[2];
    setup.args = std::move(args);
    setup.stderrMode = streamMode::pipe;
    return runCollect(setup, limit);
  }

  void closeDisplay() {
    xvfb_.kill();
    displayGone_ = true;
  }

  // Kills the dialog of the current attempt. Its wrapper writes the id right after starting it,
  // long before the window shows; should the id still be missing, the display goes instead,
  // which ends zenity as well (and the rest of the test with it).
  void closeDialog() {
    std::string pid = dir_.read("pid");
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    int id = pid.find_first_not_of("0123456789") == std::string::npos && !pid.empty() ? std::stoi(pid) : 0;
    if (id <= 0 || ::kill(id, SIGKILL) != 0) closeDisplay();
  }

  // One showing of the dialog: waits until it is on the screen and focused, presses the keys and
  // waits for its answer. None when a step did not finish in time; the dialog is then closed.
  std::optional<consentAnswer> attempt(std::string_view text, const std::vector<std::string>& keys,
                                       steadyClock::time_point until, std::string& why) {
    auto within = [until](steadyClock::duration limit) { return std::clamp<steadyClock::duration>(until - steadyClock::now(), 1s, limit); };
    std::remove(dir_.at("pid").c_str());
    auto shown = std::async(std::launch::async, [this, text] { return zenityDialog(zenity_, "tovra", text); });
    auto step = [&](std::vector<std::string> args, steadyClock::duration limit, const char* what) {
      collected got = xdotool(std::move(args), within(limit));
      if (got.err) why = std::string(what) + ": " + got.err.text() + " " + got.stderrText;
      return got;
    };
    collected found = step({"search", "--sync", "--onlyvisible", "--name", "^tovra$"}, windowLimit,
                           "the dialog did not show");
    std::string window = found.stdoutText.substr(0, found.stdoutText.find('\n'));
    bool pressed = !found.err && !window.empty() &&
                   !step({"windowfocus", "--sync", window}, stepLimit, "the dialog did not take the focus").err;
    if (pressed) {
      // Typed into whatever has the focus, which the line above made the dialog ("--window"
      // would send synthetic events, which toolkits ignore).
      std::vector<std::string> args = {"key"};
      args.insert(args.end(), keys.begin(), keys.end());
      pressed = !step(args, stepLimit, "the keys could not be sent").err;
    }
    if (pressed && shown.wait_for(within(stepLimit)) == std::future_status::ready) return shown.get();
    if (pressed) why = "the dialog did not answer its keys in time";
    closeDialog();
    // A killed zenity ends its wrapper at once; the limit only keeps a broken kill from hanging.
    if (shown.wait_for(stepLimit) != std::future_status::ready) {
      why += "; the dialog could not be closed";
      closeDisplay();
      shown.wait();
    }
    return std::nullopt;
  }

  // Shows the dialog until one showing answers the keys, within `answerBudget`. Every showing
  // that had to be closed is said on standard error; none answering is a failure.
  consentAnswer answerWith(std::string_view text, const std::vector<std::string>& keys) {
    const auto until = steadyClock::now() + answerBudget;
    std::string why;
    for (int round = 1; !displayGone_ && steadyClock::now() + showingLeast <= until; ++round) {
      if (std::optional<consentAnswer> got = attempt(text, keys, until, why)) return *got;
      std::cerr << "note: dialog showing " << round << " closed: " << why << "\n";
    }
    ADD_FAILURE() << "no showing of the dialog answered its keys; the last: " << why;
    return answerNone;
  }

  testing::tempDir dir_;
  std::vector<std::string> paths_;
  childProcess xvfb_;
  bool started_ = false;
  bool displayGone_ = false;
  testing::envScope env_;
  std::string zenity_;
};

TEST_F(RealZenity, DontAllowIsTheDefaultAndAllowIsTheOther) {
  const std::string text = "Claude <b>bold</b> & \"quoted\" back\\slash \\n (a Node.js script)\n\nAllow it?";
  EXPECT_EQ(answerWith(text, {"Return"}), answerDeny);
  EXPECT_EQ(answerWith(text, {"Tab", "Return"}), answerAllow);
  // Shown as plain text: the toolkit never tried to read the text as markup.
  std::string stderrText = dir_.read("stderr");
  EXPECT_EQ(stderrText.find("markup"), std::string::npos) << stderrText;
}

TEST_F(RealZenity, NoDisplayMeansNoAnswer) {
  // A display that no server serves (a number far above those that X servers pick): zenity
  // ends with the same status as "Don't Allow", yet nobody was asked.
  env_.set("DISPLAY", ":65000");
  EXPECT_EQ(zenityDialog(zenity_, "tovra", "text"), answerNone);
}

}  // namespace
}  // namespace tovra

#endif  // __linux__
