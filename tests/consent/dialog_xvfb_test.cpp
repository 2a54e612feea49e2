// The Linux dialog for real: zenity on a virtual X display (Xvfb), its buttons pressed with
// xdotool. Skipped, saying why, where those programs are not installed.
#ifdef __linux__

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>

#include "base/files.h"
#include "base/process.h"
#include "consent/dialog.h"
#include "support/temp_dir.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;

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
    ProcessSetup setup;
    setup.Program = paths_[0];
    setup.Args = {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    setup.Stdout = StreamMode::pipe;
    ASSERT_FALSE(startProcess(setup, xvfb_));
    started_ = true;
    LineReader lines(xvfb_.stdoutFd());
    std::string number;
    ASSERT_TRUE(lines.next(number)) << "Xvfb did not start";
    const char* old = std::getenv("DISPLAY");
    if (old) savedDisplay_ = old;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);

    // The real zenity, with what it writes to standard error kept for the test.
    std::string last = dir_.at("last-stderr");
    zenity_ = dir_.write("zenity",
                         "#!/bin/sh\n'" + paths_[1] + "' \"$@\" 2>'" + last + "'\ncode=$?\ncat '" + last + "' >>'" +
                             dir_.at("stderr") + "'\ncat '" + last + "' >&2\nexit $code\n",
                         0755);
  }

  void TearDown() override {
    if (started_) {
      xvfb_.kill();
      xvfb_.wait();
    }
    if (savedDisplay_) ::setenv("DISPLAY", savedDisplay_->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }

  Collected xdotool(std::vector<std::string> args) {
    ProcessSetup setup;
    setup.Program = paths_[2];
    setup.Args = std::move(args);
    setup.Stderr = StreamMode::pipe;
    // A safety net for a dialog that never appears, not a measure of speed.
    return runCollect(setup, 120s);
  }

  // Shows the dialog, waits until it is on the screen and focused, presses the keys.
  consentAnswer answerWith(std::string_view text, std::vector<std::string> keys) {
    auto shown = std::async(std::launch::async, [&] { return zenityDialog(zenity_, "tovra", text); });
    Collected found = xdotool({"search", "--sync", "--onlyvisible", "--name", "^tovra$"});
    std::string window = found.Stdout.substr(0, found.Stdout.find('\n'));
    bool pressed = !found.Err && !window.empty() && !xdotool({"windowfocus", "--sync", window}).Err;
    if (pressed) {
      keys.insert(keys.begin(), "key");
      pressed = !xdotool(keys).Err;
    }
    if (!pressed) {
      // Without the display zenity ends, so the test ends rather than waits.
      xvfb_.kill();
      ADD_FAILURE() << "could not press the dialog's buttons: " << found.Err.text() << " " << found.Stderr;
    }
    return shown.get();
  }

  testing::TempDir dir_;
  std::vector<std::string> paths_;
  Process xvfb_;
  bool started_ = false;
  std::optional<std::string> savedDisplay_;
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
  ::setenv("DISPLAY", ":65000", 1);
  EXPECT_EQ(zenityDialog(zenity_, "tovra", "text"), answerNone);
}

}  // namespace
}  // namespace tovra

#endif  // __linux__
