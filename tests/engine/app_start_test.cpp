/*
 * Checks that an app is launched once however many threads or processes ask for it, with claim
 * files in a temporary folder as the state they share. The fixture writes small shell scripts to
 * act as apps; each run appends a line to a file, so launches are counted by what really ran and
 * not by what startApp returned. A claim is one line of text: the claiming process id, a stamp
 * and, once the app runs, the app's own process id. The fixture's tests mostly go through
 * appStarter, while the AppClaims tests call the claim functions directly on the temporary folder
 * itself.
 */
#include "engine/app_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "base/stamp.h"
#include "os/files.h"
#include "os/glob.h"
#include "os/process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tovra {
namespace {

using testing::logCapture;
using testing::tempDir;
using namespace std::chrono_literals;

// Waits (bounded) until the predicate holds; the thing waited for happens in another process.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The predicate is tried before the clock is looked at, so it runs at least once even with a
  // limit of zero.
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class AppStart : public ::testing::Test {
 protected:
  // An app that counts its starts in a file and then runs until told to stop (or at once).
  manifestOwner app(std::string_view id, bool quits = false) {
    // Appending makes a second launch visible as a second line. With exec the shell becomes the
    // sleep, so killing the started process id leaves no stray child behind.
    std::string script = "#!/bin/sh\necho started >> " + dir.at("starts-" + std::string(id)) + "\n" +
                         (quits ? "exit 3\n" : "exec sleep 30\n");
    manifestOwner o;
    o.ID = id;
    o.Name = "App " + std::string(id);
    o.Launch = launchRecord{dir.write("bin/" + std::string(id), script, 0755), {"--flag"}};
    return o;
  }
  int starts(std::string_view id) {
    std::string t = dir.read("starts-" + std::string(id));
    if (t == "<missing>") return 0;
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }
  // The fixture only names this folder and does not create it, so a test can tell whether startApp
  // did.
  std::string claims() { return dir.at("starting"); }
  // Runs before the members are destroyed, so the claim files can still be read here.
  void TearDown() override {
    // Stop the apps the tests started (their pids are in the claim files).
    for (const auto& f : glob(claims() + "/*")) {
      // dir.read takes a path relative to the temporary folder, so the root and its slash are cut
      // off: /tmp/x/starting/explorer becomes starting/explorer.
      std::string text = dir.read(f.substr(dir.path().size() + 1));
      std::istringstream in(text);
      std::string a, b, c;
      in >> a >> b >> c;
      // A claim with fewer than three fields has no app to stop, and std::stoi would throw on the
      // empty string.
      if (!c.empty()) ::kill(std::stoi(c), SIGKILL);
    }
  }
  tempDir dir;
};

TEST_F(AppStart, NotInstalledWithoutLaunchCommand) {
  appStarter s(claims());
  manifestOwner o;
  o.ID = "explorer";
  o.Name = "Vozudazo";
  EXPECT_EQ(s.startApp(o), std::make_pair(false, std::string("Vozudazo is not installed.")));
  // A launch record with an empty command gets the same answer as no record at all.
  o.Launch = launchRecord{"", {}};
  EXPECT_EQ(s.startApp(o).second, "Vozudazo is not installed.");
  // The refusal has to come before any claim is made, so not even the folder appears.
  EXPECT_FALSE(exists(claims()));
}

TEST_F(AppStart, OneLaunchForConcurrentCallsAndARecordedClaim) {
  logCapture log;
  appStarter s(claims());
  auto o = app("explorer");
  std::vector<std::thread> calls;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::pair<bool, std::string>> got(4);
  for (int i = 0; i < 4; i++) calls.emplace_back([&, i] { got[i] = s.startApp(o); });
  for (auto& t : calls) t.join();
  // Callers that did not launch the app themselves must also get success with an empty reason.
  for (const auto& g : got) EXPECT_EQ(g, std::make_pair(true, std::string()));
  // The script runs in its own process and may write its line after startApp has returned.
  ASSERT_TRUE(eventually([&] { return starts("explorer") == 1; }));
  EXPECT_EQ(log.count("started App explorer (pid "), 1);
  EXPECT_EQ(log.count(": " + o.Launch->Command + " --flag"), 1);

  std::string claim = dir.read("starting/explorer");
  std::istringstream in(claim);
  std::string pid, when, appPid;
  in >> pid >> when >> appPid;
  EXPECT_EQ(pid, std::to_string(getpid()));
  // A stamp such as 2026-01-01T00:00:00Z has 10 + 1 + 8 + 1 = 20 characters.
  EXPECT_EQ(when.size(), 20u);
  EXPECT_TRUE(processAlive(std::stoll(appPid)));
  // The claim's age still counts from the claim, not from the rewrite.
  fileTime mod;
  ASSERT_FALSE(modTime(claims() + "/explorer", mod));
  std::chrono::system_clock::time_point claimed;
  ASSERT_FALSE(parseStamp(when, claimed));
  // The stamp holds whole seconds while a file time can be finer, so both are cut to seconds
  // before comparing.
  EXPECT_EQ(std::chrono::time_point_cast<std::chrono::seconds>(mod), std::chrono::time_point_cast<std::chrono::seconds>(claimed));
}

TEST_F(AppStart, ClaimsOfOtherRouters) {
  auto now = std::chrono::system_clock::now();
  ASSERT_FALSE(mkdirAll(claims(), 0700));
  // A live router (this test's child) holds a fresh claim: no launch.
  childProcess other;
  processSetup setup;
  setup.program = "/bin/sleep";
  setup.args = {"30"};
  ASSERT_FALSE(startProcess(setup, other));
  // The claim is fresh because the file was just written, whatever its stamp says; the stale claim
  // below is likewise made old through its file time.
  dir.write("starting/explorer", std::to_string(other.pid()) + " 2026-01-01T00:00:00Z\n", 0600);
  {
    logCapture log;
    appStarter s(claims());
    // Waiting for another router's launch is reported as success, and the start count below stays
    // at 0.
    EXPECT_TRUE(s.startApp(app("explorer")).first);
    EXPECT_EQ(log.count("App explorer is being started by another router; waiting for it"), 1);
    EXPECT_EQ(starts("explorer"), 0);
  }
  other.kill();
  other.wait();

  // Our own process id as the only field counts as live.
  dir.write("starting/modeller", std::to_string(getpid()) + "\n", 0600);
  EXPECT_FALSE(claimStart(claims(), "modeller", now));

  // Stale claims: 121 seconds old, or a recorded app that has ended.
  dir.write("starting/old", std::to_string(getpid()) + " x\n", 0600);
  auto old = std::chrono::time_point_cast<std::chrono::nanoseconds>(now - 121s);
  ASSERT_FALSE(setFileTimes(claims() + "/old", old, old));
  // Age alone makes this claim stale: the process it names is this one and is alive.
  EXPECT_TRUE(claimStart(claims(), "old", now));
  EXPECT_EQ(dir.read("starting/old").substr(0, std::to_string(getpid()).size() + 1), std::to_string(getpid()) + " ");

  childProcess gone;
  ASSERT_FALSE(startProcess(setup, gone));
  int gonePid = gone.pid();
  gone.kill();
  // Without the wait the killed child would stay a zombie, and its process id would still exist.
  gone.wait();
  // The file is fresh and process 1 is running, so only the ended app in the third field can make
  // this claim stale.
  dir.write("starting/ended", "1 x " + std::to_string(gonePid) + "\n", 0600);
  EXPECT_TRUE(claimEnded(claims() + "/ended"));
  EXPECT_TRUE(claimStart(claims(), "ended", now));
}

TEST_F(AppStart, AppThatEndsEarlyIsStartedAgain) {
  logCapture log;
  appStarter s(claims());
  auto o = app("modeller", true);
  EXPECT_TRUE(s.startApp(o).first);
  ASSERT_TRUE(eventually([&] { return log.count("ended before its start was over (exit status 3); the next call starts it again") == 1; }));
  // Checked straight after the log line, so the claim must be gone by the time that line is
  // written; otherwise the next call could be held off.
  EXPECT_FALSE(exists(claims() + "/modeller"));
  EXPECT_TRUE(s.startApp(o).first);
  EXPECT_TRUE(eventually([&] { return starts("modeller") == 2; }));
}

TEST_F(AppStart, FailedLaunchReleasesTheClaim) {
  appStarter s(claims());
  manifestOwner o = app("explorer");
  // Mode 0644 has no execute bit, so the launch itself fails after the app was accepted as
  // installed.
  o.Launch->Command = dir.write("bin/not-a-program", "plain text", 0644);
  auto [ok, why] = s.startApp(o);
  EXPECT_FALSE(ok);
  EXPECT_THAT(why, ::testing::StartsWith("Could not start App explorer: "));
  EXPECT_FALSE(exists(claims() + "/explorer"));
}

// Routers that all find the same stale claim race to take it over: exactly one may start the
// app, however their steps interleave. Each thread stands for a router (the claim names the
// process, so a fresh claim of one thread is live to the others), many rounds over.
TEST(AppClaims, OneRouterTakesAStaleClaimOver) {
  tempDir dir;
  const std::string folder = dir.path();
  constexpr int routers = 8, rounds = 300;
  int doubled = 0;
  for (int round = 0; round < rounds; round++) {
    dir.write("explorer", "999999 2026-01-01T00:00:00Z\n", 0600);
    auto now = std::chrono::system_clock::now();
    auto old = std::chrono::time_point_cast<std::chrono::nanoseconds>(now - 121s);
    ASSERT_FALSE(setFileTimes(folder + "/explorer", old, old));
    std::atomic<int> ready{0}, won{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < routers; r++) {
      threads.emplace_back([&] {
        // Each thread reports in and then spins, so the claims begin as close together as possible
        // once the main thread sees all 8.
        ready++;
        while (!go.load()) std::this_thread::yield();
        if (claimStart(folder, "explorer", now)) won++;
      });
    }
    while (ready.load() < routers) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
    // Counts rounds without exactly one winner; the next check rules out zero, which leaves rounds
    // with several.
    if (won.load() != 1) doubled++;
    ASSERT_GE(won.load(), 1) << "nobody took the stale claim over";
    // The space belongs to the comparison: without it process 12 would also match a claim that
    // names 123.
    EXPECT_EQ(dir.read("explorer").substr(0, std::to_string(getpid()).size() + 1), std::to_string(getpid()) + " ");
    ASSERT_FALSE(removeFile(folder + "/explorer"));
  }
  EXPECT_EQ(doubled, 0) << "rounds of " << rounds << " in which more than one router would start the app";
  EXPECT_EQ(glob(folder + "/.*").size(), 0u) << "nothing is left aside";
}

TEST(AppClaims, RecordAndReleaseOnlyOwnMatchingClaims) {
  tempDir dir;
  std::string f = dir.path();
  std::string me = std::to_string(getpid());
  dir.write("a", "999999 x\n", 0600);
  // The claim names another process, so recording must leave its text untouched.
  recordStart(f, "a", 42);
  EXPECT_EQ(dir.read("a"), "999999 x\n");
  EXPECT_FALSE(releaseStart(f, "a", 0));
  dir.write("b", me + " x\n", 0600);
  // The claim is ours but holds no app yet, so releasing it for app 42 does not match.
  EXPECT_FALSE(releaseStart(f, "b", 42));
  recordStart(f, "b", 42);
  EXPECT_EQ(dir.read("b"), me + " x 42\n");
  // Once 42 is recorded, neither 0 nor 43 may release the claim; only the exact id removes the
  // file.
  EXPECT_FALSE(releaseStart(f, "b", 0));
  EXPECT_FALSE(releaseStart(f, "b", 43));
  EXPECT_TRUE(releaseStart(f, "b", 42));
  EXPECT_FALSE(exists(dir.at("b")));
}

}  // namespace
}  // namespace tovra
