/*
 * Checks how the program that calls the router is identified, named, labelled and compared with
 * another. Table tests cover the text helpers first, then come the label, equality and JSON form
 * of the agentInfo record. The last tests join these in walkProcessChain, which climbs from a pid
 * through its parents until it meets a program that is not a mere launcher. They run on
 * fakeSystem, an in-memory process table and signer lookup, so the results do not depend on the
 * machine's own processes. Brace lists of agentInfo give path, name, publisher, script and
 * runtime, in that order.
 */
#include "consent/agent.h"

#include <gtest/gtest.h>

#include <map>

namespace tovra {
namespace {

// The test is on the last path part, split at either slash, ignoring case and without a known
// script or program extension: /usr/local/bin/NPX.CMD is compared as npx. An unknown extension
// stays, so npx.tar does not match.
TEST(Agent, IsPassThrough) {
  struct testCase {
    std::string program;
    bool want;
  } cases[] = {
      {"/usr/local/bin/NPX.CMD", true},
      {"npx-cli.js", true},
      {"/opt/homebrew/bin/uvx", true},
      {"/bin/zsh", true},
      {"C:\\Windows\\System32\\cmd.exe", true},
      {"/usr/lib/node_modules/npm/bin/npm-cli.mjs", true},
      {"pipx.py", true},
      {"node", false},
      {"bash.sh", false},  // .sh is not one of the removed extensions
      {"python", false},
      {"npx.tar", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPassThrough(c.program), c.want) << c.program;
}

// An empty answer means the program is not treated as a script runtime. Version digits are
// accepted after python3 and pypy3, even a bare trailing dot, but python2.7 and nodejs are not
// recognised.
TEST(Agent, ScriptRuntime) {
  struct testCase {
    std::string program, want;
  } cases[] = {
      {"/usr/bin/python3.12", "Python"},
      {"C:\\Python\\Python.exe", "Python"},
      {"/opt/pypy3.10", "Python"},
      {"/usr/local/bin/node", "Node.js"},
      {"NODE.EXE", "Node.js"},
      {"/usr/bin/nodejs", ""},
      {"/usr/bin/java", "Java"},
      {"javaw.exe", "Java"},
      {"/home/u/.bun/bin/bun", "Bun"},
      {"deno", "Deno"},
      {"ruby", "Ruby"},
      {"perl", "Perl"},
      {"php", "PHP"},
      {"python3.", "Python"},
      {"python2.7", ""},
      {"/usr/bin/zsh", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scriptRuntime(c.program), c.want) << c.program;
}

// The script is the first word that is neither an option nor an option's value, which needs a list
// of value-taking options per runtime: --require hook.js server.js gives server.js. A flag that
// carries code ends the search with an empty answer, as does an empty word. Modules come back as
// "-m name" whether or not a space followed the flag, so both spellings compare equal later.
TEST(Agent, ScriptOf) {
  struct testCase {
    std::string program;
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {"node", {"--require", "hook.js", "server.js"}, "server.js"},
      {"node", {"-e", "console.log(1)"}, ""},
      {"node", {"--inspect", "-p", "1+1"}, ""},
      {"node", {"", "server.js"}, ""},
      {"node", {"--title=x", "server.js"}, "server.js"},  // name=value is one word, skipped
      {"node", {"--title", "x", "server.js", "--port", "1"}, "server.js"},
      {"node", {"--inspect"}, ""},
      {"node", {}, ""},
      {"python3", {"-m", "pkg"}, "-m pkg"},
      {"python3", {"-mpkg"}, "-m pkg"},
      {"python3", {"-m"}, ""},
      {"python3", {"-u", "-W", "ignore", "/srv/tools/server.py"}, "/srv/tools/server.py"},
      {"python3", {"-c", "print(1)"}, ""},
      {"/usr/bin/java", {"-cp", "lib", "-jar", "app.jar"}, "app.jar"},
      {"java", {"--module", "org.x/org.x.Main"}, "org.x/org.x.Main"},
      {"java", {"-jar"}, ""},
      {"java", {"-Xmx1g", "Main"}, "Main"},
      {"deno", {"run", "--config", "c.json", "serve.ts"}, "serve.ts"},
      {"deno", {"eval", "1"}, ""},
      {"deno", {"x", "run"}, "x"},
      {"bun", {"x", "pkg"}, "-m bunx"},
      {"bun", {"run", "x"}, "x"},  // "x" only means bunx as the first word
      {"bun", {"-e", "1"}, ""},
      {"ruby", {"-e", "puts 1"}, ""},
      {"perl", {"-E", "say 1"}, ""},
      {"php", {"-r", "echo 1;"}, ""},
      {"php", {"-m", "server.php"}, "server.php"},  // "-m" means a module only for Python
      {"node", {"-m", "server.js"}, "server.js"},
  };
  for (const auto& c : cases) {
    std::string words;
    // The brackets show word boundaries in a failure message, so an empty word appears as []
    // instead of vanishing.
    for (const auto& w : c.words) words += "[" + w + "]";
    EXPECT_EQ(scriptOf(c.program, c.words), c.want) << c.program << " " << words;
  }
}

// A client name that is not blank wins, trimmed. Otherwise a module gives its own name, and a path
// gives the package after its last node_modules, two parts long when scoped:
// /x/node_modules/a/node_modules/b/index.js gives b. Failing that, the file name is used, and a
// path with no name in it falls back to the runtime's name.
TEST(Agent, ScriptName) {
  struct testCase {
    std::string client, script, runtime, want;
  } cases[] = {
      {"", "/a/node_modules/@scope/pkg/dist/index.js", "Node.js", "@scope/pkg"},
      {"", "/a/node_modules/pkg/index.js", "Node.js", "pkg"},
      {"", "/a/NODE_MODULES/pkg/index.js", "Node.js", "pkg"},
      {"", "/x/node_modules/a/node_modules/b/index.js", "Node.js", "b"},
      {"", "/a/node_modules/@scope", "Node.js", "@scope"},
      {"", "/srv/tools/server.py", "Python", "server.py"},
      {"", "C:\\tools\\server.py", "Python", "server.py"},
      {"", "/a/node_modules", "Node.js", "node_modules"},
      {"", "", "Python", "A Python script"},
      {"", "//", "Python", "A Python script"},
      {"", "-m pkg.server", "Python", "pkg.server"},
      {"  ", "/srv/x.py", "Python", "x.py"},
      {"Claude Desktop", "/a/node_modules/pkg/index.js", "Node.js", "Claude Desktop"},
      {" Cursor ", "-m x", "Python", "Cursor"},
  };
  for (const auto& c : cases) EXPECT_EQ(scriptName(c.client, c.script, c.runtime), c.want) << c.script;
}

// The nearest .app folder above the path wins, so a helper app nested in another is named as
// itself. Both answers are empty when there is no such folder.
TEST(Agent, AppBundleAndDisplayName) {
  struct testCase {
    std::string path, bundle, display;
  } cases[] = {
      {"/Applications/Foo.app/Contents/MacOS/Foo", "/Applications/Foo.app", "Foo"},
      {"/Applications/Foo.app/Contents/Frameworks/Foo Worker.app/Contents/MacOS/Foo Worker",
       "/Applications/Foo.app/Contents/Frameworks/Foo Worker.app", "Foo Worker"},
      {"/Applications/Foo.app", "", ""},  // the path itself is not above itself
      {"/usr/local/bin/node", "", ""},
      {"/Applications/Foo.APP/Contents/MacOS/Foo", "", ""},  // lower-case ".app" only
      {"Rel.app/Contents/MacOS/Rel", "Rel.app", "Rel"},
      {"node", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appBundle(c.path), c.bundle) << c.path;
    EXPECT_EQ(displayNameOf(c.path), c.display) << c.path;
  }
}

// The client's name is only a hint and is not returned itself. Inside a bundle the bundle's name
// is used, unless the client's name contains the executable's name ignoring case: electron-app
// picks Electron where an empty client gives Claude. Outside a bundle the answer is the file name
// without its extension.
TEST(Agent, AppName) {
  struct testCase {
    std::string path, client, want;
  } cases[] = {
      {"/Applications/Foo.app/Contents/MacOS/Foo", "the FOO client", "Foo"},
      {"/Applications/Foo.app/Contents/MacOS/Foo", "", "Foo"},
      {"/Applications/Foo.app/Contents/Frameworks/Foo Worker.app/Contents/MacOS/Foo Worker", "Bar",
       "Foo Worker"},
      {"/Applications/Claude.app/Contents/MacOS/Electron", "", "Claude"},
      {"/Applications/Claude.app/Contents/MacOS/Electron", "electron-app", "Electron"},
      {"/Applications/Claude.app", "", "Claude"},  // a bundle found by bundledApp
      {"/usr/local/bin/codex", "codex-mcp-client", "codex"},
      {"/usr/local/bin/codex", "Other", "codex"},
      {"C:\\Program Files\\Zed\\zed.exe", "", "zed"},
      {"/opt/x/tool.v2", "", "tool"},  // the extension goes, whatever it is
  };
  for (const auto& c : cases) EXPECT_EQ(appName(c.path, c.client), c.want) << c.path << " / " << c.client;
}

// A signature from one of these publishers tells who made the runtime and nothing about the script
// it runs, which is why bundledApp below does not accept it as an app's signature.
TEST(Agent, IsRuntimeMaker) {
  struct testCase {
    std::string publisher;
    bool want;
  } cases[] = {
      {"Node.js Foundation", true},
      {"OpenJS Foundation", true},
      {"Python Software Foundation", true},
      {"Oracle America, Inc.", true},
      {"Microsoft Corporation", true},
      {"Oven", true},
      {"Anthropic PBC", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRuntimeMaker(c.publisher), c.want) << c.publisher;
}

// Paths are compared by whole parts after resolving "..", so /A.appx is not in /A.app and
// /A.app/../B.app/x.js counts as /B.app/x.js. A folder is not within itself.
TEST(Agent, Within) {
  struct testCase {
    std::string path, folder;
    bool want;
  } cases[] = {
      {"/A.app/Contents/x.js", "/A.app", true},
      {"/A.app/Contents/x.js", "/A.app/", true},
      {"/A.app", "/A.app", false},
      {"/A.app/..", "/A.app", false},
      {"/A.app/../B.app/x.js", "/A.app", false},
      {"/A.appx/x.js", "/A.app", false},
      {"/B/x.js", "/A", false},
      {"/x.js", "/", true},
      {"rel/x.js", "/A", false},  // no relative path between a relative and an absolute one
      {"rel/x.js", "rel", true},
      {"x.js", ".", true},
      {"../x.js", ".", false},
      {"../a/b", "../a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(within(c.path, c.folder), c.want) << c.path << " in " << c.folder;
}

TEST(Agent, Label) {
  agentInfo script{"/usr/bin/node", "server.js", "", "/srv/server.js", "Node.js"};
  EXPECT_EQ(label(script), "server.js (a Node.js script, not signed by a publisher)");
  agentInfo unsignedApp{"/usr/local/bin/codex", "codex", "", "", ""};
  EXPECT_EQ(label(unsignedApp), "codex (not signed by a publisher)");
  // The publisher equals the name when case is ignored, so the label does not repeat it.
  agentInfo named{"/Applications/Cursor.app", "cursor", "CURSOR", "", ""};
  EXPECT_EQ(label(named), "cursor");
  agentInfo signedApp{"/Applications/Claude.app", "Claude", "Anthropic PBC", "", ""};
  EXPECT_EQ(label(signedApp), "Claude (Anthropic PBC)");
  agentInfo unknown;
  unknown.Name = std::string(unknownProgram);
  EXPECT_EQ(label(unknown), "An unknown program (not signed by a publisher)");
}

// The rule is chosen by kind, in this order: script against app, script text for two scripts, then
// publisher and name for signed apps, and the path alone for unsigned ones. A non-empty Script is
// what makes a record a script; Runtime does not count.
TEST(Agent, Same) {
  agentInfo script{"/usr/bin/node", "server.js", "", "/srv/server.js", "Node.js"};
  agentInfo app{"/usr/bin/node", "server.js", "", "", "Node.js"};
  // A script and an app are never the same, even with every other field equal.
  EXPECT_FALSE(same(script, app));
  EXPECT_FALSE(same(app, script));
  // Scripts: the script text alone, whichever runtime runs it.
  agentInfo otherRuntime{"/opt/node22/bin/node", "Other", "", "/srv/server.js", "Bun"};
  EXPECT_TRUE(same(script, otherRuntime));
  agentInfo otherScript = script;
  // Script text is compared with its case, unlike the name of a signed app.
  otherScript.Script = "/srv/Server.js";
  EXPECT_FALSE(same(script, otherScript));
  // Signed apps: publisher exactly, name ignoring case, wherever they are installed.
  agentInfo a{"/Applications/Foo.app", "Foo", "Foo Ltd", "", ""};
  agentInfo b{"/Users/u/Applications/Foo.app", "FOO", "Foo Ltd", "", ""};
  EXPECT_TRUE(same(a, b));
  agentInfo otherPublisher = b;
  otherPublisher.Publisher = "foo ltd";
  EXPECT_FALSE(same(a, otherPublisher));
  agentInfo otherName = b;
  otherName.Name = "Bar";
  EXPECT_FALSE(same(a, otherName));
  // Unsigned apps: the same path, byte for byte.
  agentInfo u1{"/usr/local/bin/codex", "codex", "", "", ""};
  agentInfo u2{"/opt/bin/codex", "codex", "", "", ""};
  EXPECT_FALSE(same(u1, u2));
  u2.Path = u1.Path;
  // The path now matches, so a different name must not matter: for an unsigned app the name is not
  // part of the comparison.
  u2.Name = "Different";
  EXPECT_TRUE(same(u1, u2));
  // A signed app and an unsigned one at the same path are different apps.
  agentInfo signedAtPath = u1;
  signedAtPath.Publisher = "Codex Inc";
  EXPECT_FALSE(same(u1, signedAtPath));
}

// Empty publisher, script and runtime are left out of the object, and angle brackets are escaped.
// An Error that tests false means success, so ASSERT_FALSE below checks that parsing and reading
// worked.
TEST(Agent, JSONForm) {
  agentInfo app{"/Applications/Foo.app", "Foo", "", "", ""};
  EXPECT_EQ(json::encode(agentJSON(app)), R"({"path":"/Applications/Foo.app","name":"Foo"})");
  agentInfo script{"/usr/bin/node", "a<b", "", "/srv/s.js", "Node.js"};
  EXPECT_EQ(json::encode(agentJSON(script)),
            R"({"path":"/usr/bin/node","name":"a\u003cb","script":"/srv/s.js","runtime":"Node.js"})");
  // Five different values, so two members swapped on either side would break the round trip.
  agentInfo full{"p", "n", "pub", "s", "r"};
  json::Value v;
  ASSERT_FALSE(json::parse(json::encode(agentJSON(full)), v));
  agentInfo back;
  ASSERT_FALSE(readAgentMembers(v, back));
  EXPECT_EQ(back, full);
  // A member of the wrong type is an error; it is not skipped or converted.
  ASSERT_FALSE(json::parse(R"({"path":1})", v));
  EXPECT_TRUE(readAgentMembers(v, back));
}

// A lookup that answers from a table and counts its questions.
struct fakeSigner {
  // Publisher by exact path. A path with no row gives an empty publisher, the same answer as for
  // an unsigned program.
  std::map<std::string, std::string> signers;
  std::vector<std::string> asked;
  // The returned lookup holds a pointer to this object, so the object must outlive it and must not
  // be moved meanwhile. In return, later changes to signers are seen by lookups already handed
  // out.
  publisherLookup fn() {
    return [this](std::string_view path) {
      asked.emplace_back(path);
      auto it = signers.find(std::string(path));
      return it == signers.end() ? std::string() : it->second;
    };
  }
};

// A runtime shipped inside an app stands for that app only if three things hold: a bundle folder
// lies close enough above it, the script is in the same bundle, and the signer is neither empty
// nor a runtime's maker. If one fails, the first part of the answer is empty.
TEST(Agent, BundledApp) {
  const std::string node = "/Applications/Foo.app/Contents/Resources/node/bin/node";
  fakeSigner signer;
  signer.signers[node] = "Foo Ltd";
  auto [app, publisher] = bundledApp(node, "/Applications/Foo.app/Contents/Resources/app/server.js", signer.fn());
  EXPECT_EQ(app, "/Applications/Foo.app");
  EXPECT_EQ(publisher, "Foo Ltd");

  // The script lies outside the bundle, is relative, or is missing: a plain runtime.
  EXPECT_EQ(bundledApp(node, "/Users/u/server.js", signer.fn()).first, "");
  EXPECT_EQ(bundledApp(node, "server.js", signer.fn()).first, "");
  EXPECT_EQ(bundledApp(node, "", signer.fn()).first, "");
  EXPECT_EQ(bundledApp(node, "-m pkg", signer.fn()).first, "");

  // Signed by a runtime's maker, or by nobody: a plain runtime.
  signer.signers[node] = "Node.js Foundation";
  EXPECT_EQ(bundledApp(node, "/Applications/Foo.app/Contents/x.js", signer.fn()).first, "");
  signer.signers[node] = "";
  EXPECT_EQ(bundledApp(node, "/Applications/Foo.app/Contents/x.js", signer.fn()).first, "");

  // Only six folders above the runtime are examined.
  const std::string deep = "/Applications/Foo.app/a/b/c/d/e/f/node";
  signer.signers[deep] = "Foo Ltd";
  EXPECT_EQ(bundledApp(deep, "/Applications/Foo.app/x.js", signer.fn()).first, "");
  const std::string five = "/Applications/Foo.app/a/b/c/d/e/node";
  signer.signers[five] = "Foo Ltd";
  EXPECT_EQ(bundledApp(five, "/Applications/Foo.app/x.js", signer.fn()).first, "/Applications/Foo.app");

  // The bundle folder's name is compared ignoring case; the script must be inside it.
  const std::string upper = "/Apps/Foo.APP/bin/node";
  signer.signers[upper] = "Foo Ltd";
  EXPECT_EQ(bundledApp(upper, "/Apps/Foo.APP/srv.js", signer.fn()).first, "/Apps/Foo.APP");
}

// A process table for the walk: pid -> parent, executable and command line.
struct fakeProcess {
  int parent;
  std::string program;
  std::vector<std::string> words;  // empty: the command line cannot be read
};

// Stands in for the operating system during a walk. The readers point back into this object, so it
// must stay alive and in place while they are used; each test case builds its own, which also
// starts infoCalls at zero.
struct fakeSystem {
  std::map<int, fakeProcess> table;
  fakeSigner signer;
  // Counts the attempts to read a process, failed ones included, so that a test can check how far
  // a walk went.
  int infoCalls = 0;

  processReaders readers() {
    processReaders r;
    // The outputs are written only on success. A pid without a row fails, which is how the tests
    // below make a parent unreadable.
    r.info = [this](int pid, int& parent, std::string& program) -> Error {
      infoCalls++;
      auto it = table.find(pid);
      if (it == table.end()) return Error("no such process");
      parent = it->second.parent;
      program = it->second.program;
      return {};
    };
    r.args = [this](int pid, std::vector<std::string>& words) -> Error {
      auto it = table.find(pid);
      // Empty words fail here while info still succeeds, so a process can have a known program and
      // an unreadable command line.
      if (it == table.end() || it->second.words.empty()) return Error("unreadable");
      words = it->second.words;
      return {};
    };
    r.publisher = signer.fn();
    return r;
  }
};

// The shell at 100 is passed over and its parent 90 is the answer. Path stays the executable's
// full path, not the bundle folder, while the name comes from the bundle.
TEST(Agent, WalkPassesOverShellsToTheApp) {
  fakeSystem sys;
  sys.table[100] = {90, "/bin/zsh", {"-zsh"}};
  sys.table[90] = {1, "/Applications/Foo.app/Contents/MacOS/Foo", {"/Applications/Foo.app/Contents/MacOS/Foo"}};
  sys.signer.signers["/Applications/Foo.app/Contents/MacOS/Foo"] = "Foo Ltd";
  agentInfo got = walkProcessChain("foo-client", 100, sys.readers());
  EXPECT_EQ(got, (agentInfo{"/Applications/Foo.app/Contents/MacOS/Foo", "Foo", "Foo Ltd", "", ""}));
}

// A runtime is judged by the script it runs. In the npx case, node at 10 runs npx-cli.js and is
// passed over, the shell at 9 is too, and python at 8 with -m agent.main is the answer. When no
// script can be named, Script still gets a text holding the runtime's path, so the record counts
// as a script and different runtimes stay apart in same().
TEST(Agent, WalkFindsScripts) {
  struct testCase {
    std::string what;
    std::map<int, fakeProcess> table;
    std::string client;
    agentInfo want;
  } cases[] = {
      {"node running a script",
       {{10, {9, "/usr/local/bin/node", {"node", "--require", "hook.js", "/srv/mcp/server.js"}}},
        {9, {1, "/Applications/X.app/Contents/MacOS/X", {"X"}}}},
       "",
       {"/usr/local/bin/node", "server.js", "", "/srv/mcp/server.js", "Node.js"}},
      {"the client's own name wins",
       {{10, {1, "/usr/local/bin/node", {"node", "/srv/mcp/server.js"}}}},
       "My Agent",
       {"/usr/local/bin/node", "My Agent", "", "/srv/mcp/server.js", "Node.js"}},
      {"npx is passed over, as a program and as a script",
       {{10, {9, "/usr/local/bin/node", {"node", "/usr/lib/node_modules/npm/bin/npx-cli.js", "x"}}},
        {9, {8, "/bin/sh", {"sh"}}},
        {8, {1, "/usr/bin/python3.12", {"python3", "-m", "agent.main"}}}},
       "",
       {"/usr/bin/python3.12", "agent.main", "", "-m agent.main", "Python"}},
      {"bun x is passed over",
       {{10, {9, "/home/u/.bun/bin/bun", {"bun", "x", "pkg"}}},
        {9, {1, "/usr/local/bin/agent", {"agent"}}}},
       "",
       {"/usr/local/bin/agent", "agent", "", "", ""}},
      {"a runtime with only its program on the command line",
       {{10, {1, "/usr/local/bin/node", {"node"}}}},
       "",
       {"/usr/local/bin/node", "node (a script tovra could not identify)", "",
        "/usr/local/bin/node (a script tovra could not identify)", "Node.js"}},
      {"a runtime whose command line cannot be read",
       {{10, {1, "/usr/local/bin/node", {}}}},
       "",
       {"/usr/local/bin/node", "node (a script tovra could not identify)", "",
        "/usr/local/bin/node (a script tovra could not identify)", "Node.js"}},
      {"a runtime given code on its command line",
       {{10, {1, "/usr/local/bin/node", {"node", "-e", "require('x')"}}}},
       "",
       {"/usr/local/bin/node", "node (code given on its command line)", "",
        "/usr/local/bin/node (code given on its command line)", "Node.js"}},
  };
  for (auto& c : cases) {
    fakeSystem sys;
    sys.table = c.table;
    EXPECT_EQ(walkProcessChain(c.client, 10, sys.readers()), c.want) << c.what;
  }
}

// The answer's path is the bundle folder, with Script and Runtime empty, so same() treats it as a
// signed app. That path also shows that the walk stopped at 10, since process 9 would have given
// the path of its executable.
TEST(Agent, WalkNamesABundledRuntimeAsItsApp) {
  const std::string node = "/Applications/Foo.app/Contents/Resources/node";
  const std::string script = "/Applications/Foo.app/Contents/Resources/app/mcp.js";
  fakeSystem sys;
  sys.table[10] = {9, node, {node, script}};
  sys.table[9] = {1, "/Applications/Foo.app/Contents/MacOS/Foo", {"Foo"}};
  sys.signer.signers[node] = "Foo Ltd";
  EXPECT_EQ(walkProcessChain("", 10, sys.readers()), (agentInfo{"/Applications/Foo.app", "Foo", "Foo Ltd", "", ""}));

  // The same node signed by a runtime's maker is a plain runtime running a script.
  sys.signer.signers[node] = "OpenJS Foundation";
  // The publisher is left empty although the runtime is signed, because that signer did not make
  // the script.
  EXPECT_EQ(walkProcessChain("", 10, sys.readers()), (agentInfo{node, "mcp.js", "", script, "Node.js"}));
}

// Covers walks that meet no acceptable caller. The usual fallback is the router's direct parent,
// the pid the walk started from, even though it was passed over.
TEST(Agent, WalkFallsBack) {
  {
    // Eight pass-through programs: the router's direct parent is the caller.
    fakeSystem sys;
    // Pids 20 down to 11 alternate between env (even) and bash (odd), which is more launchers than
    // the walk examines. Foo at 10 is out of reach, and the start, 20, is env.
    for (int pid = 20; pid > 10; pid--) sys.table[pid] = {pid - 1, pid % 2 ? "/bin/bash" : "/usr/bin/env", {"sh"}};
    sys.table[10] = {1, "/Applications/Foo.app/Contents/MacOS/Foo", {"Foo"}};
    sys.signer.signers["/usr/bin/env"] = "";
    agentInfo got = walkProcessChain("", 20, sys.readers());
    EXPECT_EQ(got, (agentInfo{"/usr/bin/env", "env", "", "", ""}));
    // The walk reads 20 down to 13 and then stops. The count also shows that the fallback reuses
    // what was read of the direct parent in the first step.
    EXPECT_EQ(sys.infoCalls, 8);
  }
  {
    // The chain ends (pid 1) after shells only: again the direct parent.
    fakeSystem sys;
    sys.table[10] = {5, "/bin/bash", {"bash"}};
    // The parent is 1, where the walk stops without reading it; the table has no row for it.
    sys.table[5] = {1, "/usr/bin/sudo", {"sudo"}};
    EXPECT_EQ(walkProcessChain("", 10, sys.readers()), (agentInfo{"/bin/bash", "bash", "", "", ""}));
  }
  {
    // A process that cannot be read ends the walk at the last one not passed over.
    fakeSystem sys;
    sys.table[10] = {9, "/bin/bash", {"bash"}};
    sys.table[9] = {8, "/usr/local/bin/node", {"node", "/usr/lib/node_modules/npm/bin/npx-cli.js"}};
    sys.signer.signers["/usr/local/bin/node"] = "Node.js Foundation";
    // The answer is node at 9, not the direct parent: bash is a launcher by its own name, while
    // node was passed over only because of its npx script. It is reported as a plain program, with
    // its publisher kept and no script or runtime.
    EXPECT_EQ(walkProcessChain("", 10, sys.readers()),
              (agentInfo{"/usr/local/bin/node", "node", "Node.js Foundation", "", ""}));
  }
  {
    // Not even the parent can be read.
    fakeSystem sys;
    // The client's own name is not used when there is no program to attach it to.
    agentInfo got = walkProcessChain("Client", 10, sys.readers());
    EXPECT_EQ(got, (agentInfo{"", "An unknown program", "", "", ""}));
  }
  {
    // The router's parent is the system's first process: nothing is examined.
    fakeSystem sys;
    // This row could be read, so the unknown name shows that pid 1 is refused before any lookup
    // succeeds.
    sys.table[1] = {0, "/sbin/launchd", {"launchd"}};
    EXPECT_EQ(walkProcessChain("", 1, sys.readers()).Name, "An unknown program");
  }
  {
    // An empty executable path ends the walk like a failure.
    fakeSystem sys;
    sys.table[10] = {9, "/bin/bash", {"bash"}};
    // Reading this process succeeds but gives no path, so the answer falls back to bash at 10.
    sys.table[9] = {1, "", {}};
    EXPECT_EQ(walkProcessChain("", 10, sys.readers()).Path, "/bin/bash");
  }
}

}  // namespace
}  // namespace tovra
