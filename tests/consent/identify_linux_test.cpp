// The real walk up the process chain on Linux: a script run by a language runtime starts a shell,
// the shell starts this test program again, and that child names its caller with `identify`.
#ifdef __linux__

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "consent/agent.h"
#include "dev-engine/dev_engine.h"
#include "os/files.h"
#include "os/paths.h"
#include "support/router_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tovra {
namespace {

constexpr const char* outVar = "TOVRA_TEST_IDENTIFY_OUT";
constexpr const char* clientVar = "TOVRA_TEST_IDENTIFY_CLIENT";

// In the child, before any test runs: write what `identify` finds and leave.
class identifyChild : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* out = std::getenv(outVar);
    if (out == nullptr || *out == '\0') return;
    const char* client = std::getenv(clientVar);
    std::string text = json::encode(agentJSON(identify(client ? client : "")));
    std::ofstream(out) << text;
    std::fflush(nullptr);
    std::_Exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const childEnv = ::testing::AddGlobalTestEnvironment(new identifyChild);

// Runs argv with the given extra environment and waits; gives the exit status.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; e++) envText.emplace_back(*e);
  for (const auto& e : extraEnv) envText.push_back(e);
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envText) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct runtimeCase {
  std::string interpreter, runtime, scriptFile, script;
};

void PrintTo(const runtimeCase& c, std::ostream* os) { *os << c.interpreter; }

const runtimeCase runtimeCases[] = {
    {"/usr/bin/node", "Node.js", "caller.js",
     // The shell runs this test program and then ":", so that it stays as the program's parent
     // instead of replacing itself with it.
     "const { spawnSync } = require('child_process');\n"
     "const env = Object.assign({}, process.env, { TOVRA_TEST_IDENTIFY_OUT: process.argv[3] });\n"
     "const r = spawnSync('/bin/sh', ['-c', '\"$0\"; :', process.argv[2]], { stdio: 'inherit', env });\n"
     "process.exit(r.status === null ? 1 : r.status);\n"},
    {"/usr/bin/python3", "Python", "caller.py",
     "import os, subprocess, sys\n"
     "env = dict(os.environ, TOVRA_TEST_IDENTIFY_OUT=sys.argv[2])\n"
     "sys.exit(subprocess.call(['/bin/sh', '-c', '\"$0\"; :', sys.argv[1]], env=env))\n"},
};

class IdentifyLinux : public ::testing::TestWithParam<runtimeCase> {};

TEST_P(IdentifyLinux, NamesTheRuntimeAndScriptAboveAShell) {
  const runtimeCase& c = GetParam();
  if (::access(c.interpreter.c_str(), X_OK) != 0) GTEST_SKIP() << c.interpreter << " is not installed";
  testing::tempDir dir;
  std::string script = dir.write(c.scriptFile, c.script);
  std::string out = dir.at("identity.json");
  std::string self;
  ASSERT_FALSE(realPath("/proc/self/exe", self));

  for (std::string client : {"", "Some Client"}) {
    std::remove(out.c_str());
    ASSERT_EQ(run({c.interpreter, script, self, out}, {std::string(clientVar) + "=" + client}), 0);
    std::string text = dir.read("identity.json");
    json::Value v;
    ASSERT_FALSE(json::parse(text, v)) << text;
    agentInfo got;
    ASSERT_FALSE(readAgentMembers(v, got));

    // The executable as the system reports it: the interpreter with its links resolved.
    std::string exe;
    ASSERT_FALSE(realPath(c.interpreter, exe));
    EXPECT_EQ(got.Path, exe);
    EXPECT_EQ(got.Runtime, c.runtime);
    EXPECT_EQ(got.Script, script);
    EXPECT_EQ(got.Name, client.empty() ? c.scriptFile : client);
    EXPECT_EQ(got.Publisher, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Runtimes, IdentifyLinux, ::testing::ValuesIn(runtimeCases),
                         [](const auto& info) { return info.param.runtime == "Node.js" ? "Node" : "Python"; });

// The router itself: an AI app written for Node.js starts it through a shell and asks for a tool;
// the router names that script as its caller, and, with no display to ask on, says so.
TEST(IdentifyLinux, TheRouterNamesTheScriptThatStartedIt) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "/usr/bin/node is not installed";
  testing::tempDir dir;
  dev::devEngine engine(dir.at("sidecar"));
  ASSERT_FALSE(engine.start());
  std::string script = dir.write("agent.js", R"(
const { spawn } = require('child_process');
const [router, home] = process.argv.slice(2);
const child = spawn('/bin/sh', ['-c', '"$0" -home "$1"; :', router, home], { stdio: ['pipe', 'pipe', 'inherit'] });
const send = (m) => child.stdin.write(JSON.stringify(m) + '\n');
let buf = '';
child.stdout.on('data', (d) => {
  buf += d;
  for (let i; (i = buf.indexOf('\n')) >= 0; buf = buf.slice(i + 1)) {
    const line = buf.slice(0, i);
    if (JSON.parse(line).id === 2) {
      process.stdout.write(line + '\n');
      child.stdin.end();
    }
  }
});
child.on('exit', (code) => process.exit(code === 0 ? 0 : 1));
send({ jsonrpc: '2.0', id: 1, method: 'initialize',
       params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'walk-test', version: '1' } } });
send({ jsonrpc: '2.0', method: 'notifications/initialized' });
send({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'describe_model', arguments: { model: 'm.xdsl' } } });
)");
  testing::routerRunResult run = testing::runProgram(
      {script, TOVRA_MCP_BIN, dir.at("router")},
      {"HOME=" + dir.at("home"), "TOVRA_MCP_HOME=", "TOVRA_MCP_LOG=", "TOVRA_SIDECAR_HOME=" + dir.at("sidecar"),
       "TOVRA_ENGINE_JAVA=", "TOVRA_ENGINE_JAR=", "DISPLAY=", "WAYLAND_DISPLAY="},
      "", "/usr/bin/node");
  ASSERT_EQ(run.code, 0) << run.err;
  std::string node;
  ASSERT_FALSE(realPath("/usr/bin/node", node));
  EXPECT_NE(run.err.find("serving walk-test (a Node.js script, not signed by a publisher): " + node + " running " +
                         script + "\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("The user has not allowed walk-test (a Node.js script, not signed by a publisher) to use "
                         "tovra yet, and no dialog could be shown on this machine."),
            std::string::npos)
      << run.out;
}

TEST(IdentifyLinux, ReadsProcFiles) {
  int parent = 0;
  std::string program;
  ASSERT_FALSE(processInfo(static_cast<int>(::getpid()), parent, program));
  EXPECT_EQ(parent, static_cast<int>(::getppid()));
  std::string self;
  ASSERT_FALSE(realPath("/proc/self/exe", self));
  EXPECT_EQ(program, self);

  std::vector<std::string> words;
  ASSERT_FALSE(processArgs(static_cast<int>(::getpid()), words));
  ASSERT_FALSE(words.empty());
  std::string cmdline;
  ASSERT_FALSE(readFile("/proc/self/cmdline", cmdline));
  std::string joined;
  for (const auto& w : words) joined += w + std::string(1, '\0');
  EXPECT_EQ(joined, cmdline);

  EXPECT_TRUE(processInfo(999999999, parent, program));
  EXPECT_EQ(publisherOf(self), "");
}

}  // namespace
}  // namespace tovra

#endif  // __linux__
