/*
 * Checks how the engine's Java runtime, jar and descriptor are found, how its command line is
 * built, and how startSidecar() acts on what the started process prints. The lookup tests need
 * nothing but files under a temporary HOME and environment variables, which must be set before the
 * call under test because the lookups read them. StartTest goes further: it puts the engine double
 * in the place of the Java runtime, steers it through dev-engine.json, and reads back the
 * launch.json it leaves to learn its arguments and process id. Failed starts are also checked
 * through the log, where one line has to tell the error, the command, how the process ended and
 * its last output.
 */
#include "engine/launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/format.h"
#include "dev-engine/dev_engine.h"
#include "engine/sidecar_client.h"
#include "engine/sidecar_conn.h"
#include "json/json.h"
#include "os/files.h"
#include "support/env_scope.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tovra {
namespace {

using testing::envScope;

// A temporary user home with nothing of tovra's installed, and the engine's variables cleared.
class LaunchTest : public ::testing::Test {
 protected:
  // The three variables are cleared because a value inherited from the machine would win over the
  // files a test lays out under HOME.
  void SetUp() override {
    env.set("HOME", dir.path());
    env.unset("TOVRA_SIDECAR_HOME");
    env.unset("TOVRA_ENGINE_JAVA");
    env.unset("TOVRA_ENGINE_JAR");
  }
  std::string tools() const { return dir.at(".tovra/tools"); }
  std::string home() const { return dir.at(".tovra/sidecar"); }
  // Gives the file mode 0755, so that it can pass for a program in the lookups; a path that should
  // not count as a program is written with dir.write() and no mode.
  void executable(const std::string& relative) { dir.write(relative, "#!/bin/sh\nexit 0\n", 0755); }

  // Members are destroyed in reverse order, so env goes first and the folder that its variables
  // point into goes last.
  testing::tempDir dir;
  envScope env;
};

// The variable wins over the folder under HOME, and its value is taken without looking whether the
// folder exists. Set but empty counts the same as not set.
TEST_F(LaunchTest, SidecarHome) {
  EXPECT_EQ(sidecarHome(), dir.path() + "/.tovra/sidecar");
  env.set("TOVRA_SIDECAR_HOME", "/somewhere/else");
  EXPECT_EQ(sidecarHome(), "/somewhere/else");
  env.set("TOVRA_SIDECAR_HOME", "");
  EXPECT_EQ(sidecarHome(), dir.path() + "/.tovra/sidecar");
}

// Before a descriptor is written the error must be of the "does not exist" kind, which callers can
// tell from a file that is there but unreadable. In the table, text after the object or a syntax
// error in another member spoils the whole file even though "pipe" itself was fine, and of two
// "pipe" members the last one counts.
TEST_F(LaunchTest, DescriptorPipe) {
  std::string pipe;
  Error err = descriptorPipe(pipe);
  EXPECT_TRUE(err.notExist()) << err.text();
  struct testCase {
    std::string content;
    std::string pipe, err;
  } cases[] = {
      {"{\"pipe\":\"/tmp/x.sock\",\"pid\":1}", "/tmp/x.sock", ""},
      {"{\"pipe\":\"\"}", "", "unreadable descriptor"},
      {"{\"pid\":1}", "", "unreadable descriptor"},
      {"{\"pipe\":7}", "", "unreadable descriptor"},
      {"not json", "", "unreadable descriptor"},
      {"", "", "unreadable descriptor"},
      {"{\"pipe\":null}", "", "unreadable descriptor"},
      {"[\"pipe\"]", "", "unreadable descriptor"},
      {"{\"pipe\":\"/a.sock\"} x", "", "unreadable descriptor"},
      {"{\"pipe\":\"/a.sock\",\"engine\":[1,}", "", "unreadable descriptor"},
      {"{\"pipe\":\"\\/tmp\\/y.sock\"}", "/tmp/y.sock", ""},
      {"{\"pipe\":\"/a.sock\",\"pipe\":\"/b.sock\"}", "/b.sock", ""},
  };
  // The same pipe variable serves all cases on purpose. The first case leaves "/tmp/x.sock" in it
  // and the second expects "", so a failed read has to clear the result and not leave the old path
  // standing.
  for (const auto& c : cases) {
    dir.write(".tovra/sidecar/sidecar.json", c.content);
    err = descriptorPipe(pipe);
    EXPECT_EQ(err ? err.text() : "", c.err) << c.content;
    EXPECT_EQ(pipe, c.pipe) << c.content;
  }
}

TEST_F(LaunchTest, InstalledEngineFindsTheLastRuntimeAndThePlainJar) {
  // Points the search path at a folder that does not exist, or a Java installed on the test
  // machine would be found and change the result.
  env.set("PATH", dir.at("nowhere"));
  std::string java, jar;
  Error err = installedEngine(java, jar);
  EXPECT_EQ(err.text(), "tovra's engine is not installed on this machine (looked in " + tools() +
                            "). Install tovra Vozudazo or the modeller, or open one once to finish setting up");

  // Both runtimes match; jdk-21 is expected because it comes last in name order. It is written
  // first, so a lookup that went by the order of creation would give jdk-17 and fail.
  executable(".tovra/tools/jre/jdk-21/bin/java");
  executable(".tovra/tools/jre/jdk-17/bin/java");
  // Just the first word of this file names the version: the blanks before it and the words after
  // it must not end up in the folder name, which is core/7.2.0.
  dir.write(".tovra/tools/core/current", "  7.2.0 ignored words\n");
  // The names are chosen so that a missing rule shows. By name order alone engine-z-sources.jar
  // would win, so leaving out sources and javadoc is what makes engine-b.jar the answer, and
  // notes.txt must not count as a jar.
  for (const char* name : {"engine-a.jar", "engine-b.jar", "engine-z-sources.jar", "engine-z-javadoc.jar", "notes.txt"}) {
    dir.write(std::string(".tovra/tools/core/7.2.0/") + name, "jar");
  }
  // This name sorts after all the others, but it lies in a version folder that "current" does not
  // name, so it must not be looked at.
  dir.write(".tovra/tools/core/7.1.0/engine-zz.jar", "older version");
  ASSERT_FALSE(installedEngine(java, jar));
  EXPECT_EQ(java, tools() + "/jre/jdk-21/bin/java");
  EXPECT_EQ(jar, tools() + "/core/7.2.0/engine-b.jar");

  // The variables win, used without any test.
  env.set("TOVRA_ENGINE_JAVA", "/opt/other/java");
  env.set("TOVRA_ENGINE_JAR", "/opt/other/engine.jar");
  ASSERT_FALSE(installedEngine(java, jar));
  EXPECT_EQ(java, "/opt/other/java");
  EXPECT_EQ(jar, "/opt/other/engine.jar");
}

// Runtime and jar are looked up separately, so one may come from the search path and the other
// from a variable. The result is still all or nothing: without a jar the call fails and java stays
// empty, though bin/java was there to be found.
TEST_F(LaunchTest, InstalledEngineFallsBackToJavaOnThePath) {
  executable("bin/java");
  env.set("PATH", dir.at("bin"));
  std::string java, jar;
  // A version without a jar counts as not installed.
  dir.write(".tovra/tools/core/current", "7.2.0");
  dir.write(".tovra/tools/core/7.2.0/engine-sources.jar", "jar");
  EXPECT_TRUE(installedEngine(java, jar));
  EXPECT_EQ(java, "");

  env.set("TOVRA_ENGINE_JAR", "/opt/engine.jar");
  ASSERT_FALSE(installedEngine(java, jar));
  EXPECT_EQ(java, dir.at("bin/java"));
}

// The runtime is found by matching a pattern under the tools folder, so the home's own name must
// be taken literally. Read as a pattern, "we[ir]d*home" wants an i or an r right after "we", and
// the real name has "[" there, so the folder would not match itself and nothing would be found.
TEST_F(LaunchTest, InstalledEngineUnderAHomeWithPatternCharacters) {
  testing::tempDir other;
  std::string odd = other.at("we[ir]d*home");
  env.set("HOME", odd);
  env.set("PATH", dir.at("nowhere"));
  other.write("we[ir]d*home/.tovra/tools/jre/x/bin/java", "#!/bin/sh\n", 0755);
  other.write("we[ir]d*home/.tovra/tools/core/current", "1.0.0");
  other.write("we[ir]d*home/.tovra/tools/core/1.0.0/engine.jar", "jar");
  std::string java, jar;
  ASSERT_FALSE(installedEngine(java, jar));
  EXPECT_EQ(jar, odd + "/.tovra/tools/core/1.0.0/engine.jar");
}

// Either half is enough: a readable descriptor, or a runtime together with a jar. Writing "{}"
// over the descriptor takes the first half away again while the second is still missing, hence the
// false in the middle.
TEST_F(LaunchTest, EngineInstalled) {
  env.set("PATH", dir.at("nowhere"));
  EXPECT_FALSE(engineInstalled());
  dir.write(".tovra/sidecar/sidecar.json", "{\"pipe\":\"/tmp/dead.sock\"}");
  EXPECT_TRUE(engineInstalled());  // a descriptor is enough, even one naming a dead socket
  dir.write(".tovra/sidecar/sidecar.json", "{}");
  EXPECT_FALSE(engineInstalled());
  env.set("TOVRA_ENGINE_JAVA", "/opt/java");
  env.set("TOVRA_ENGINE_JAR", "/opt/engine.jar");
  EXPECT_TRUE(engineInstalled());
}

TEST_F(LaunchTest, EngineSearchLogsWhereItLookedWhenNotInstalled) {
  env.set("PATH", dir.at("nowhere"));
  // In the lines, {D} stands for the descriptor's path and {T} for the tools folder.
  struct testCase {
    // An empty descriptor, java or current means that the file is not written at all, which the
    // log line must tell apart from a file that is there but of no use. Jars go into core/7.2.0,
    // so current has to name that version for them to count.
    std::string descriptor, java, current;
    std::vector<std::string> jars;
    std::string line;  // empty: installed, nothing logged
  } cases[] = {
      {"", "", "", {},
       "engine not installed: no descriptor at {D}; no Java runtime (TOVRA_ENGINE_JAVA is not set, nothing matches "
       "{T}/jre/*/bin/java, no java on the search path); no engine jar (TOVRA_ENGINE_JAR is not set, and "
       "{T}/core/current names no version)"},
      {"{}", "jre/jdk-21/bin/java", "7.2.0\n", {"engine-sources.jar", "engine-javadoc.jar"},
       "engine not installed: descriptor {D} not usable (unreadable descriptor); Java runtime "
       "{T}/jre/jdk-21/bin/java (from the tools folder); no engine jar (TOVRA_ENGINE_JAR is not set, and "
       "{T}/core/7.2.0 holds no jar but sources or javadoc)"},
      {"", "", "7.2.0", {"engine.jar"},
       "engine not installed: no descriptor at {D}; no Java runtime (TOVRA_ENGINE_JAVA is not set, nothing matches "
       "{T}/jre/*/bin/java, no java on the search path); engine jar {T}/core/7.2.0/engine.jar (from the tools folder)"},
      {"", "jre/jdk-21/bin/java", "7.2.0", {"engine.jar"}, ""},
      {"{\"pipe\":\"/tmp/dead.sock\"}", "", "", {}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case gets a home folder of its own, user1, user2 and so on, so that files of an earlier
    // case cannot make a later one count as installed.
    const std::string user = format("user%d", ++n);
    env.set("HOME", dir.at(user));
    if (!c.descriptor.empty()) dir.write(user + "/.tovra/sidecar/sidecar.json", c.descriptor);
    if (!c.java.empty()) executable(user + "/.tovra/tools/" + c.java);
    if (!c.current.empty()) dir.write(user + "/.tovra/tools/core/current", c.current);
    for (const auto& jar : c.jars) dir.write(user + "/.tovra/tools/core/7.2.0/" + jar, "jar");
    std::string want = c.line;
    for (auto [mark, path] : {std::pair{"{D}", dir.at(user + "/.tovra/sidecar/sidecar.json")},
                              std::pair{"{T}", dir.at(user + "/.tovra/tools")}}) {
      // Both marks are three characters long, which is where the 3 comes from. The search starts
      // over after each replacement, since a line can hold {T} twice, and it ends because the
      // inserted paths do not contain the marks.
      for (size_t at; (at = want.find(mark)) != std::string::npos;) want.replace(at, 3, path);
    }

    testing::logCapture log;
    EXPECT_EQ(logEngineSearch(), want.empty());
    EXPECT_EQ(engineInstalled(), want.empty());
    // The log is read after both calls, so engineInstalled() must stay silent and
    // logEngineSearch() must write exactly one line. What stands before the first "] " is the
    // logger's own prefix and is cut off; when nothing was logged there is no such mark and the
    // text compared is empty.
    std::string text = log.text();
    size_t from = text.find("] ");
    EXPECT_EQ(from == std::string::npos ? "" : text.substr(from + 2), want.empty() ? "" : want + "\n");
  }

  // Where each part came from when its variable names it.
  env.set("TOVRA_ENGINE_JAVA", "/opt/java");
  env.set("TOVRA_ENGINE_JAR", "/opt/engine.jar");
  // HOME still points at the last case's folder, which has no tools, so both parts can come from
  // nothing but the variables. javaFrom and jarFrom then hold the name of the variable instead of
  // "the tools folder".
  engineSearch s = searchEngine();
  EXPECT_TRUE(s.installed());
  EXPECT_EQ(s.java + " " + s.javaFrom + ", " + s.jar + " " + s.jarFrom,
            "/opt/java TOVRA_ENGINE_JAVA, /opt/engine.jar TOVRA_ENGINE_JAR");
}

// A file counts as a whole or not at all: one member of the wrong type or out of range makes the
// result empty, even beside a good heapGb. heapGb must be there as a whole number of at least 1,
// while threads may be 0 but not negative. Unknown members are passed over, and a null list is the
// same as none.
TEST(StartConfig, FilesThatCountAndFilesThatDoNot) {
  auto c = parseStartConfig(
      "{\"heapGb\":4,\"jvmOptions\":[\"-Xss2m\"],\"threads\":2,\"engineOptions\":[\"--verbose\"],\"priority\":\"normal\","
      "\"unknown\":true}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->HeapGb, 4);
  EXPECT_EQ(c->JvmOptions, std::vector<std::string>{"-Xss2m"});
  EXPECT_EQ(c->Threads, 2);
  EXPECT_EQ(c->EngineOptions, std::vector<std::string>{"--verbose"});
  EXPECT_EQ(c->Priority, "normal");
  for (const char* absent : {"{\"heapGb\":0}", "{\"heapGb\":-1}", "{}", "{\"heapGb\":4,\"threads\":-1}", "not json",
                             "", "[4]", "null", "{\"heapGb\":\"4\"}", "{\"heapGb\":4.5}",
                             "{\"heapGb\":4,\"jvmOptions\":\"-Xss2m\"}", "{\"heapGb\":4,\"priority\":1}"}) {
    EXPECT_FALSE(parseStartConfig(absent)) << absent;
  }
  EXPECT_TRUE(parseStartConfig("{\"heapGb\":1,\"threads\":0,\"jvmOptions\":null}"));
}

// The order of the arguments matters, because Java takes options before the main class for itself
// and hands what follows the class to the program. So jvmOptions must come before the class and
// engineOptions after it. "-Dx=a b" stays one argument in spite of its blank, since the list is
// never split or joined.
TEST_F(LaunchTest, SidecarArgs) {
  env.set("TOVRA_SIDECAR_HOME", "/h");
  sidecarCommand plain = sidecarArgs("/e.jar", std::nullopt);
  EXPECT_EQ(plain.args, (std::vector<std::string>{"--enable-native-access=ALL-UNNAMED", "-Dstdout.encoding=UTF-8",
                                                  "-Dstderr.encoding=UTF-8", "-cp", "/e.jar",
                                                  "com.tovra.sidecar.Sidecar", "--home", "/h", "--require-signed"}));
  EXPECT_TRUE(plain.env.empty());

  startConfig c;
  c.HeapGb = 4;
  c.JvmOptions = {"-Xss2m", "-Dx=a b"};
  c.Threads = 2;
  c.EngineOptions = {"--verbose", "--log", "x"};
  sidecarCommand full = sidecarArgs("/e.jar", c);
  EXPECT_EQ(full.args, (std::vector<std::string>{"--enable-native-access=ALL-UNNAMED", "-Xmx4g", "-Xss2m", "-Dx=a b",
                                                 "-Dstdout.encoding=UTF-8", "-Dstderr.encoding=UTF-8", "-cp", "/e.jar",
                                                 "com.tovra.sidecar.Sidecar", "--home", "/h", "--require-signed",
                                                 "--verbose", "--log", "x"}));
  EXPECT_EQ(full.env, std::vector<std::string>{"TOVRA_ENGINE_THREADS=2"});
  // Zero threads means no limit was chosen, so the variable is left out altogether instead of
  // being passed as 0.
  c.Threads = 0;
  EXPECT_TRUE(sidecarArgs("/e.jar", c).env.empty());
}

// A version passes when it is exactly three groups of digits with dots between them. Empty groups,
// a sign, a suffix or even a blank at the end make it fail, so "1.2.3 " is not a release.
TEST(SignedBuild, ReleaseVersionsOnly) {
  EXPECT_TRUE(signedBuild());  // this build is 0.1.0
  for (const char* yes : {"0.1.0", "10.20.30", "0.0.0"}) EXPECT_TRUE(signedBuild(yes)) << yes;
  for (const char* no : {"0.1.0-dev", "0.1", "0.1.0.1", "", "a.b.c", "1..2", "1.2.", ".1.2", "1.2.3 ", "1.-2.3"}) {
    EXPECT_FALSE(signedBuild(no)) << no;
  }
}

TEST(StatusReader, Verdicts) {
  struct testCase {
    // A line is a status line when it begins exactly with the _sidecar key, and from then on it
    // always settles the start. An unknown status or a line cut off after the colon is therefore a
    // refusal with an empty reason, and is not skipped as noise. A "ready" whose pipe is not a
    // string still counts as ready, with an empty pipe.
    std::vector<std::string> lines;
    statusReader::outcome want;
    std::string text;  // the pipe, or the error's text
  } cases[] = {
      {{"{\"_sidecar\":\"ready\",\"pipe\":\"/s.sock\"}"}, statusReader::outcome::ready, "/s.sock"},
      {{"noise", "{\"_sidecar\":\"running\"}"}, statusReader::outcome::running, ""},
      {{"{\"_sidecar\":\"refused\",\"reason\":\"no licence\"}"}, statusReader::outcome::refused,
       "the engine service refused to start: no licence"},
      {{"{\"_sidecar\":\"stopping\"}"}, statusReader::outcome::refused, "the engine service refused to start: "},
      {{"{\"_sidecar\":"}, statusReader::outcome::refused, "the engine service refused to start: "},
      {{"{\"_sidecar\":\"ready\",\"pipe\":3}"}, statusReader::outcome::ready, ""},
      // Not status lines: a blank before the key, or another first key.
      {{"{ \"_sidecar\":\"ready\",\"pipe\":\"/s\"}"}, statusReader::outcome::none, ""},
      {{"{\"pipe\":\"/s\",\"_sidecar\":\"ready\"}"}, statusReader::outcome::none, ""},
  };
  for (const auto& c : cases) {
    statusReader r;
    statusReader::outcome got = statusReader::outcome::none;
    // Keeps the outcome of the last line alone; "noise" gives none and the next line overwrites
    // it.
    for (const auto& l : c.lines) got = r.line(l);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want)) << c.lines.back();
    if (got == statusReader::outcome::ready) {
      EXPECT_EQ(r.pipe(), c.text);
    }
    if (got == statusReader::outcome::refused) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  statusReader r;
  // Blank lines do not replace the remembered one, so the error quotes the third line from the
  // end. A reader that got no lines gives the same sentence with nothing after the colon.
  for (const char* l : {"starting", "Error: could not reserve the heap", "   ", ""}) r.line(l);
  EXPECT_EQ(r.endedEarly().text(), "the engine service stopped before it was ready: Error: could not reserve the heap");
  EXPECT_EQ(statusReader().endedEarly().text(), "the engine service stopped before it was ready: ");
}

// ---- starting the engine double as the Java runtime ----

// What the engine double wrote about how it was started.
json::Value launchRecord(const std::string& home) {
  std::string text;
  json::Value v;
  // Both calls give an error that is true on failure, and parsing is not tried when reading
  // failed. A missing file thus gives a null value, which tests use as the sign that no engine was
  // started.
  if (readFile(home + "/launch.json", text) || json::parse(text, v)) return json::Value();
  return v;
}

std::vector<std::string> strings(const json::Value* list) {
  std::vector<std::string> out;
  // A member that is absent arrives here as a null pointer and gives an empty list, so a
  // comparison fails with a readable difference and not with a crash.
  if (list) {
    for (const auto& v : list->items()) out.push_back(v.str());
  }
  return out;
}

// Runs real processes: the variable for the Java runtime names the engine double, which receives
// the same arguments Java would and records them. The jar just has to have a path, as the double
// is no Java and does not load it.
class StartTest : public LaunchTest {
 protected:
  void SetUp() override {
    // Has to come first, because the base class clears the two variables that are set below.
    LaunchTest::SetUp();
    env.set("TOVRA_ENGINE_JAVA", TOVRA_DEV_ENGINE_BIN);
    jar = dir.write("engine.jar", "not really a jar");
    env.set("TOVRA_ENGINE_JAR", jar);
  }
  // Engine doubles end by themselves when their home folder is removed with the test's folder.
  std::vector<int> started() {
    json::Value rec = launchRecord(home());
    std::vector<int> pids;
    // Empty when no engine has written its record yet. The record holds one pid, so the list has
    // one entry at most, and the number is taken as an integer without a check.
    if (const json::Value* pid = rec.isObject() ? rec.get("pid") : nullptr) pids.push_back(static_cast<int>(*pid->asInt64()));
    return pids;
  }
  // Must be written before the start it is meant for; it tells the double which status to report,
  // what to print and how long to wait.
  void settings(const std::string& json) { dir.write(".tovra/sidecar/dev-engine.json", json); }
  // Gives -1 when nothing was started, which callers can tell from a real process id by its sign.
  int startedPid() {
    auto pids = started();
    return pids.empty() ? -1 : pids[0];
  }
  std::string jar;
};

TEST_F(StartTest, ReadyWithStartSettings) {
  dir.write(".tovra/sidecar/start.json",
            "{\"heapGb\":4,\"threads\":2,\"priority\":\"normal\",\"jvmOptions\":[\"-Xss2m\"],\"engineOptions\":"
            "[\"--verbose\"]}");
  testing::logCapture log;
  std::string pipe;
  Error err = startSidecar(pipe);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(pipe, home() + "/sidecar.sock");

  json::Value rec = launchRecord(home());
  // Compares what the process really received with what sidecarArgs() builds from the same
  // start.json, so an argument lost or split on the way to the process shows up here. The heap
  // option stands at index 1, right behind the native access option.
  EXPECT_EQ(strings(rec.get("args")), sidecarArgs(jar, readStartConfig()).args);
  EXPECT_EQ(strings(rec.get("args"))[1], "-Xmx4g");
  EXPECT_EQ(rec.get("threads")->str(), "2");
  EXPECT_EQ(rec.get("mainClass")->str(), "com.tovra.sidecar.Sidecar");
  EXPECT_TRUE(rec.get("requireSigned")->boolean());
  errno = 0;
  // With priority "normal" the engine must keep the priority it inherits; who = 0 asks for the
  // test's own, so the check also holds when the tests themselves run at a lowered priority.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(startedPid())), ::getpriority(PRIO_PROCESS, 0));

  EXPECT_EQ(log.count("starting the engine service: " + std::string(TOVRA_DEV_ENGINE_BIN) +
                      " --enable-native-access=ALL-UNNAMED -Xmx4g -Xss2m -Dstdout.encoding=UTF-8"),
            1);
  EXPECT_EQ(log.count("engine service ready in "), 1);

  // The socket it reported answers the protocol.
  std::shared_ptr<byteStream> stream;
  ASSERT_FALSE(dialPipe(pipe, std::chrono::seconds(5), stream));
  auto conn = newSidecarConn(stream);
  std::string result;
  ASSERT_FALSE(conn->call({}, "handshake", handshakeParams(), nullptr, result));
  // The pid in the handshake result equals the one in launch.json, which proves that the socket
  // belongs to the process just started and not to another engine.
  EXPECT_NE(result.find("\"pid\":" + std::to_string(startedPid())), std::string::npos);
  conn->fail(errConnClosed);
}

// The third and fourth files do ask for "normal", but heapGb 0 and threads -1 make the whole file
// not count, so their priority is lost with the rest. The second file is good except that "Normal"
// is not the exact word. All five starts therefore end at nice value 10.
TEST_F(StartTest, PriorityIsLoweredUnlessExactlyNormal) {
  struct testCase {
    const char* startJSON;  // null: no file
  } cases[] = {{nullptr},
               {"{\"heapGb\":4,\"priority\":\"Normal\"}"},
               {"{\"heapGb\":0,\"threads\":2,\"priority\":\"normal\"}"},
               {"{\"heapGb\":4,\"threads\":-1,\"priority\":\"normal\"}"},
               {"not json"}};
  int n = 0;
  for (const auto& c : cases) {
    // A home of its own for each start, so that no start waits for the previous engine to end.
    std::string h = dir.at(format("home%d", ++n));
    env.set("TOVRA_SIDECAR_HOME", h);
    if (c.startJSON) dir.write(format("home%d/start.json", n), c.startJSON);
    std::string pipe;
    Error err = startSidecar(pipe);
    ASSERT_FALSE(err) << err.text();
    int pid = static_cast<int>(*launchRecord(h).get("pid")->asInt64());
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 10) << (c.startJSON ? c.startJSON : "no file");
    json::Value rec = launchRecord(h);
    EXPECT_EQ(rec.get("threads")->str(), "");
    bool hasHeap = false;
    for (const auto& a : strings(rec.get("args"))) hasHeap |= a.rfind("-Xmx", 0) == 0;
    // Only the file with "Normal" is accepted as a whole, so it alone brings a heap option. This
    // tells a file that was dropped from one that was read but gave no priority.
    EXPECT_EQ(hasHeap, c.startJSON && std::string(c.startJSON).find("\"Normal\"") != std::string::npos);
    ::kill(pid, SIGKILL);
  }
}

TEST_F(StartTest, RunningWaitsForTheOtherEnginesDescriptor) {
  // Another program's engine already serves this home: the new one says "running" and ends.
  dev::devEngine other(home());
  ASSERT_FALSE(other.start());
  std::string pipe;
  Error err = startSidecar(pipe);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(pipe, other.pipe());
}

TEST_F(StartTest, RunningThenTheDescriptorAppears) {
  // The double says "running" at once and writes its descriptor 600 ms later, so the start must
  // keep looking for the descriptor and not give up at the first miss.
  settings("{\"status\":\"running\",\"descriptorDelayMs\":600}");
  std::string pipe;
  Error err = startSidecar(pipe);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(pipe, home() + "/sidecar.sock");
}

TEST_F(StartTest, RunningButNoDescriptorInTime) {
  settings("{\"status\":\"running\",\"descriptorDelayMs\":600000}");
  std::string pipe;
  startLimits limits;
  // The descriptor would come after 600000 ms, ten minutes, so the 300 ms limit surely runs out
  // first and the test stays short.
  limits.otherReady = std::chrono::milliseconds(300);
  EXPECT_EQ(startSidecar(pipe, limits).text(), "the engine service another program started did not become ready");
}

// The engine's arguments without start settings, joined by blanks as the log writes them.
std::string plainCommand(const std::string& jar) {
  std::string out;
  // The blank is put in front of each argument but the first, so there is none at either end and
  // the text fits between the program's path and the semicolon of the log line.
  for (const auto& a : sidecarArgs(jar, std::nullopt).args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// The log line of a failed start: the error, the command, how the process ended, its last line.
std::string failureLine(const std::string& err, const std::string& jar, const std::string& ended,
                        const std::string& last) {
  // The last output line is quoted, so an engine that printed nothing still shows as a pair of
  // quotes and not as a line that seems cut off.
  return "engine service start failed (" + err + "): " + TOVRA_DEV_ENGINE_BIN + " " +
         plainCommand(jar) + "; " + ended + "; last output line " + quote(last);
}

TEST_F(StartTest, RefusalsAndEarlyEnds) {
  struct testCase {
    // The status line itself is not counted as output: the second case ends with an empty last
    // line although the double did report "refused". A line of blanks is passed over as well, so
    // the third case names the line before it, both in the error and in the log.
    std::string settings, want, ended, last;
  } cases[] = {
      {"{\"status\":\"refused\",\"reason\":\"this machine has no licence\",\"output\":[\"checking\"]}",
       "the engine service refused to start: this machine has no licence", "exit status 1", "checking"},
      {"{\"status\":\"refused\"}", "the engine service refused to start: ", "exit status 1", ""},
      {"{\"status\":\"exit\",\"exitCode\":7,\"output\":[\"starting\",\"Error: could not reserve 64 GB\",\"  \"]}",
       "the engine service stopped before it was ready: Error: could not reserve 64 GB", "exit status 7",
       "Error: could not reserve 64 GB"},
      {"{\"status\":\"exit\"}", "the engine service stopped before it was ready: ", "exit status 1", ""},
      // A line over the bound ends the reading like the end of the output; the process runs on.
      {"{\"status\":\"silent\",\"output\":[\"before\",\"" + std::string(maxOutputLine + 10, 'x') + "\"]}",
       "the engine service stopped before it was ready: before", "still running", "before"},
  };
  for (const auto& c : cases) {
    // Shortened because the settings of the last case hold a line longer than maxOutputLine.
    SCOPED_TRACE(c.settings.substr(0, 80));
    settings(c.settings);
    testing::logCapture log;
    std::string pipe;
    startLimits limits;
    // The log says "still running" for a process that has not ended within this limit. A slow
    // machine could turn "exit status 7" into that, so the cases that end by themselves get a full
    // minute, while the one that runs on keeps the default and does not hold up the test.
    if (c.ended != "still running") limits.ended = std::chrono::seconds(60);  // it ends by itself
    EXPECT_EQ(startSidecar(pipe, limits).text(), c.want);
    EXPECT_EQ(log.count(failureLine(c.want, jar, c.ended, c.last)), 1) << log.text();
  }
}

TEST_F(StartTest, NoStatusLineInTime) {
  // The double prints a line, never a status, and goes on running. The start then has to end by
  // its own limit, and the log must still give the line that came before.
  settings("{\"status\":\"silent\",\"output\":[\"loading the models\"]}");
  testing::logCapture log;
  std::string pipe;
  startLimits limits;
  // Long enough for a slow (sanitizer) build of the double to print its output line first.
  limits.ready = std::chrono::seconds(3);
  EXPECT_EQ(startSidecar(pipe, limits).text(), "the engine service did not start in time");
  EXPECT_EQ(log.count(failureLine("the engine service did not start in time", jar, "still running",
                                  "loading the models")),
            1)
      << log.text();
}

TEST_F(StartTest, NotInstalled) {
  // The runtime is still set, so this also shows that one missing part is enough, and that the
  // error comes back before any process is started.
  env.unset("TOVRA_ENGINE_JAR");
  std::string pipe;
  EXPECT_EQ(startSidecar(pipe).text(), "tovra's engine is not installed on this machine (looked in " + tools() +
                                           "). Install tovra Vozudazo or the modeller, or open one once to finish "
                                           "setting up");
}

TEST_F(StartTest, ProgramThatCannotStart) {
  // The variable is used without looking for the file, so the failure comes when the process is to
  // be started. The log says "not started" in place of an exit status.
  env.set("TOVRA_ENGINE_JAVA", dir.at("missing/java"));
  testing::logCapture log;
  std::string pipe;
  Error err = startSidecar(pipe);
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find("missing/java"), std::string::npos) << err.text();
  EXPECT_EQ(log.count("engine service start failed (" + err.text() + "): " + dir.at("missing/java") + " " +
                      plainCommand(jar) + "; not started; last output line \"\""),
            1)
      << log.text();
}

TEST_F(StartTest, FindOrStartUsesALiveDescriptorAndReplacesADeadOne) {
  {
    // The engine serves from within the test process and writes no launch.json, so a record could
    // come only from a process that findOrStartSidecar() started. Leaving the block ends this
    // engine but not its descriptor.
    dev::devEngine live(home());
    ASSERT_FALSE(live.start());
    std::shared_ptr<byteStream> stream;
    ASSERT_FALSE(findOrStartSidecar(stream));
    EXPECT_TRUE(launchRecord(home()).isNull());  // nothing was started
    stream->close();
  }
  // The engine above is gone, its descriptor names a dead socket.
  ASSERT_TRUE(exists(home() + "/sidecar.json"));
  std::shared_ptr<byteStream> stream;
  // The descriptor can be read but its socket takes no connection, so it must be treated like none
  // and a new engine started. The handshake below shows that the stream leads to that new engine.
  Error err = findOrStartSidecar(stream);
  ASSERT_FALSE(err) << err.text();
  EXPECT_GT(startedPid(), 0);
  auto conn = newSidecarConn(stream);
  std::string result;
  EXPECT_FALSE(conn->call({}, "handshake", handshakeParams(), nullptr, result));
  conn->fail(errConnClosed);
}

TEST_F(StartTest, TheRoutersClientStartsAndRestartsTheEngine) {
  auto client = defaultSidecar();
  json::Value params = json::Value::map();
  params.set("name", "tovra.agents");
  std::string result;
  Error err = client->call({}, "shared.get", params, nullptr, result);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result, "{\"name\":\"tovra.agents\",\"value\":null,\"version\":0}");
  // The new engine writes its own record over this one, so the pid has to be kept now to be
  // compared after the restart.
  int first = startedPid();

  // The engine process ends during a call.
  dir.write(".tovra/sidecar/control.json", "{\"answers\":{\"list_windows\":{\"exit\":true}}}");
  json::Value call = json::Value::map();
  // The same params serve for all the calls below; what changes is the control file, which the
  // running double follows without a restart.
  call.set("answerWithinMs", 40000).set("arguments", json::Value::object()).set("name", "list_windows");
  err = client->call({}, "tools.call", call, nullptr, result);
  EXPECT_EQ(err.text(), "The engine service stopped during the call. Call again.");

  // The next call starts a new one. While the old process is still ending its socket may yet
  // take a connection that then breaks: that call says it could not connect, and the one after
  // it starts the new engine.
  dir.write(".tovra/sidecar/control.json", "{}");
  err = client->call({}, "tools.call", call, nullptr, result);
  if (err && err.text().rfind("Could not connect to the tovra engine service: ", 0) == 0) {
    err = client->call({}, "tools.call", call, nullptr, result);
  }
  ASSERT_FALSE(err) << err.text();
  EXPECT_NE(startedPid(), first);
  EXPECT_NE(result.find("No tovra windows"), std::string::npos);
}

TEST(AwaitDescriptor, GivesUpAfterItsTime) {
  testing::tempDir dir;
  envScope env;
  env.set("TOVRA_SIDECAR_HOME", dir.path());
  // A descriptor that names a dead socket is enough for engineInstalled() but not here: waiting
  // ends when the engine can be reached, so this file must not end it early.
  dir.write("sidecar.json", "{\"pipe\":\"" + dir.at("dead.sock") + "\"}");
  std::string pipe;
  EXPECT_EQ(awaitDescriptor(std::chrono::milliseconds(100), pipe).text(),
            "the engine service another program started did not become ready");
}

}  // namespace
}  // namespace tovra
